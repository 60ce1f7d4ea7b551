#include "packages/unpack_archive.h"

#include <cstdint>
#include <cstdio>

#include "packages/http_downloader.h"
#include "packages/zip_archive_reader.h"

namespace packages {

bool UnpackArchive(const std::string& zipPath,
                   const std::string& folder,
                   const std::string& displayName,
                   const ProgressCallback& progress,
                   bool whole,
                   const std::function<bool()>& stop) {
  const std::string text = "UNZIPPING " + displayName + " ..";
  ZipArchiveReader reader;
  ArchiveEntry count;
  if (reader.OpenArchive(zipPath, "") != ZipResult::kOk ||
      reader.SetBaseFolder(folder) != ZipResult::kOk ||
      reader.ReadEntryInfo(-1, &count) != ZipResult::kOk) {
    reader.CloseArchive();
    return false;
  }
  const int64_t entries = count.index;
  // One step per whole percent, as downloads report: the per-step pause
  // would otherwise make a many-entry archive take minutes.
  int lastPercent = -1;
  bool ok = true;
  for (int64_t i = 0; i < entries && ok; ++i) {
    // At the program's end, or for a removal, the package stops between
    // entries and counts as not installed.
    if (stop()) {
      ok = false;
      break;
    }
    const auto percent = static_cast<int>(100 - 100 * (entries - i) / entries);
    if (percent != lastPercent) {
      lastPercent = percent;
      ReportProgress(progress, text, percent);
    }
    ArchiveEntry entry;
    const auto index = static_cast<int32_t>(i);
    ZipResult result = reader.ReadEntryInfo(index, &entry);
    if (result == ZipResult::kOk)
      result = reader.ExtractEntry(index, entry.name);
    // A package must arrive whole: a bad entry or a full disk fails it.
    if (whole && result != ZipResult::kOk) {
      std::fprintf(stderr, "%s: entry %d: %.*s; not installed\n",
                   displayName.c_str(), index,
                   static_cast<int>(ZipResultText(result).size()),
                   ZipResultText(result).data());
      ok = false;
    }
  }
  reader.CloseArchive();
  return ok;
}

}  // namespace packages
