#include "packages/zip_archive_reader.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <filesystem>
#include <span>
#include <system_error>

#include "packages/zip_entry_name.h"
#include "packages/zip_output_path.h"

namespace packages {
namespace {

constexpr uint32_t kEndRecordSignature = 0x06054B50;
constexpr uint32_t kCentralHeaderSignature = 0x02014B50;
constexpr uint32_t kLocalHeaderSignature = 0x04034B50;
constexpr size_t kEndRecordSize = 22;
constexpr size_t kCentralHeaderSize = 46;
constexpr size_t kLocalHeaderSize = 30;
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
constexpr size_t kInputBlockSize = 64 * 1024;
constexpr size_t kOutputBlockSize = 256 * 1024;

constexpr uint16_t kFlagEncrypted = 0x0001;
constexpr uint16_t kFlagDataDescriptor = 0x0008;
constexpr uint16_t kMethodStored = 0;
constexpr uint16_t kMethodDeflated = 8;
constexpr uint16_t kExtendedTimestampId = 0x5455;  // "UT"
constexpr int kHostUnix = 3;

constexpr uint64_t kFileTimeUnixEpoch = 116444736000000000;
constexpr int64_t kFileTimeTicksPerSecond = 10000000;

uint16_t Le16(const uint8_t* bytes) {
  return static_cast<uint16_t>(bytes[0] | bytes[1] << 8);
}

uint32_t Le32(const uint8_t* bytes) {
  return static_cast<uint32_t>(bytes[0]) |
         static_cast<uint32_t>(bytes[1]) << 8 |
         static_cast<uint32_t>(bytes[2]) << 16 |
         static_cast<uint32_t>(bytes[3]) << 24;
}

// DOS times carry no zone: they are the local time of whoever made them.
uint64_t FileTimeFromDosTime(uint32_t dosDateTime) {
  const uint32_t time = dosDateTime & 0xFFFF;
  const uint32_t date = dosDateTime >> 16;
  struct tm local = {};
  local.tm_mday = static_cast<int>(date & 0x1F);
  local.tm_mon = static_cast<int>((date >> 5) & 0x0F) - 1;
  local.tm_year = 80 + static_cast<int>(date >> 9);
  local.tm_sec = 2 * static_cast<int>(time & 0x1F);
  local.tm_min = static_cast<int>((time >> 5) & 0x3F);
  local.tm_hour = static_cast<int>(time >> 11);
  local.tm_isdst = -1;
  const time_t seconds = mktime(&local);
  return FileTimeFromUnixTime(seconds == static_cast<time_t>(-1) ? 0 : seconds);
}

timespec TimespecFromFileTime(uint64_t fileTime) {
  const auto ticks = static_cast<int64_t>(fileTime - kFileTimeUnixEpoch);
  int64_t seconds = ticks / kFileTimeTicksPerSecond;
  int64_t rest = ticks % kFileTimeTicksPerSecond;
  if (rest < 0) {
    rest += kFileTimeTicksPerSecond;
    --seconds;
  }
  timespec result = {};
  result.tv_sec = static_cast<time_t>(seconds);
  result.tv_nsec = static_cast<long>(rest * 100);
  return result;
}

uint32_t AttributesOf(uint16_t versionMadeBy, uint32_t external) {
  switch (versionMadeBy >> 8) {
    case 0:   // MS-DOS and FAT
    case 7:   // Macintosh
    case 11:  // NTFS
    case 14:  // VFAT
      return external &
             (kAttributeReadOnly | kAttributeHidden | kAttributeSystem |
              kAttributeFolder | kAttributeArchive);
    default: {
      // A Unix mode in the high half: folder type bit, owner write bit.
      uint32_t attributes = kAttributeArchive;
      if (external & (1u << 30))
        attributes |= kAttributeFolder;
      if (!(external & (1u << 23)))
        attributes |= kAttributeReadOnly;
      return attributes;
    }
  }
}

// The "UT" sub-field of a local extra field: flags, then the modification,
// access and creation times that the flags announce. Times announced past
// the end of the sub-field are ignored.
void ApplyExtendedTimestamp(std::span<const uint8_t> extra,
                            ArchiveEntry* entry) {
  if (extra.size() <= 4)
    return;
  size_t position = 0;
  while (position + 4 < extra.size()) {
    const uint16_t id = Le16(&extra[position]);
    const size_t size = Le16(&extra[position + 2]);
    if (id != kExtendedTimestampId) {
      position += 4 + size;
      continue;
    }
    const size_t end = std::min(extra.size(), position + 4 + size);
    size_t at = position + 4;
    if (at >= end)
      return;
    const uint8_t flags = extra[at++];
    uint64_t* const times[] = {&entry->writeTime, &entry->accessTime,
                               &entry->creationTime};
    for (int bit = 0; bit < 3; ++bit) {
      if (!(flags & (1 << bit)))
        continue;
      if (end - at < 4)
        return;
      *times[bit] =
          FileTimeFromUnixTime(static_cast<int32_t>(Le32(&extra[at])));
      at += 4;
    }
    return;
  }
}

// Unix-made entries keep their own permission bits (less set-id and sticky
// bits); read-only entries lose their write bits.
void ApplyPermissions(int file,
                      uint16_t versionMadeBy,
                      uint32_t externalAttributes,
                      uint32_t attributes) {
  const mode_t own = (externalAttributes >> 16) & 0777;
  if ((versionMadeBy >> 8) == kHostUnix && own != 0) {
    fchmod(file, own);
    return;
  }
  if (!(attributes & kAttributeReadOnly))
    return;
  struct stat status;
  if (fstat(file, &status) == 0)
    fchmod(file, status.st_mode & 0555);
}

bool WriteAll(int file, const uint8_t* bytes, size_t size) {
  while (size > 0) {
    const ssize_t written = write(file, bytes, size);
    if (written < 0) {
      if (errno == EINTR)
        continue;
      return false;
    }
    if (written == 0)
      return false;
    bytes += written;
    size -= static_cast<size_t>(written);
  }
  return true;
}

// Only allocations can throw below the public operations; running out of
// memory fails the operation instead of leaving the reader.
template <typename Operation>
ZipResult Guarded(ZipResult failure, Operation operation) noexcept {
  try {
    return operation();
  } catch (...) {
    return failure;
  }
}

std::string WithSeparator(std::string folder) {
  if (!folder.empty() && folder.back() != '/')
    folder += '/';
  return folder;
}

}  // namespace

uint64_t FileTimeFromUnixTime(int64_t seconds) {
  return static_cast<uint64_t>(seconds * kFileTimeTicksPerSecond) +
         kFileTimeUnixEpoch;
}

ZipArchiveReader::ZipArchiveReader() = default;

ZipArchiveReader::~ZipArchiveReader() {
  CloseArchive();
}

ZipResult ZipArchiveReader::OpenArchive(const std::string& path,
                                        std::string_view password) {
  CloseArchive();
  const ZipResult result = Guarded(
      ZipResult::kOpenError, [&] { return OpenArchiveImpl(path, password); });
  if (result != ZipResult::kOk)
    archive_.Reset();
  return result;
}

ZipResult ZipArchiveReader::SetBaseFolder(std::string folder) {
  if (!IsOpen())
    return ZipResult::kBadHandle;
  return Guarded(ZipResult::kOpenError, [&] {
    baseFolder_ = WithSeparator(std::move(folder));
    return ZipResult::kOk;
  });
}

ZipResult ZipArchiveReader::ReadEntryInfo(int32_t index, ArchiveEntry* entry) {
  return Guarded(ZipResult::kOpenError,
                 [&] { return ReadEntryInfoImpl(index, entry); });
}

ZipResult ZipArchiveReader::ExtractEntry(int32_t index,
                                         const std::string& name) {
  return Guarded(ZipResult::kWriteError,
                 [&] { return ExtractEntryImpl(index, name); });
}

ZipResult ZipArchiveReader::OpenArchiveImpl(const std::string& path,
                                            std::string_view password) {
  std::error_code error;
  baseFolder_ = WithSeparator(std::filesystem::current_path(error).string());

  // Not blocking keeps a FIFO given as the archive from hanging the open;
  // only regular files are read.
  ScopedFd file(open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
  struct stat status;
  if (!file.valid() || fstat(file.get(), &status) != 0 ||
      !S_ISREG(status.st_mode)) {
    return ZipResult::kOpenError;
  }
  archive_ = std::move(file);
  fileSize_ = static_cast<uint64_t>(status.st_size);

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
  password_ = password;
  uint64_t unpacked = 0;
  for (bool more = GoToFirstEntry(); more; more = GoToNextEntry())
    unpacked += current_.uncompressedSize;
  if (unpacked > kMaxUnpackedBytes || unpacked > kMaxUnpackRatio * fileSize_) {
    CloseArchive();
    return ZipResult::kDataError;
  }
  GoToFirstEntry();
  return ZipResult::kOk;
}

ZipResult ZipArchiveReader::ReadEntryInfoImpl(int32_t index,
                                              ArchiveEntry* entry) {
  if (!IsOpen() || index < -1 || index >= entryCount_)
    return ZipResult::kBadHandle;
  CloseEntryStream();

  if (index == -1) {
    if (entry) {
      *entry = ArchiveEntry();
      entry->index = entryCount_;
    }
    return ZipResult::kOk;
  }
  if (index != described_.index) {
    if (!GoToEntry(index))
      return ZipResult::kOpenError;
    const ZipResult result = DescribeCurrentEntry(index);
    if (result != ZipResult::kOk)
      return result;
  }
  if (entry)
    *entry = described_.info;
  return ZipResult::kOk;
}

ZipResult ZipArchiveReader::ExtractEntryImpl(int32_t index,
                                             const std::string& name) {
  if (!IsOpen() || index < 0 || index >= entryCount_)
    return ZipResult::kBadHandle;
  ZipResult result = ReadEntryInfoImpl(index, nullptr);
  if (result != ZipResult::kOk)
    return result;

  std::string target = name;
  std::replace(target.begin(), target.end(), '\\', '/');
  if (!IsContainedName(target))
    return ZipResult::kUnsafeName;

  const ArchiveEntry& info = described_.info;
  if (info.attributes & kAttributeFolder) {
    ScopedFd folder;
    return EnsureFolder(baseFolder_, target, &folder);
  }

  const size_t split = target.rfind('/');
  const std::string_view folderPart =
      split == std::string::npos ? std::string_view()
                                 : std::string_view(target).substr(0, split);
  const std::string filePart =
      split == std::string::npos ? target : target.substr(split + 1);
  if (filePart.empty() || filePart == ".")
    return ZipResult::kOpenError;

  // The entry is opened first so that a wrong password leaves nothing
  // behind.
  result = OpenEntryStream();
  if (result != ZipResult::kOk)
    return result;
  // Entries of one folder usually follow each other: keep that folder open.
  if (!outputFolder_.valid() || outputFolderBase_ != baseFolder_ ||
      outputFolderPath_ != folderPart) {
    outputFolder_.Reset();
    result = EnsureFolder(baseFolder_, folderPart, &outputFolder_);
    outputFolderBase_ = baseFolder_;
    outputFolderPath_ = folderPart;
  }
  ScopedFd file;
  if (result == ZipResult::kOk)
    result = CreateOutputFile(outputFolder_.get(), filePart, &file);
  if (result != ZipResult::kOk) {
    CloseEntryStream();
    return result;
  }

  result = WriteEntryData(file.get());
  if (result == ZipResult::kOk || result == ZipResult::kCrcMismatch) {
    ApplyPermissions(file.get(), described_.central.versionMadeBy,
                     described_.central.externalAttributes, info.attributes);
    const timespec times[2] = {TimespecFromFileTime(info.accessTime),
                               TimespecFromFileTime(info.writeTime)};
    futimens(file.get(), times);
  }
  if (!file.Close() && result == ZipResult::kOk)
    result = ZipResult::kWriteError;
  return result;
}

ZipResult ZipArchiveReader::CloseArchive() {
  if (!IsOpen())
    return ZipResult::kBadHandle;
  CloseEntryStream();
  archive_.Reset();
  outputFolder_.Reset();
  std::fill(password_.begin(), password_.end(), '\0');
  password_.clear();
  entryCount_ = 0;
  currentIndex_ = -1;
  unreachableFrom_ = std::numeric_limits<int32_t>::max();
  described_ = DescribedEntry();
  centralWindow_ = std::vector<uint8_t>();
  inputBuffer_ = std::vector<uint8_t>();
  outputBuffer_ = std::vector<uint8_t>();
  return ZipResult::kOk;
}

bool ZipArchiveReader::ReadAt(uint64_t position, void* out, size_t size) {
  auto* bytes = static_cast<uint8_t*>(out);
  while (size > 0) {
    if (position > static_cast<uint64_t>(std::numeric_limits<off_t>::max()))
      return false;
    const ssize_t got =
        pread(archive_.get(), bytes, size, static_cast<off_t>(position));
    if (got < 0 && errno == EINTR)
      continue;
    if (got <= 0)
      return false;
    bytes += got;
    size -= static_cast<size_t>(got);
    position += static_cast<uint64_t>(got);
  }
  return true;
}

bool ZipArchiveReader::ReadCentral(uint64_t position,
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

bool ZipArchiveReader::FindEndRecord(uint64_t fileSize, uint64_t* position) {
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

uint64_t ZipArchiveReader::CentralDirectoryEnd(uint64_t endPosition) {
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

bool ZipArchiveReader::ReadCentralHeader(uint64_t position) {
  const uint8_t* header = nullptr;
  if (!ReadCentral(position, kCentralHeaderSize, &header) ||
      Le32(header) != kCentralHeaderSignature) {
    return false;
  }
  CentralHeader fields;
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

bool ZipArchiveReader::GoToFirstEntry() {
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

bool ZipArchiveReader::GoToNextEntry() {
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

bool ZipArchiveReader::GoToEntry(int32_t index) {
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

ZipResult ZipArchiveReader::DescribeCurrentEntry(int32_t index) {
  described_.index = -1;
  const CentralHeader& central = current_;

  std::array<uint8_t, kLocalHeaderSize> local;
  const uint64_t localPosition = prefix_ + central.localHeaderOffset;
  if (!ReadAt(localPosition, local.data(), local.size()) ||
      Le32(&local[0]) != kLocalHeaderSignature) {
    return ZipResult::kBadLocalHeader;
  }
  const uint16_t flags = Le16(&local[6]);
  const uint16_t method = Le16(&local[8]);
  const uint16_t nameLength = Le16(&local[26]);
  const uint16_t extraLength = Le16(&local[28]);
  if (method != central.method ||
      (method != kMethodStored && method != kMethodDeflated) ||
      nameLength != central.nameLength) {
    return ZipResult::kBadLocalHeader;
  }
  if (!(flags & kFlagDataDescriptor) &&
      (Le32(&local[14]) != central.crc ||
       Le32(&local[18]) != central.compressedSize ||
       Le32(&local[22]) != central.uncompressedSize)) {
    return ZipResult::kBadLocalHeader;
  }
  std::vector<uint8_t> extra(extraLength);
  const uint64_t extraPosition = localPosition + kLocalHeaderSize + nameLength;
  if (!ReadAt(extraPosition, extra.data(), extra.size()))
    return ZipResult::kBadExtraField;

  ArchiveEntry info;
  info.index = index;
  info.name = SanitizeEntryName(DecodeEntryName(
      std::span(reinterpret_cast<const uint8_t*>(currentName_.data()),
                currentName_.size())));
  if (Utf16Length(info.name) > kMaxEntryNameLength)
    return ZipResult::kUnsafeName;
  info.attributes =
      AttributesOf(central.versionMadeBy, central.externalAttributes);
  info.compressedSize = central.compressedSize;
  info.uncompressedSize = central.uncompressedSize;
  info.writeTime = FileTimeFromDosTime(central.dosDateTime);
  info.accessTime = info.writeTime;
  info.creationTime = info.writeTime;
  ApplyExtendedTimestamp(extra, &info);

  described_.info = std::move(info);
  described_.central = central;
  described_.dataPosition = extraPosition + extraLength;
  described_.index = index;
  return ZipResult::kOk;
}

ZipResult ZipArchiveReader::OpenEntryStream() {
  CloseEntryStream();
  const CentralHeader& central = described_.central;
  EntryStream& stream = stream_;
  stream.position = described_.dataPosition;
  stream.remainingInput = central.compressedSize;
  stream.remainingOutput = central.uncompressedSize;
  stream.expectedCrc = central.crc;
  stream.crc = 0;
  stream.inputStart = 0;
  stream.inputEnd = 0;
  stream.encrypted = false;
  stream.inflating = false;
  if (inputBuffer_.empty())
    inputBuffer_.resize(kInputBlockSize);

  if (central.flags & kFlagEncrypted) {
    std::array<uint8_t, ZipDecrypter::kHeaderSize> header;
    if (stream.remainingInput < header.size() ||
        !ReadAt(stream.position, header.data(), header.size())) {
      return ZipResult::kDataError;
    }
    stream.decrypter.Start(password_);
    stream.decrypter.Decrypt(header);
    // With a data descriptor the CRC was not known when the header was
    // made, so the check byte comes from the time.
    const auto check = static_cast<uint8_t>(
        (central.flags & kFlagDataDescriptor) ? central.dosDateTime >> 8
                                              : central.crc >> 24);
    if (header.back() != check)
      return ZipResult::kWrongPassword;
    stream.position += header.size();
    stream.remainingInput -= header.size();
    stream.encrypted = true;
  }
  if (central.method == kMethodDeflated) {
    stream.zstream = z_stream();
    if (inflateInit2(&stream.zstream, -MAX_WBITS) != Z_OK)
      return ZipResult::kDataError;
    stream.inflating = true;
  }
  stream.open = true;
  return ZipResult::kOk;
}

ZipArchiveReader::ReadStatus ZipArchiveReader::ReadEntryData(uint8_t* out,
                                                             size_t capacity,
                                                             size_t* produced) {
  EntryStream& stream = stream_;
  *produced = 0;
  if (!stream.open)
    return ReadStatus::kError;
  if (stream.remainingOutput == 0)
    return ReadStatus::kEnd;
  const size_t wanted = std::min<size_t>(capacity, stream.remainingOutput);
  while (*produced < wanted) {
    if (stream.inputStart == stream.inputEnd && stream.remainingInput > 0) {
      const size_t length =
          std::min<size_t>(inputBuffer_.size(), stream.remainingInput);
      if (!ReadAt(stream.position, inputBuffer_.data(), length))
        return ReadStatus::kError;
      if (stream.encrypted)
        stream.decrypter.Decrypt(std::span(inputBuffer_.data(), length));
      stream.position += length;
      stream.remainingInput -= static_cast<uint32_t>(length);
      stream.inputStart = 0;
      stream.inputEnd = length;
    }

    uint8_t* const destination = out + *produced;
    const size_t room = wanted - *produced;
    size_t made = 0;
    bool streamEnded = false;
    if (!stream.inflating) {
      // Stored data that ends before its size is reached is an error, not a
      // wait for more.
      if (stream.inputStart == stream.inputEnd)
        return ReadStatus::kError;
      made = std::min(room, stream.inputEnd - stream.inputStart);
      std::memcpy(destination, inputBuffer_.data() + stream.inputStart, made);
      stream.inputStart += made;
    } else {
      z_stream& z = stream.zstream;
      z.next_in = inputBuffer_.data() + stream.inputStart;
      z.avail_in = static_cast<uInt>(stream.inputEnd - stream.inputStart);
      z.next_out = destination;
      z.avail_out = static_cast<uInt>(room);
      const int status = inflate(&z, Z_SYNC_FLUSH);
      made = room - z.avail_out;
      stream.inputStart = stream.inputEnd - z.avail_in;
      if (status == Z_STREAM_END)
        streamEnded = true;
      else if (status != Z_OK)
        return ReadStatus::kError;  // includes running out of input
    }
    stream.crc = static_cast<uint32_t>(
        crc32(stream.crc, destination, static_cast<uInt>(made)));
    stream.remainingOutput -= static_cast<uint32_t>(made);
    *produced += made;
    if (stream.remainingOutput == 0)
      return ReadStatus::kEnd;
    // The stream ended short of the recorded size.
    if (streamEnded)
      return ReadStatus::kError;
  }
  return ReadStatus::kData;
}

bool ZipArchiveReader::CloseEntryStream() {
  EntryStream& stream = stream_;
  if (!stream.open)
    return true;
  const bool readWhole = stream.remainingOutput == 0;
  if (stream.inflating)
    inflateEnd(&stream.zstream);
  stream.open = false;
  stream.inflating = false;
  return !readWhole || stream.crc == stream.expectedCrc;
}

ZipResult ZipArchiveReader::WriteEntryData(int file) {
  ZipResult result = ZipResult::kOk;
  if (outputBuffer_.empty())
    outputBuffer_.resize(kOutputBlockSize);
  for (;;) {
    size_t produced = 0;
    const ReadStatus status =
        ReadEntryData(outputBuffer_.data(), outputBuffer_.size(), &produced);
    if (produced > 0 && !WriteAll(file, outputBuffer_.data(), produced)) {
      result = ZipResult::kWriteError;
      break;
    }
    if (status == ReadStatus::kError ||
        (status == ReadStatus::kData && produced == 0)) {
      result = ZipResult::kDataError;
      break;
    }
    if (status == ReadStatus::kEnd)
      break;
  }
  if (!CloseEntryStream() && result == ZipResult::kOk)
    result = ZipResult::kCrcMismatch;
  return result;
}

}  // namespace packages
