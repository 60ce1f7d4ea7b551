#include "platform/path_guard.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace platform {
namespace {

TEST(PathGuardTest, CleanRelativePath) {
  const std::pair<std::string, std::optional<std::string>> cases[] = {
      {"a", "a"},
      {"a/b.bin", "a/b.bin"},
      {"a//b/./c/", "a/b/c"},
      {"a\\b", "a/b"},
      {"a/../b", "b"},
      {"./a", "a"},
      {"..a/b..", "..a/b.."},
      {"", std::nullopt},
      {".", std::nullopt},
      {"a/..", std::nullopt},
      {"..", std::nullopt},
      {"../x", std::nullopt},
      {"a/../../x", std::nullopt},
      {"a/b/../../../x", std::nullopt},
      {"../a/../a", std::nullopt},
      {"/a", std::nullopt},
      {"\\a", std::nullopt},
      {std::string("a\0b", 3), std::nullopt},
  };
  for (const auto& [relative, clean] : cases)
    EXPECT_EQ(CleanRelativePath(relative), clean) << relative;
}

}  // namespace
}  // namespace platform
