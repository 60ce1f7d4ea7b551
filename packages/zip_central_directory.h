#ifndef PACKAGES_ZIP_CENTRAL_DIRECTORY_H_
#define PACKAGES_ZIP_CENTRAL_DIRECTORY_H_

#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include "packages/zip_result.h"

namespace packages {

// The central directory of a zip archive: found through its end record,
// checked against the limits a package may reach, and walked header by
// header.
class ZipCentralDirectory {
 public:
  // The fields of a central header that the reader uses.
  struct Header {
    uint16_t versionMadeBy = 0;
    uint16_t flags = 0;
    uint16_t method = 0;
    uint32_t dosDateTime = 0;
    uint32_t crc = 0;
    uint32_t compressedSize = 0;
    uint32_t uncompressedSize = 0;
    uint16_t nameLength = 0;
    uint16_t extraLength = 0;
    uint16_t commentLength = 0;
    uint32_t externalAttributes = 0;
    uint32_t localHeaderOffset = 0;
  };

  // Reads the directory of the open archive `file` of `fileSize` bytes and
  // goes to its first entry: kOpenError when it cannot be read, kDataError
  // when the archive is beyond the limits.
  ZipResult Open(int file, uint64_t fileSize);
  void Close();

  uint16_t entryCount() const { return entryCount_; }
  // What lies in front of the archive; every recorded offset is shifted by
  // it.
  uint64_t prefix() const { return prefix_; }

  // Makes entry `index` the current one; false when it cannot be reached.
  bool GoToEntry(int32_t index);
  const Header& current() const { return current_; }
  // The current entry's name as stored.
  const std::string& currentName() const { return currentName_; }

 private:
  bool ReadAt(uint64_t position, void* out, size_t size);
  bool ReadCentral(uint64_t position, size_t size, const uint8_t** bytes);
  bool FindEndRecord(uint64_t fileSize, uint64_t* position);
  uint64_t CentralDirectoryEnd(uint64_t endPosition);
  bool GoToFirstEntry();
  bool GoToNextEntry();
  bool ReadCentralHeader(uint64_t position);

  int file_ = -1;
  uint16_t entryCount_ = 0;
  uint64_t centralDirectoryPosition_ = 0;  // prefix already added
  uint64_t prefix_ = 0;
  uint64_t fileSize_ = 0;

  // Current entry of the walk; -1 when there is none.
  int32_t currentIndex_ = -1;
  uint64_t currentPosition_ = 0;
  Header current_;
  std::string currentName_;
  // Entries from here on cannot be reached: a central header before them is
  // unreadable.
  int32_t unreachableFrom_ = std::numeric_limits<int32_t>::max();

  // Window over the central directory, so that walking it costs few reads.
  std::vector<uint8_t> centralWindow_;
  uint64_t centralWindowPosition_ = 0;
};

}  // namespace packages

#endif  // PACKAGES_ZIP_CENTRAL_DIRECTORY_H_
