#include "platform/decimal_number.h"

#include <gtest/gtest.h>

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

}  // namespace
}  // namespace platform
