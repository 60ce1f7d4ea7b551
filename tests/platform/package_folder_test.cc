/*
 * Tests that PackageFolderName writes "FW_", the first number as it is and the second with two
 * digits, and that ParsePackageFolderName takes only that exact shape back: a second number of one
 * or two digits, no sign, an upper-case prefix and nothing after it, with a four-digit first
 * number refused.
 */
#include "platform/package_folder.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <utility>

namespace platform {
namespace {

TEST(PackageFolderTest, NamesAndTheTextsPagesGive) {
  EXPECT_EQ(PackageFolderName(1, 2), "FW_1_02");
  EXPECT_EQ(PackageFolderName(99, 99), "FW_99_99");
  EXPECT_EQ(PackageFolderName(255, 3), "FW_255_03");
  const struct {
    std::string text;
    std::optional<std::pair<int, int>> parts;
  } kCases[] = {
      {"FW_2_05", std::pair{2, 5}},
      {"FW_255_3", std::pair{255, 3}},
      {"FW_0_00", std::pair{0, 0}},
      {"FW_2", {}},
      {"FW_2_055", {}},
      {"FW_1234_1", {}},
      {"FW_x_05", {}},
      {"FW__05", {}},
      {"FW_2_", {}},
      {"FW_2_-5", {}},
      {"FW_+2_05", {}},
      {"fw_2_05", {}},
      {"FW_2_05/../../x", {}},
  };
  for (const auto& c : kCases)
    EXPECT_EQ(ParsePackageFolderName(c.text), c.parts) << c.text;
}

}  // namespace
}  // namespace platform
