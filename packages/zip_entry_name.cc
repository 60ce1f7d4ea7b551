/*
 * Turns the stored name bytes of an entry into UTF-8 text and judges where that name would land.
 * DecodeEntryName validates each multi-byte sequence with ValidSequenceLength. SanitizeEntryName
 * strips leading drives, separators and climbs, and IsContainedName gives the final verdict.
 * Utf16Length counts the UTF-16 units of a name.
 */
#include "packages/zip_entry_name.h"

namespace packages {
namespace {

constexpr std::string_view kReplacementCharacter = "\xEF\xBF\xBD";

// Length of the valid UTF-8 sequence at the start of `bytes`, 0 when it is
// not one (overlong forms, surrogates and values past U+10FFFF included).
size_t ValidSequenceLength(std::span<const uint8_t> bytes) {
  const uint8_t lead = bytes[0];
  size_t length;
  uint32_t value;
  uint32_t smallest;
  // Lead bytes 110xxxxx, 1110xxxx and 11110xxx start sequences. A stray continuation byte or a
  // lead of F8 and above returns 0.
  if ((lead & 0xE0) == 0xC0) {
    length = 2;
    value = lead & 0x1F;
    smallest = 0x80;
  } else if ((lead & 0xF0) == 0xE0) {
    length = 3;
    value = lead & 0x0F;
    smallest = 0x800;
  } else if ((lead & 0xF8) == 0xF0) {
    length = 4;
    value = lead & 0x07;
    smallest = 0x10000;
  } else {
    return 0;
  }
  if (bytes.size() < length)
    return 0;
  for (size_t i = 1; i < length; ++i) {
    if ((bytes[i] & 0xC0) != 0x80)
      return 0;
    value = (value << 6) | (bytes[i] & 0x3F);
  }
  // For example, C0 80 builds value 0, which is below 0x80 and so overlong. ED A0 80 builds
  // 0xD800, which is a surrogate. Both are rejected.
  if (value < smallest || value > 0x10FFFF ||
      (value >= 0xD800 && value <= 0xDFFF)) {
    return 0;
  }
  return length;
}

}  // namespace

std::string DecodeEntryName(std::span<const uint8_t> stored) {
  std::string name;
  name.reserve(stored.size());
  size_t i = 0;
  // Reading stops at the first NUL, and every byte after it is dropped.
  while (i < stored.size() && stored[i] != 0) {
    const uint8_t byte = stored[i];
    if (byte < 0x80) {
      name += byte == '\\' ? '/' : static_cast<char>(byte);
      ++i;
      continue;
    }
    const size_t length = ValidSequenceLength(stored.subspan(i));
    if (length == 0) {
      name += kReplacementCharacter;
      // A bad byte advances the position by one only, so the bytes after it are examined again and
      // each bad byte gets its own replacement.
      ++i;
      continue;
    }
    name.append(reinterpret_cast<const char*>(stored.data() + i), length);
    i += length;
  }
  return name;
}

size_t Utf16Length(std::string_view utf8) {
  size_t units = 0;
  for (const char c : utf8) {
    const auto byte = static_cast<uint8_t>(c);
    // Continuation bytes are skipped. A 4-byte lead counts as two units because its character
    // needs a surrogate pair.
    if ((byte & 0xC0) == 0x80)
      continue;
    units += (byte & 0xF8) == 0xF0 ? 2 : 1;
  }
  return units;
}

std::string SanitizeEntryName(std::string name) {
  // The loop repeats because removing one part can expose another, as in "/C:/a" to "C:/a" to "/a"
  // to "a".
  for (;;) {
    if (name.size() >= 2 && name[1] == ':') {
      name.erase(0, 2);
    } else if (!name.empty() && name[0] == '/') {
      name.erase(0, 1);
    } else if (const size_t climb = name.find("/../");
               climb != std::string::npos) {
      // Everything through the first "/../" is erased, so "a/b/../c" becomes "c".
      name.erase(0, climb + 4);
    } else {
      return name;
    }
  }
}

bool IsContainedName(std::string_view name) {
  if (!name.empty() && name[0] == '/')
    return false;
  if (name.size() >= 2 && name[1] == ':')
    return false;
  while (!name.empty()) {
    const size_t end = name.find('/');
    // For the last element, end is npos and substr takes the rest. Empty elements from "//" pass
    // the check.
    if (name.substr(0, end) == "..")
      return false;
    if (end == std::string_view::npos)
      break;
    name.remove_prefix(end + 1);
  }
  return true;
}

}  // namespace packages
