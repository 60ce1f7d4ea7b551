/*
 * Tests the three decimal parsers, which differ in what they accept. ParseDecimal takes the whole
 * text as a ranged signed number, ParseDigits takes bare digits up to a width, and LeadingDecimal
 * reads a leading number and clamps it. The first two give nothing on any stray character; the
 * last gives 0.
 */
#include "platform/decimal_number.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>

namespace platform {
namespace {

TEST(DecimalNumberTest, TheWholeTextWithinItsRangeOrNothing) {
  const struct {
    std::string text;
    std::optional<int64_t> value;  // within -10..70000
  } kCases[] = {
      {"0", 0},         {"65535", 65535}, {"-10", -10},
      {"70000", 70000}, {"70001", {}},    {"-11", {}},
      {"", {}},         {"x", {}},        {"12x", {}},
      {" 5", {}},       {"5 ", {}},       {"+5", {}},
      {"1e3", {}},      {"0x10", {}},     {"99999999999999999999", {}},
  };
  for (const auto& c : kCases)
    EXPECT_EQ(ParseDecimal(c.text, -10, 70000), c.value) << c.text;
}

TEST(DecimalNumberTest, DigitsOnlyWithinTheirWidth) {
  const struct {
    std::string text;
    size_t width;
    std::optional<uint64_t> value;
  } kCases[] = {
      {"0", 1, 0},
      {"65535", 5, 65535},
      {"00080", 5, 80},
      {"000080", 5, {}},
      {"100000", 5, {}},
      {"", 5, {}},
      {"-0", 5, {}},
      {"+1", 5, {}},
      {" 1", 5, {}},
      {"1 ", 5, {}},
      {"1a", 5, {}},
      {"0x1", 5, {}},
      {"18446744073709551615", 20, UINT64_MAX},
      {"18446744073709551616", 20, {}},
  };
  for (const auto& c : kCases)
    EXPECT_EQ(ParseDigits(c.text, c.width), c.value) << c.text;
}

TEST(DecimalNumberTest, LeadingNumberSaturatesAt32Bits) {
  const struct {
    std::string text;
    int32_t value;
  } kCases[] = {
      {"", 0},
      {"x", 0},
      {"-", 0},
      {"+", 0},
      {"+-5", 0},
      {"--5", 0},
      {" 5", 0},
      {"12abc", 12},
      {"-12.5", -12},
      {"+7", 7},
      {"007", 7},
      {"1e3", 1},
      {"0x10", 0},
      {"-0", 0},
      {"2147483647", INT32_MAX},
      {"2147483648", INT32_MAX},
      {"-2147483648", INT32_MIN},
      {"-2147483649", INT32_MIN},
      {"99999999999999999999999", INT32_MAX},
      {"-99999999999999999999999", INT32_MIN},
  };
  for (const auto& c : kCases)
    EXPECT_EQ(LeadingDecimal(c.text), c.value) << c.text;
}

}  // namespace
}  // namespace platform
