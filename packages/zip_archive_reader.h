#ifndef PACKAGES_ZIP_ARCHIVE_READER_H_
#define PACKAGES_ZIP_ARCHIVE_READER_H_

#include <zlib.h>

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "packages/zip_central_directory.h"
#include "packages/zip_decrypter.h"
#include "packages/zip_entry_info.h"
#include "packages/zip_result.h"
#include "platform/scoped_fd.h"

namespace packages {

// Reads a zip archive and writes its entries below a base folder: stored and
// deflated entries, optionally with traditional PKWARE encryption. Nothing is
// ever written outside the base folder. Used by one thread at a time; every
// operation returns a result and none throws.
//
// The installer's order: OpenArchive, SetBaseFolder, ReadEntryInfo(-1) for
// the count, then ReadEntryInfo(i) and ExtractEntry(i, name) for each entry,
// and CloseArchive.
class ZipArchiveReader {
 public:
  ZipArchiveReader();
  ~ZipArchiveReader();
  ZipArchiveReader(const ZipArchiveReader&) = delete;
  ZipArchiveReader& operator=(const ZipArchiveReader&) = delete;

  // Opens `path`; an empty password is no password. The base folder becomes
  // the current folder. Any archive open before is closed.
  ZipResult OpenArchive(const std::string& path, std::string_view password);

  // Entries are written below `folder`; it is made (one level) when missing.
  // An empty folder is the current folder.
  ZipResult SetBaseFolder(std::string folder);

  // Describes entry `index` (0 to count - 1), or gives the count for -1.
  ZipResult ReadEntryInfo(int32_t index, ArchiveEntry* entry);

  // Writes entry `index` below the base folder as `name` (normally the name
  // ReadEntryInfo gave): a folder entry makes the folder, a file entry makes
  // the folders on its path and the file, with the entry's permissions and
  // times. Names that are absolute or climb out of the base folder are
  // refused with kUnsafeName.
  ZipResult ExtractEntry(int32_t index, const std::string& name);

  ZipResult CloseArchive();

 private:
  // The entry last described, with what extracting it needs.
  struct DescribedEntry {
    int32_t index = -1;  // -1: none
    ArchiveEntry info;
    ZipCentralDirectory::Header central;
    uint64_t dataPosition = 0;
  };

  // The entry open for reading.
  struct EntryStream {
    bool open = false;
    bool inflating = false;
    bool encrypted = false;
    z_stream zstream{};
    ZipDecrypter decrypter;
    uint64_t position = 0;
    uint32_t remainingInput = 0;
    uint32_t remainingOutput = 0;
    uint32_t expectedCrc = 0;
    uint32_t crc = 0;
    // Pending input: inputBuffer_[inputStart, inputEnd).
    size_t inputStart = 0;
    size_t inputEnd = 0;
  };

  enum class ReadStatus { kData, kEnd, kError };

  ZipResult OpenArchiveImpl(const std::string& path, std::string_view password);
  ZipResult ReadEntryInfoImpl(int32_t index, ArchiveEntry* entry);
  ZipResult ExtractEntryImpl(int32_t index, const std::string& name);

  bool IsOpen() const { return archive_.valid(); }
  bool ReadAt(uint64_t position, void* out, size_t size);

  ZipResult DescribeCurrentEntry(int32_t index);
  ZipResult OpenEntryStream();
  ReadStatus ReadEntryData(uint8_t* out, size_t capacity, size_t* produced);
  bool CloseEntryStream();  // false on a CRC-32 mismatch after a whole read
  // Writes the open entry to `file` and closes the entry.
  ZipResult WriteEntryData(int file);

  platform::ScopedFd archive_;
  std::string password_;
  std::string baseFolder_;
  ZipCentralDirectory directory_;

  // The folder the last file went to, open.
  platform::ScopedFd outputFolder_;
  std::string outputFolderBase_;
  std::string outputFolderPath_;

  DescribedEntry described_;
  EntryStream stream_;
  std::vector<uint8_t> inputBuffer_;
  std::vector<uint8_t> outputBuffer_;
};

}  // namespace packages

#endif  // PACKAGES_ZIP_ARCHIVE_READER_H_
