/*
 * Percent-encodes a query value. Only ASCII letters, digits and "-._~" pass unchanged; every other
 * byte, including space and each UTF-8 byte, goes through AppendPercentEscape.
 */
#include "platform/query_value.h"

#include "platform/hex.h"

namespace platform {

std::string EncodeQueryValue(std::string_view value) {
  std::string encoded;
  encoded.reserve(value.size());
  for (const char c : value) {
    const auto byte = static_cast<unsigned char>(c);
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
        (c >= '0' && c <= '9') || c == '-' || c == '.' || c == '_' ||
        c == '~') {
      encoded += c;
    } else {
      AppendPercentEscape(byte, encoded);
    }
  }
  return encoded;
}

}  // namespace platform
