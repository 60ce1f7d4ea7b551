#include "packages/unpack_archive.h"

#include <sys/statvfs.h>

#include <cstdint>
#include <utility>

#include "packages/http_downloader.h"
#include "packages/zip_archive_reader.h"
#include "platform/message_log.h"

namespace packages {
namespace {

// A failed write is told apart from a damaged entry by the room left where
// it went.
bool DiskIsFull(const std::string& folder) {
  struct statvfs space;
  return statvfs(folder.c_str(), &space) == 0 &&
         space.f_bavail * space.f_frsize < 64 * 1024;
}

}  // namespace

bool UnpackArchive(const std::string& zipPath,
                   const std::string& folder,
                   const std::string& displayName,
                   const ProgressCallback& progress,
                   bool whole,
                   const std::function<bool()>& stop,
                   FailureReason* why) {
  const auto fail = [why](FailureReason reason) {
    if (why)
      *why = std::move(reason);
  };
  const std::string text = "UNZIPPING " + displayName + " ..";
  ZipArchiveReader reader;
  ArchiveEntry count;
  ZipResult opened = reader.OpenArchive(zipPath, "");
  if (opened == ZipResult::kOk &&
      reader.SetBaseFolder(folder) != ZipResult::kOk) {
    fail(FolderReason());
    reader.CloseArchive();
    return false;
  }
  if (opened == ZipResult::kOk)
    opened = reader.ReadEntryInfo(-1, &count);
  if (opened != ZipResult::kOk) {
    fail(NotAnArchiveReason(opened));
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
      fail(CancelledReason());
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
      fail(EntryReason(i, result,
                       result == ZipResult::kWriteError && DiskIsFull(folder)));
      platform::LogMessage("%s: entry %d: %.*s; not installed",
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
