/*
 * Tests two path checks. CleanRelativePath normalises a relative path or refuses it.
 * IsInsideFolder decides on the real file system whether a path lies strictly within a folder. The
 * second test builds a temporary tree of files and symbolic links, so that '..', links and names
 * that only begin alike are resolved for real, and removes the tree at the end.
 */
#include "platform/path_guard.h"

#include <stdlib.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <string>

namespace platform {
namespace {

TEST(PathGuardTest, CleanRelativePath) {
  // Backslashes count as separators. The result is nullopt when it would be empty, when a '..'
  // climbs above the start at any step, when the path is absolute, or when it holds a NUL byte. So
  // '../a/../a' is refused even though it ends inside.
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

TEST(PathGuardTest, IsInsideFolder) {
  namespace fs = std::filesystem;
  std::string pattern = fs::temp_directory_path() / "guard.XXXXXX";
  // mkdtemp rewrites the XXXXXX in place, so `pattern` then names the created folder.
  ASSERT_NE(mkdtemp(pattern.data()), nullptr);
  const std::string root = pattern;
  const std::string data = root + "/data";
  fs::create_directories(data + "/sub");
  fs::create_directories(root + "/data-x");
  for (const std::string file :
       {"/data/page.html", "/data/sub/p.html", "/data-x/p.html", "/out.html"})
    std::ofstream(root + file) << "x";
  // link.html points out of the folder, up points at the root above it, and alias reaches into sub
  // from outside. The cases show that the resolved target decides the answer, not the spelling of
  // the path.
  fs::create_symlink(root + "/out.html", data + "/link.html");
  fs::create_directory_symlink(root, data + "/up");
  fs::create_directory_symlink(data + "/sub", root + "/alias");
  const std::pair<std::string, bool> cases[] = {
      {data + "/page.html", true},
      {data + "/sub/p.html", true},
      {data + "/sub/../page.html", true},
      {root + "/alias/p.html", true},  // a link from outside to inside
      {data + "/sub", true},
      {data, false},
      {data + "/", false},
      {data + "/../out.html", false},
      {data + "/link.html", false},
      {data + "/up/out.html", false},
      {data + "/up/data-x/p.html", false},
      {root + "/data-x/p.html", false},  // a name that only begins alike
      {data + "/missing.html", false},
      {"", false},
  };
  for (const auto& [path, inside] : cases) {
    EXPECT_EQ(IsInsideFolder(data, path), inside) << path;
    // Each case runs both with and without a trailing slash on the folder, and the answer must not
    // change. The folder itself, missing files and the empty path are never inside.
    EXPECT_EQ(IsInsideFolder(data + "/", path), inside) << path;
  }
  EXPECT_TRUE(IsInsideFolder(root + "/alias/..", root + "/data/page.html"));
  fs::remove_all(root);
}

}  // namespace
}  // namespace platform
