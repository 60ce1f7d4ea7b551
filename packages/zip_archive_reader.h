#ifndef PACKAGES_ZIP_ARCHIVE_READER_H_
#define PACKAGES_ZIP_ARCHIVE_READER_H_

#include <zlib.h>

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "packages/scoped_fd.h"
#include "packages/zip_central_directory.h"
#include "packages/zip_decrypter.h"
#include "packages/zip_result.h"

namespace packages {

// Windows file attribute bits, as the archive describes its entries.
inline constexpr uint32_t kAttributeReadOnly = 0x01;
inline constexpr uint32_t kAttributeHidden = 0x02;
inline constexpr uint32_t kAttributeSystem = 0x04;
inline constexpr uint32_t kAttributeFolder = 0x10;
inline constexpr uint32_t kAttributeArchive = 0x20;

// Times are 100-nanosecond intervals since 1601-01-01 UTC.
uint64_t FileTimeFromUnixTime(int64_t seconds);

// What ReadEntryInfo tells about an entry. For index -1, `index` is the
// entry count and everything else is empty.
struct ArchiveEntry {
  int32_t index = 0;
  std::string name;  // sanitised, '/'-separated, UTF-8
  uint32_t attributes = 0;
  uint64_t accessTime = 0;
  uint64_t creationTime = 0;
  uint64_t writeTime = 0;
  uint32_t compressedSize = 0;
  uint32_t uncompressedSize = 0;
};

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

  ScopedFd archive_;
  std::string password_;
  std::string baseFolder_;
  ZipCentralDirectory directory_;

  // The folder the last file went to, open.
  ScopedFd outputFolder_;
  std::string outputFolderBase_;
  std::string outputFolderPath_;

  DescribedEntry described_;
  EntryStream stream_;
  std::vector<uint8_t> inputBuffer_;
  std::vector<uint8_t> outputBuffer_;
};

}  // namespace packages

#endif  // PACKAGES_ZIP_ARCHIVE_READER_H_
