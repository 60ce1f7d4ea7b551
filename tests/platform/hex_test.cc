/*
 * Tests hex decoding, lower-case hex encoding and upper-case percent escapes.
 */
#include "platform/hex.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace platform {
namespace {

TEST(HexTest, DecodesEvenDigitsOfEitherCaseOnly) {
  const struct {
    std::string hex;
    std::optional<std::string> bytes;
  } kCases[] = {
      {"", std::string()},
      {"00ff7F", std::string("\x00\xff\x7f", 3)},
      {"AbCd", std::string("\xab\xcd")},
      {"abc", std::nullopt},
      {"0g", std::nullopt},
      {" 0a", std::nullopt},
      {"0a ", std::nullopt},
  };
  for (const auto& c : kCases)
    EXPECT_EQ(HexDecode(c.hex), c.bytes) << c.hex;
}

TEST(HexTest, EncodesLowerCaseAndEscapesUpperCase) {
  EXPECT_EQ(HexEncode(std::string("\x00\xab\x10", 3)), "00ab10");
  EXPECT_EQ(HexDecode(HexEncode("round trip")), "round trip");
  std::string escaped;
  // Each byte gives '%' and exactly two upper-case digits, so 0x0A becomes "%0A".
  AppendPercentEscape(0xAB, escaped);
  AppendPercentEscape(0x0A, escaped);
  EXPECT_EQ(escaped, "%AB%0A");
}

}  // namespace
}  // namespace platform
