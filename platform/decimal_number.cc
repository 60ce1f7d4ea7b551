#include "platform/decimal_number.h"

#include <charconv>

namespace platform {

std::optional<int64_t> ParseDecimal(std::string_view text,
                                    int64_t least,
                                    int64_t most) {
  int64_t value = 0;
  const char* const end = text.data() + text.size();
  const auto [stop, error] = std::from_chars(text.data(), end, value);
  if (text.empty() || error != std::errc() || stop != end || value < least ||
      value > most) {
    return std::nullopt;
  }
  return value;
}

std::optional<uint64_t> ParseDigits(std::string_view text, size_t width) {
  // Unsigned, from_chars takes no sign at all.
  uint64_t value = 0;
  const char* const end = text.data() + text.size();
  const auto [stop, error] = std::from_chars(text.data(), end, value);
  if (text.empty() || text.size() > width || error != std::errc() ||
      stop != end) {
    return std::nullopt;
  }
  return value;
}

}  // namespace platform
