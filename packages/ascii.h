#ifndef PACKAGES_ASCII_H_
#define PACKAGES_ASCII_H_

#include <cstddef>
#include <string_view>

namespace packages {

inline bool IsDigit(char c) {
  return c >= '0' && c <= '9';
}

// ASCII letters compared without case; other bytes as they are.
inline bool StartsWithNoCase(std::string_view text, std::string_view prefix) {
  if (text.size() < prefix.size())
    return false;
  for (size_t i = 0; i < prefix.size(); ++i) {
    char a = text[i];
    char b = prefix[i];
    if (a >= 'A' && a <= 'Z')
      a = static_cast<char>(a - 'A' + 'a');
    if (b >= 'A' && b <= 'Z')
      b = static_cast<char>(b - 'A' + 'a');
    if (a != b)
      return false;
  }
  return true;
}

}  // namespace packages

#endif  // PACKAGES_ASCII_H_
