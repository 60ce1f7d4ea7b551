#include "packages/zip_central_directory.h"

#include <algorithm>
#include <array>

#include "packages/zip_bytes.h"

namespace packages {
namespace {

constexpr uint32_t kEndRecordSignature = 0x06054B50;
constexpr uint32_t kCentralHeaderSignature = 0x02014B50;
constexpr size_t kEndRecordSize = 22;
constexpr size_t kCentralHeaderSize = 46;
constexpr uint32_t kZip64EndRecordSignature = 0x06064B50;
constexpr uint32_t kZip64LocatorSignature = 0x07064B50;
// A zip64 end record without extensible data (its size field counts what
// follows the first 12 bytes), then the 20-byte locator.
constexpr uint32_t kZip64EndRecordSize = 44;
constexpr size_t kZip64TrailerSize = 12 + kZip64EndRecordSize + 20;

// The end record lies in the last 64 KiB (its comment is at most that long);
// the search reads overlapping blocks so a signature on a border is found.
constexpr uint64_t kEndRecordSearchLimit = 65535;
constexpr uint64_t kEndRecordSearchStep = 1024;
constexpr size_t kEndRecordSearchBlock = kEndRecordSearchStep + 4;

// Archives beyond these are refused before anything is written: more
// entries than the plain end record counts, or more bytes than a package
// needs or than deflate can honestly make of the archive's size (a bomb).
constexpr uint64_t kMaxEntries = 65535;
constexpr uint64_t kMaxUnpackedBytes = uint64_t{4} << 30;
constexpr uint64_t kMaxUnpackRatio = 1000;

constexpr size_t kCentralWindowSize = 64 * 1024;
}  // namespace

ZipResult ZipCentralDirectory::Open(int file, uint64_t fileSize) {
  Close();
  file_ = file;
  fileSize_ = fileSize;
  uint64_t endPosition = 0;
  std::array<uint8_t, kEndRecordSize> record;
  if (!FindEndRecord(fileSize_, &endPosition) ||
      !ReadAt(endPosition, record.data(), record.size())) {
    return ZipResult::kOpenError;
  }
  const uint16_t thisDisk = Le16(&record[4]);
  const uint16_t centralDisk = Le16(&record[6]);
  const uint16_t entriesOnDisk = Le16(&record[8]);
  const uint16_t totalEntries = Le16(&record[10]);
  const uint64_t centralSize = Le32(&record[12]);
  const uint64_t centralOffset = Le32(&record[16]);
  const uint64_t centralEnd = CentralDirectoryEnd(endPosition);
  if (centralEnd != endPosition) {
    // The zip64 end record's own count: the plain one stops at 65535.
    std::array<uint8_t, 8> count;
    if (!ReadAt(centralEnd + 32, count.data(), count.size()))
      return ZipResult::kOpenError;
    uint64_t entries = 0;
    for (size_t i = count.size(); i-- > 0;)
      entries = entries << 8 | count[i];
    if (entries > kMaxEntries)
      return ZipResult::kDataError;
  }
  if (thisDisk != 0 || centralDisk != 0 || entriesOnDisk != totalEntries ||
      centralEnd < centralOffset + centralSize) {
    return ZipResult::kOpenError;
  }

  // Whatever lies in front of the archive (a self-extractor stub, say)
  // shifts every offset the archive records.
  prefix_ = centralEnd - (centralOffset + centralSize);
  centralDirectoryPosition_ = prefix_ + centralOffset;
  entryCount_ = totalEntries;
  uint64_t unpacked = 0;
  for (bool more = GoToFirstEntry(); more; more = GoToNextEntry())
    unpacked += current_.uncompressedSize;
  if (unpacked > kMaxUnpackedBytes || unpacked > kMaxUnpackRatio * fileSize_) {
    Close();
    return ZipResult::kDataError;
  }
  GoToFirstEntry();
  return ZipResult::kOk;
}

void ZipCentralDirectory::Close() {
  file_ = -1;
  entryCount_ = 0;
  currentIndex_ = -1;
  unreachableFrom_ = std::numeric_limits<int32_t>::max();
  centralWindow_ = std::vector<uint8_t>();
}

bool ZipCentralDirectory::ReadAt(uint64_t position, void* out, size_t size) {
  return ReadArchiveAt(file_, position, out, size);
}

bool ZipCentralDirectory::ReadCentral(uint64_t position,
                                      size_t size,
                                      const uint8_t** bytes) {
  const bool inWindow =
      position >= centralWindowPosition_ &&
      position - centralWindowPosition_ <= centralWindow_.size() &&
      centralWindow_.size() - (position - centralWindowPosition_) >= size;
  if (!inWindow) {
    if (position >= fileSize_ || fileSize_ - position < size)
      return false;
    const size_t length = static_cast<size_t>(std::max<uint64_t>(
        size, std::min<uint64_t>(kCentralWindowSize, fileSize_ - position)));
    centralWindow_.resize(length);
    if (!ReadAt(position, centralWindow_.data(), length)) {
      centralWindow_.clear();
      return false;
    }
    centralWindowPosition_ = position;
  }
  *bytes = centralWindow_.data() + (position - centralWindowPosition_);
  return true;
}

bool ZipCentralDirectory::FindEndRecord(uint64_t fileSize, uint64_t* position) {
  const uint64_t maxBack = std::min(kEndRecordSearchLimit, fileSize);
  std::array<uint8_t, kEndRecordSearchBlock> block;
  uint64_t back = 4;
  while (back < maxBack) {
    back = std::min(back + kEndRecordSearchStep, maxBack);
    const auto length =
        static_cast<size_t>(std::min<uint64_t>(block.size(), back));
    const uint64_t start = fileSize - back;
    if (!ReadAt(start, block.data(), length))
      return false;
    for (size_t i = length - 3; i-- > 0;) {
      if (Le32(&block[i]) == kEndRecordSignature) {
        *position = start + i;
        return true;
      }
    }
  }
  return false;
}

uint64_t ZipCentralDirectory::CentralDirectoryEnd(uint64_t endPosition) {
  // Writers that stream their input (zip reading a pipe) put a zip64 end
  // record and its locator between the directory and the end record.
  std::array<uint8_t, kZip64TrailerSize> trailer;
  if (endPosition < trailer.size() ||
      !ReadAt(endPosition - trailer.size(), trailer.data(), trailer.size()) ||
      Le32(&trailer[0]) != kZip64EndRecordSignature ||
      Le32(&trailer[4]) != kZip64EndRecordSize || Le32(&trailer[8]) != 0 ||
      Le32(&trailer[kZip64EndRecordSize + 12]) != kZip64LocatorSignature) {
    return endPosition;
  }
  return endPosition - trailer.size();
}

bool ZipCentralDirectory::ReadCentralHeader(uint64_t position) {
  const uint8_t* header = nullptr;
  if (!ReadCentral(position, kCentralHeaderSize, &header) ||
      Le32(header) != kCentralHeaderSignature) {
    return false;
  }
  Header fields;
  fields.versionMadeBy = Le16(header + 4);
  fields.flags = Le16(header + 8);
  fields.method = Le16(header + 10);
  fields.dosDateTime = Le32(header + 12);
  fields.crc = Le32(header + 16);
  fields.compressedSize = Le32(header + 20);
  fields.uncompressedSize = Le32(header + 24);
  fields.nameLength = Le16(header + 28);
  fields.extraLength = Le16(header + 30);
  fields.commentLength = Le16(header + 32);
  fields.externalAttributes = Le32(header + 38);
  fields.localHeaderOffset = Le32(header + 42);
  if (!ReadCentral(position, kCentralHeaderSize + fields.nameLength, &header))
    return false;
  currentName_.assign(
      reinterpret_cast<const char*>(header + kCentralHeaderSize),
      fields.nameLength);
  current_ = fields;
  currentPosition_ = position;
  return true;
}

bool ZipCentralDirectory::GoToFirstEntry() {
  currentIndex_ = -1;
  if (entryCount_ == 0 || unreachableFrom_ == 0)
    return false;
  if (!ReadCentralHeader(centralDirectoryPosition_)) {
    unreachableFrom_ = 0;
    return false;
  }
  currentIndex_ = 0;
  return true;
}

bool ZipCentralDirectory::GoToNextEntry() {
  if (currentIndex_ < 0 || currentIndex_ + 1 >= entryCount_)
    return false;
  const uint64_t next = currentPosition_ + kCentralHeaderSize +
                        current_.nameLength + current_.extraLength +
                        current_.commentLength;
  if (!ReadCentralHeader(next)) {
    // Nothing after a bad header can be found again; remember that instead
    // of walking up to it on every later request.
    unreachableFrom_ = currentIndex_ + 1;
    currentIndex_ = -1;
    return false;
  }
  ++currentIndex_;
  return true;
}

bool ZipCentralDirectory::GoToEntry(int32_t index) {
  if (index >= unreachableFrom_)
    return false;
  if (currentIndex_ < 0 || index < currentIndex_) {
    if (!GoToFirstEntry())
      return false;
  }
  while (currentIndex_ < index) {
    if (!GoToNextEntry())
      return false;
  }
  return true;
}

}  // namespace packages
