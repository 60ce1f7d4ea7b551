/*
 * Reads a zip archive through a file descriptor. ZipCentralDirectory supplies the entry records,
 * and each described entry's local header is checked against its central record. Entry data is
 * streamed through optional traditional decryption and raw inflate, with a CRC-32 check on close.
 * Every public call runs its Impl inside Guarded, so an allocation failure becomes a result
 * instead of an exception. described_ caches the last entry described, and OpenEntryStream reads
 * from it, so an entry must be described before it is streamed. Only one entry stream is open at a
 * time, and describing another entry closes it.
 */
#include "packages/zip_archive_reader.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <filesystem>
#include <span>
#include <system_error>

#include "packages/zip_bytes.h"
#include "packages/zip_entry_name.h"

namespace packages {
namespace {

constexpr uint32_t kLocalHeaderSignature = 0x04034B50;
constexpr size_t kLocalHeaderSize = 30;
// Input is read in 64 KiB blocks into one buffer that is allocated on first use and reused for
// later entries.
constexpr size_t kInputBlockSize = 64 * 1024;

constexpr uint16_t kFlagEncrypted = 0x0001;
constexpr uint16_t kFlagDataDescriptor = 0x0008;
constexpr uint16_t kMethodStored = 0;
constexpr uint16_t kMethodDeflated = 8;

// Only allocations can throw below the public operations; running out of
// memory fails the operation instead of leaving the reader.
template <typename Operation>
ZipResult Guarded(ZipResult failure, Operation operation) noexcept {
  // The failure value is chosen by each caller, e.g. kWriteError for extraction and kOpenError
  // otherwise.
  try {
    return operation();
  } catch (...) {
    return failure;
  }
}

std::string WithSeparator(std::string folder) {
  // "/tmp/x" becomes "/tmp/x/", and a path that already ends in '/' is unchanged. An empty folder
  // stays empty, so later names are taken relative to the current folder.
  if (!folder.empty() && folder.back() != '/')
    folder += '/';
  return folder;
}

}  // namespace

ZipArchiveReader::ZipArchiveReader() = default;

ZipArchiveReader::~ZipArchiveReader() {
  CloseArchive();
}

ZipResult ZipArchiveReader::OpenArchive(const std::string& path,
                                        std::string_view password) {
  // Closing first means a failed open leaves nothing of the previous archive behind.
  CloseArchive();
  const ZipResult result = Guarded(
      ZipResult::kOpenError, [&] { return OpenArchiveImpl(path, password); });
  if (result != ZipResult::kOk)
    archive_.Reset();
  return result;
}

ZipResult ZipArchiveReader::SetBaseFolder(std::string folder) {
  // OpenArchiveImpl overwrites baseFolder_ with the current folder, so SetBaseFolder has to follow
  // OpenArchive to take effect.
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
  // The non-throwing overload returns an empty path on error, which leaves the base folder empty.
  baseFolder_ = WithSeparator(std::filesystem::current_path(error).string());

  // Not blocking keeps a FIFO given as the archive from hanging the open;
  // only regular files are read.
  platform::ScopedFd file(
      open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
  struct stat status;
  // fstat runs on the descriptor just opened, so the regular-file check applies to the same file
  // that will be read.
  if (!file.valid() || fstat(file.get(), &status) != 0 ||
      !S_ISREG(status.st_mode)) {
    return ZipResult::kOpenError;
  }
  archive_ = std::move(file);

  const ZipResult result =
      directory_.Open(archive_.get(), static_cast<uint64_t>(status.st_size));
  if (result != ZipResult::kOk)
    return result;
  // The password is kept only once the directory has opened.
  password_ = password;
  return ZipResult::kOk;
}

ZipResult ZipArchiveReader::ReadEntryInfoImpl(int32_t index,
                                              ArchiveEntry* entry) {
  // The accepted range is -1 through count - 1; with 3 entries, index 3 or -2 gives kBadHandle.
  if (!IsOpen() || index < -1 || index >= directory_.entryCount())
    return ZipResult::kBadHandle;
  // An open stream is closed before the cached entry can change, and its CRC result is ignored
  // here.
  CloseEntryStream();

  if (index == -1) {
    if (entry) {
      *entry = ArchiveEntry();
      // For -1 only the index field is filled, and it carries the entry count.
      entry->index = directory_.entryCount();
    }
    return ZipResult::kOk;
  }
  // Asking again for the described entry skips the seek and header reads.
  if (index != described_.index) {
    if (!directory_.GoToEntry(index))
      return ZipResult::kOpenError;
    const ZipResult result = DescribeCurrentEntry(index);
    if (result != ZipResult::kOk)
      return result;
  }
  if (entry)
    *entry = described_.info;
  return ZipResult::kOk;
}

ZipResult ZipArchiveReader::CloseArchive() {
  // With nothing open, this returns kBadHandle, which OpenArchive and the destructor ignore.
  if (!IsOpen())
    return ZipResult::kBadHandle;
  CloseEntryStream();
  archive_.Reset();
  outputFolder_.Reset();
  // The password bytes are overwritten before clear so they do not remain in the string's storage.
  std::fill(password_.begin(), password_.end(), '\0');
  password_.clear();
  directory_.Close();
  described_ = DescribedEntry();
  // Assigning empty vectors releases the buffers' memory, which clear() would keep.
  inputBuffer_ = std::vector<uint8_t>();
  outputBuffer_ = std::vector<uint8_t>();
  return ZipResult::kOk;
}

bool ZipArchiveReader::ReadAt(uint64_t position, void* out, size_t size) {
  return ReadArchiveAt(archive_.get(), position, out, size);
}

ZipResult ZipArchiveReader::DescribeCurrentEntry(int32_t index) {
  // The cache is marked empty first, so an entry whose description fails is never served from it.
  described_.index = -1;
  const ZipCentralDirectory::Header& central = directory_.current();

  std::array<uint8_t, kLocalHeaderSize> local;
  const uint64_t localPosition =
      directory_.prefix() + central.localHeaderOffset;
  if (!ReadAt(localPosition, local.data(), local.size()) ||
      Le32(&local[0]) != kLocalHeaderSignature) {
    return ZipResult::kBadLocalHeader;
  }
  const uint16_t flags = Le16(&local[6]);
  const uint16_t method = Le16(&local[8]);
  const uint16_t nameLength = Le16(&local[26]);
  const uint16_t extraLength = Le16(&local[28]);
  // The local header must match the central record on method and name length; only stored and
  // deflated data is accepted.
  if (method != central.method ||
      (method != kMethodStored && method != kMethodDeflated) ||
      nameLength != central.nameLength) {
    return ZipResult::kBadLocalHeader;
  }
  // With a data descriptor the local CRC and sizes are not filled in, so they are compared only
  // when the flag is clear.
  if (!(flags & kFlagDataDescriptor) &&
      (Le32(&local[14]) != central.crc ||
       Le32(&local[18]) != central.compressedSize ||
       Le32(&local[22]) != central.uncompressedSize)) {
    return ZipResult::kBadLocalHeader;
  }
  std::vector<uint8_t> extra(extraLength);
  // The extra field follows the name. With the local header at P, a name length of 10 and an extra
  // length of 4, the extra field starts at P+40 and the data at P+44.
  const uint64_t extraPosition = localPosition + kLocalHeaderSize + nameLength;
  if (!ReadAt(extraPosition, extra.data(), extra.size()))
    return ZipResult::kBadExtraField;

  ArchiveEntry info;
  info.index = index;
  // The name comes from the central record. It is decoded and sanitized first, then measured in
  // UTF-16 units against the limit.
  info.name = SanitizeEntryName(DecodeEntryName(std::span(
      reinterpret_cast<const uint8_t*>(directory_.currentName().data()),
      directory_.currentName().size())));
  if (Utf16Length(info.name) > kMaxEntryNameLength)
    return ZipResult::kUnsafeName;
  info.attributes =
      AttributesOf(central.versionMadeBy, central.externalAttributes);
  info.compressedSize = central.compressedSize;
  info.uncompressedSize = central.uncompressedSize;
  // The DOS time fills all three times; an extended timestamp in the local extra field may then
  // replace them.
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
  // Uses described_, so ReadEntryInfo for the same entry must come first.
  CloseEntryStream();
  const ZipCentralDirectory::Header& central = described_.central;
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
    // The header is decrypted before any data so the keystream advances in the same order as the
    // bytes in the archive.
    stream.decrypter.Start(password_);
    stream.decrypter.Decrypt(header);
    // With a data descriptor the CRC was not known when the header was
    // made, so the check byte comes from the time.
    const auto check = static_cast<uint8_t>(
        (central.flags & kFlagDataDescriptor) ? central.dosDateTime >> 8
                                              : central.crc >> 24);
    if (header.back() != check)
      return ZipResult::kWrongPassword;
    // The encryption header is not entry data, so it is taken off both the position and the
    // remaining input.
    stream.position += header.size();
    stream.remainingInput -= header.size();
    stream.encrypted = true;
  }
  if (central.method == kMethodDeflated) {
    stream.zstream = z_stream();
    // Negative window bits select raw deflate with no zlib header, which is how zip stores
    // deflated data.
    if (inflateInit2(&stream.zstream, -MAX_WBITS) != Z_OK)
      return ZipResult::kDataError;
    stream.inflating = true;
  }
  stream.open = true;
  return ZipResult::kOk;
}

// Fills out with up to capacity bytes. It returns kEnd once the recorded uncompressed size is
// reached, kData when out is full first, and kError on a failed read, bad data, or data that ends
// early.
ZipArchiveReader::ReadStatus ZipArchiveReader::ReadEntryData(uint8_t* out,
                                                             size_t capacity,
                                                             size_t* produced) {
  EntryStream& stream = stream_;
  *produced = 0;
  if (!stream.open)
    return ReadStatus::kError;
  if (stream.remainingOutput == 0)
    return ReadStatus::kEnd;
  // The request is clamped to what remains; capacity 65536 with 100 bytes left asks for 100.
  const size_t wanted = std::min<size_t>(capacity, stream.remainingOutput);
  while (*produced < wanted) {
    // Input is refilled only when the buffer is used up, and each block is decrypted in order so
    // the keystream stays in step.
    if (stream.inputStart == stream.inputEnd && stream.remainingInput > 0) {
      const size_t length =
          std::min<size_t>(inputBuffer_.size(), stream.remainingInput);
      if (!ReadAt(stream.position, inputBuffer_.data(), length))
        return ReadStatus::kError;
      if (stream.encrypted)
        stream.decrypter.Decrypt(std::span(inputBuffer_.data(), length));
      stream.position += length;
      // length never exceeds remainingInput, so narrowing it to uint32_t keeps its value.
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
      // Input that inflate did not consume stays pending for the next pass through the loop.
      stream.inputStart = stream.inputEnd - z.avail_in;
      if (status == Z_STREAM_END)
        streamEnded = true;
      else if (status != Z_OK)
        return ReadStatus::kError;  // includes running out of input
    }
    // The CRC runs over the bytes produced, stored or inflated, so CloseEntryStream can compare it
    // with the central record.
    stream.crc = static_cast<uint32_t>(
        crc32(stream.crc, destination, static_cast<uInt>(made)));
    stream.remainingOutput -= static_cast<uint32_t>(made);
    *produced += made;
    // Reaching the recorded size ends the read even if the deflate stream has not yet signalled
    // its end.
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
  // The CRC can only be judged after a whole read; a stream closed early returns true.
  const bool readWhole = stream.remainingOutput == 0;
  if (stream.inflating)
    inflateEnd(&stream.zstream);
  stream.open = false;
  stream.inflating = false;
  // Returns false only when the entry was read to its full size and the computed CRC differs from
  // the recorded one.
  return !readWhole || stream.crc == stream.expectedCrc;
}

}  // namespace packages
