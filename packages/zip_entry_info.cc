/*
 * Converts the metadata in a zip entry into ArchiveEntry form. It turns DOS, Unix and file times
 * into one another, maps a host code and external attributes to Windows attribute bits, and reads
 * the times in an extended timestamp extra field. ApplyExtendedTimestamp overwrites only the times
 * that the field announces, so other times set earlier are kept.
 */
#include "packages/zip_entry_info.h"

#include <algorithm>

#include "packages/zip_bytes.h"

namespace packages {
namespace {

constexpr uint16_t kExtendedTimestampId = 0x5455;  // "UT"
constexpr uint64_t kFileTimeUnixEpoch = 116444736000000000;
constexpr int64_t kFileTimeTicksPerSecond = 10000000;

}  // namespace

uint64_t FileTimeFromUnixTime(int64_t seconds) {
  // Seconds are scaled to 100 ns ticks and then shifted by the epoch offset, so 0 seconds gives
  // exactly kFileTimeUnixEpoch.
  return static_cast<uint64_t>(seconds * kFileTimeTicksPerSecond) +
         kFileTimeUnixEpoch;
}

// DOS times carry no zone: they are the local time of whoever made them.
uint64_t FileTimeFromDosTime(uint32_t dosDateTime) {
  // The low half holds the time and the high half holds the date. For example, date 0x5221 gives
  // day 1, tm_mon 0 and tm_year 121 (41 years after 1980).
  const uint32_t time = dosDateTime & 0xFFFF;
  const uint32_t date = dosDateTime >> 16;
  struct tm local = {};
  local.tm_mday = static_cast<int>(date & 0x1F);
  local.tm_mon = static_cast<int>((date >> 5) & 0x0F) - 1;
  local.tm_year = 80 + static_cast<int>(date >> 9);
  // Seconds are stored halved, so a field value of 29 gives 58.
  local.tm_sec = 2 * static_cast<int>(time & 0x1F);
  local.tm_min = static_cast<int>((time >> 5) & 0x3F);
  local.tm_hour = static_cast<int>(time >> 11);
  // A value of -1 lets mktime decide for itself whether daylight saving applies at that local
  // time.
  local.tm_isdst = -1;
  const time_t seconds = mktime(&local);
  return FileTimeFromUnixTime(seconds == static_cast<time_t>(-1) ? 0 : seconds);
}

timespec TimespecFromFileTime(uint64_t fileTime) {
  // The result is signed, so a time before the Unix epoch comes out negative.
  const auto ticks = static_cast<int64_t>(fileTime - kFileTimeUnixEpoch);
  int64_t seconds = ticks / kFileTimeTicksPerSecond;
  int64_t rest = ticks % kFileTimeTicksPerSecond;
  // Division truncates toward zero, so a negative remainder is moved up by one second. For
  // example, ticks -1 gives tv_sec -1 and tv_nsec 999999900.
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
  // The host code is the high byte of versionMadeBy.
  switch (versionMadeBy >> 8) {
    case 0:   // MS-DOS and FAT
    case 7:   // Macintosh
    case 11:  // NTFS
    case 14:  // VFAT
      // For these hosts the low bits already hold Windows attributes, and only the five known bits
      // are kept.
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

void ApplyExtendedTimestamp(std::span<const uint8_t> extra,
                            ArchiveEntry* entry) {
  if (extra.size() <= 4)
    return;
  size_t position = 0;
  // Each pass needs a whole 4-byte id and size plus at least one data byte. An unknown sub-field
  // is skipped by its declared size.
  while (position + 4 < extra.size()) {
    const uint16_t id = Le16(&extra[position]);
    const size_t size = Le16(&extra[position + 2]);
    if (id != kExtendedTimestampId) {
      position += 4 + size;
      continue;
    }
    // A declared size that runs past the extra field is cut to its end.
    const size_t end = std::min(extra.size(), position + 4 + size);
    size_t at = position + 4;
    if (at >= end)
      return;
    const uint8_t flags = extra[at++];
    uint64_t* const times[] = {&entry->writeTime, &entry->accessTime,
                               &entry->creationTime};
    // Bits 0, 1 and 2 select the write, access and creation times, which follow the flags in that
    // order. Each is 4 bytes of Unix seconds, read as int32 so that times before the epoch stay
    // negative.
    for (int bit = 0; bit < 3; ++bit) {
      if (!(flags & (1 << bit)))
        continue;
      if (end - at < 4)
        return;
      *times[bit] =
          FileTimeFromUnixTime(static_cast<int32_t>(Le32(&extra[at])));
      at += 4;
    }
    // Only the first extended timestamp sub-field is used.
    return;
  }
}

}  // namespace packages
