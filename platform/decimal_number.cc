#include "platform/decimal_number.h"

#include <algorithm>
#include <charconv>
#include <limits>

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

int32_t LeadingDecimal(std::string_view text) {
  const bool negative = text.starts_with('-');
  if (negative || text.starts_with('+'))
    text.remove_prefix(1);
  // Unsigned, so that a second sign ends the number; on an error the
  // magnitude is left alone: 0 without digits, the maximum past it.
  uint64_t magnitude = 0;
  if (std::from_chars(text.data(), text.data() + text.size(), magnitude).ec ==
      std::errc::result_out_of_range) {
    magnitude = std::numeric_limits<uint64_t>::max();
  }
  using Limits = std::numeric_limits<int32_t>;
  const uint64_t most =
      negative ? uint64_t{1} + Limits::max() : uint64_t{Limits::max()};
  const int64_t value = static_cast<int64_t>(std::min(magnitude, most));
  return static_cast<int32_t>(negative ? -value : value);
}

}  // namespace platform
