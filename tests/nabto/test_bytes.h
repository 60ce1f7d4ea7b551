/*
 * Byte-string helpers for tests: hex text to bytes and back, and a 32-bit value as four big-endian
 * bytes.
 */
#ifndef TESTS_NABTO_TEST_BYTES_H_
#define TESTS_NABTO_TEST_BYTES_H_

#include <cstdint>
#include <string>
#include <string_view>

namespace nabto_test {

// Bytes from hex digits; spaces and "|" between them are for the reader.
inline std::string Hex(std::string_view digits) {
  std::string out;
  int high = -1;
  for (const char c : digits) {
    int value;
    if (c >= '0' && c <= '9')
      value = c - '0';
    else if (c >= 'a' && c <= 'f')
      value = c - 'a' + 10;
    else if (c >= 'A' && c <= 'F')
      value = c - 'A' + 10;
    else
      continue;
    // Digits pair up high then low, and a trailing odd digit is dropped; Hex("a|bc d") gives the
    // two bytes 0xab and 0xcd.
    if (high < 0) {
      high = value;
    } else {
      out += static_cast<char>(high * 16 + value);
      high = -1;
    }
  }
  return out;
}

inline std::string ToHex(std::string_view bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  for (const char c : bytes) {
    // High nibble first, lowercase.
    out += kDigits[static_cast<uint8_t>(c) >> 4];
    out += kDigits[static_cast<uint8_t>(c) & 0xF];
  }
  return out;
}

inline std::string Word(uint32_t value) {
  std::string out;
  // Most significant byte first: Word(0x01020304) gives the bytes 01 02 03 04.
  for (int shift = 24; shift >= 0; shift -= 8)
    out += static_cast<char>((value >> shift) & 0xFF);
  return out;
}

}  // namespace nabto_test

#endif  // TESTS_NABTO_TEST_BYTES_H_
