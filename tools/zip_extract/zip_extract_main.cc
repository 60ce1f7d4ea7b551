// zip_extract ARCHIVE FOLDER [PASSWORD]: unpacks ARCHIVE below FOLDER the way
// the package installer does and prints one line per entry: its index, the
// result code, the entry name and the result's meaning. Exits 1 when any
// entry failed, 2 when the archive could not be read at all.

#include <cstdio>
#include <string>
#include <string_view>

#include "packages/zip_archive_reader.h"

namespace {

void PrintResult(std::string_view what,
                 packages::ZipResult result,
                 std::string_view name) {
  std::printf("%.*s\t0x%08X\t%.*s\t%.*s\n", static_cast<int>(what.size()),
              what.data(), static_cast<unsigned>(result),
              static_cast<int>(name.size()), name.data(),
              static_cast<int>(packages::ZipResultText(result).size()),
              packages::ZipResultText(result).data());
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3 || argc > 4) {
    std::fprintf(stderr, "usage: zip_extract ARCHIVE FOLDER [PASSWORD]\n");
    return 2;
  }
  using packages::ZipResult;
  packages::ZipArchiveReader reader;
  ZipResult result = reader.OpenArchive(argv[1], argc == 4 ? argv[3] : "");
  if (result == ZipResult::kOk)
    result = reader.SetBaseFolder(argv[2]);
  packages::ArchiveEntry entry;
  if (result == ZipResult::kOk)
    result = reader.ReadEntryInfo(-1, &entry);
  if (result != ZipResult::kOk) {
    PrintResult("archive", result, argv[1]);
    return 2;
  }

  const int32_t count = entry.index;
  bool failed = false;
  for (int32_t i = 0; i < count; ++i) {
    const std::string index = std::to_string(i);
    result = reader.ReadEntryInfo(i, &entry);
    if (result == ZipResult::kOk)
      result = reader.ExtractEntry(i, entry.name);
    else
      entry.name.clear();
    PrintResult(index, result, entry.name);
    failed = failed || result != ZipResult::kOk;
  }
  reader.CloseArchive();
  return failed ? 1 : 0;
}
