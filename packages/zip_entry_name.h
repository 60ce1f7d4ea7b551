#ifndef PACKAGES_ZIP_ENTRY_NAME_H_
#define PACKAGES_ZIP_ENTRY_NAME_H_

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace packages {

// Longest entry name an ArchiveEntry holds, in UTF-16 units.
inline constexpr size_t kMaxEntryNameLength = 259;

// The stored name bytes as UTF-8, whatever the entry's flags claim: cut at
// the first NUL, invalid sequences replaced by U+FFFD, '\' turned into '/'
// (archives made on Windows use it as a separator).
std::string DecodeEntryName(std::span<const uint8_t> stored);

// Length of a valid UTF-8 text in UTF-16 units.
size_t Utf16Length(std::string_view utf8);

// Strips drives, leading separators and everything up to a "/../" until none
// is left: "C:/dir/a.txt" -> "dir/a.txt", "x/../y.txt" -> "y.txt". Names can
// still climb afterwards ("a/../../b.txt" -> "../b.txt").
std::string SanitizeEntryName(std::string name);

// True when `name` (with '/' separators) stays below the folder it is placed
// in: not absolute, no drive, no ".." element.
bool IsContainedName(std::string_view name);

}  // namespace packages

#endif  // PACKAGES_ZIP_ENTRY_NAME_H_
