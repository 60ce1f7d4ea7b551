#ifndef PACKAGES_ZIP_ENTRY_INFO_H_
#define PACKAGES_ZIP_ENTRY_INFO_H_

#include <time.h>

#include <cstdint>
#include <span>
#include <string>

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

// A DOS date and time, read as local time.
uint64_t FileTimeFromDosTime(uint32_t dosDateTime);

timespec TimespecFromFileTime(uint64_t fileTime);

// The Windows attribute bits of an entry made on host `versionMadeBy`
// with external attributes `external`.
uint32_t AttributesOf(uint16_t versionMadeBy, uint32_t external);

// The "UT" sub-field of a local extra field: flags, then the modification,
// access and creation times that the flags announce. Times announced past
// the end of the sub-field are ignored.
void ApplyExtendedTimestamp(std::span<const uint8_t> extra,
                            ArchiveEntry* entry);

}  // namespace packages

#endif  // PACKAGES_ZIP_ENTRY_INFO_H_
