// Opens the input as an archive and extracts every entry the way the
// installer does, into a scratch folder. Besides what the sanitizers catch,
// it stops on anything written outside the base folder and on any link
// below it (the reader never makes links).

#include <stdlib.h>

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>

#include "packages/zip_archive_reader.h"

namespace {

namespace fs = std::filesystem;

struct Scratch {
  fs::path root;     // holds the archive and the base folder's parents
  fs::path archive;  // root/in.zip
  fs::path base;     // root/a/b/out: an escape of a level or two shows
};

const Scratch& GetScratch() {
  static const Scratch scratch = [] {
    std::string pattern = fs::temp_directory_path() / "fuzz_zip.XXXXXX";
    if (mkdtemp(pattern.data()) == nullptr) {
      std::perror("mkdtemp");
      abort();
    }
    Scratch made{pattern, fs::path(pattern) / "in.zip",
                 fs::path(pattern) / "a" / "b" / "out"};
    fs::create_directories(made.base.parent_path());
    atexit([] {
      std::error_code error;
      fs::remove_all(GetScratch().root, error);
    });
    return made;
  }();
  return scratch;
}

void CheckNothingEscaped(const Scratch& scratch) {
  std::error_code error;
  for (auto it = fs::recursive_directory_iterator(scratch.root, error);
       it != fs::recursive_directory_iterator(); it.increment(error)) {
    const fs::path& path = it->path();
    const bool belowBase =
        path.native().rfind(scratch.base.native() + "/", 0) == 0;
    const bool expected = path == scratch.archive || path == scratch.base ||
                          path == scratch.base.parent_path() ||
                          path == scratch.base.parent_path().parent_path();
    if ((!belowBase && !expected) || (belowBase && it->is_symlink())) {
      std::fprintf(stderr, "written outside the base folder or a link: %s\n",
                   path.c_str());
      abort();
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const Scratch& scratch = GetScratch();
  {
    std::ofstream out(scratch.archive, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(data),
              static_cast<std::streamsize>(size));
  }
  std::error_code error;
  fs::remove_all(scratch.base, error);

  packages::ZipArchiveReader reader;
  using packages::ZipResult;
  if (reader.OpenArchive(scratch.archive, "pw") == ZipResult::kOk &&
      reader.SetBaseFolder(scratch.base) == ZipResult::kOk) {
    packages::ArchiveEntry entry;
    reader.ReadEntryInfo(-1, &entry);
    const int32_t count = entry.index;
    // The last entry first, so the walk also has to go back.
    if (count > 0)
      reader.ReadEntryInfo(count - 1, &entry);
    for (int32_t i = 0; i < count; ++i) {
      if (reader.ReadEntryInfo(i, &entry) == ZipResult::kOk)
        reader.ExtractEntry(i, entry.name);
    }
    reader.CloseArchive();
  }
  CheckNothingEscaped(scratch);
  return 0;
}
