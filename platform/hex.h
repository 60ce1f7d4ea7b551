#ifndef PLATFORM_HEX_H_
#define PLATFORM_HEX_H_

#include <optional>
#include <string>
#include <string_view>

namespace platform {

// The value of one hex digit of either case, or -1.
int HexDigitValue(char c);

// `bytes` as lower-case hex, two digits a byte.
std::string HexEncode(std::string_view bytes);

// The bytes of `hex`, an even number of hex digits of either case; nothing
// for anything else.
std::optional<std::string> HexDecode(std::string_view hex);

// Appends `byte` as "%XX" with upper-case digits, as addresses write it.
void AppendPercentEscape(unsigned char byte, std::string& out);

// %XX decoded; false for a "%" without two hex digits after it.
bool PercentDecode(std::string_view text, std::string& out);

}  // namespace platform

#endif  // PLATFORM_HEX_H_
