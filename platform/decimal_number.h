#ifndef PLATFORM_DECIMAL_NUMBER_H_
#define PLATFORM_DECIMAL_NUMBER_H_

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>

namespace platform {

// `text` as a decimal integer from `least` to `most`, when it is that and
// nothing else: digits with at most a leading '-', no blanks, no '+', no
// trailing characters. A number that a user or a peer gives is refused
// whole rather than read as far as it goes.
std::optional<int64_t> ParseDecimal(std::string_view text,
                                    int64_t least,
                                    int64_t most);

// `text` as a number when it is 1 to `width` decimal digits and nothing
// else: no sign at all. Leading zeros count towards the width, so a field
// padded past it is refused.
std::optional<uint64_t> ParseDigits(std::string_view text, size_t width);

// The number `text` begins with: an optional sign and the digits after it,
// read up to the first other character and saturated to the 32-bit limits;
// 0 without digits. Only for fields that have always been read this
// leniently; blanks before the number are the caller's to skip, since
// which characters count as blanks differs.
int32_t LeadingDecimal(std::string_view text);

}  // namespace platform

#endif  // PLATFORM_DECIMAL_NUMBER_H_
