/*
 * Tests OpenBelow, ReplaceFileBelow and ResolvePathBelow against a data folder: paths must stay
 * under it, slashes and backslashes both separate, ".." may not leave it, and links are either all
 * refused or followed only when they stay inside. Every test runs twice, with the bool parameter
 * choosing the openat walk (true) or openat2 (false).
 */
#include "platform/open_below.h"

#include <fcntl.h>
#include <stdlib.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "platform/path_guard.h"

namespace platform {
namespace {

namespace fs = std::filesystem;

// A data folder with a link leading out of it, a link staying in it and a
// file link leading out; everything hostile is tried with the kernel's
// openat2 and again with the openat walk that stands in for it.
class OpenBelowTest : public testing::TestWithParam<bool> {
 protected:
  // link_out and file_link are relative links that resolve to root_/outside, outside the data
  // folder; link_in resolves to data/sub. folder_ is the descriptor every OpenBelow call works
  // from.
  void SetUp() override {
    std::string pattern = fs::temp_directory_path() / "below.XXXXXX";
    ASSERT_NE(mkdtemp(pattern.data()), nullptr);
    root_ = pattern;
    data_ = root_ + "/data";
    fs::create_directories(data_ + "/sub");
    fs::create_directories(root_ + "/outside");
    std::ofstream(data_ + "/sub/file") << "inside";
    std::ofstream(root_ + "/outside/f") << "outside";
    fs::create_directory_symlink("../outside", data_ + "/link_out");
    fs::create_directory_symlink("sub", data_ + "/link_in");
    fs::create_symlink("../outside/f", data_ + "/file_link");
    folder_ = open(data_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ASSERT_GE(folder_, 0);
    // TearDown sets the walk back to false, so later tests start with openat2.
    UseOpenWalkForTests(GetParam());
  }
  void TearDown() override {
    UseOpenWalkForTests(false);
    close(folder_);
    fs::remove_all(root_);
  }

  std::string root_;
  std::string data_;
  int folder_ = -1;
};

// kRefused rejects every link, even link_in, which stays inside; kStayingBelow follows link_in
// only. ".." that stays inside is accepted, any path that leaves is refused, and so is an empty
// path. Creating through link_in succeeds and lands in sub, while creating or truncating through
// link_out or file_link fails, so outside/f keeps its text.
TEST_P(OpenBelowTest, NothingOutsideIsReachedAndLinksOnlyWhereAllowed) {
  const struct {
    const char* relative;
    int flags;
    BelowLinks links;
    bool opens;
  } kCases[] = {
      {"sub/file", O_RDONLY, BelowLinks::kRefused, true},
      {"sub\\file", O_RDONLY, BelowLinks::kRefused, true},
      {"sub/../sub/file", O_RDONLY, BelowLinks::kRefused, true},
      {"../outside/f", O_RDONLY, BelowLinks::kStayingBelow, false},
      {"sub/../../outside/f", O_RDONLY, BelowLinks::kStayingBelow, false},
      {"", O_RDONLY, BelowLinks::kStayingBelow, false},
      {"link_out/f", O_RDONLY, BelowLinks::kRefused, false},
      {"link_out/f", O_RDONLY, BelowLinks::kStayingBelow, false},
      {"link_in/file", O_RDONLY, BelowLinks::kRefused, false},
      {"link_in/file", O_RDONLY, BelowLinks::kStayingBelow, true},
      {"file_link", O_RDONLY, BelowLinks::kRefused, false},
      {"file_link", O_RDONLY, BelowLinks::kStayingBelow, false},
      {"link_out/made", O_WRONLY | O_CREAT | O_EXCL, BelowLinks::kStayingBelow,
       false},
      {"file_link", O_WRONLY | O_CREAT | O_TRUNC, BelowLinks::kStayingBelow,
       false},
      {"sub/made", O_WRONLY | O_CREAT | O_EXCL, BelowLinks::kRefused, true},
      {"link_in/made_too", O_WRONLY | O_CREAT | O_EXCL,
       BelowLinks::kStayingBelow, true},
      // O_PATH with O_NOFOLLOW would open a link itself.
      {"file_link", O_PATH, BelowLinks::kRefused, false},
      {"link_in", O_PATH, BelowLinks::kRefused, false},
      {"link_in", O_PATH, BelowLinks::kStayingBelow, true},
      {"link_out", O_PATH, BelowLinks::kStayingBelow, false},
      {"sub/file", O_PATH, BelowLinks::kRefused, true},
  };
  for (const auto& c : kCases) {
    const ScopedFd opened =
        OpenBelow(folder_, c.relative, c.flags, 0644, c.links);
    EXPECT_EQ(opened.valid(), c.opens)
        << c.relative << (c.links == BelowLinks::kRefused ? " no links" : "");
  }
  // The two creations that succeeded are found under sub, made_too having come in through link_in.
  EXPECT_TRUE(fs::exists(data_ + "/sub/made"));
  EXPECT_TRUE(fs::exists(data_ + "/sub/made_too"));
  // Nothing written or made outside.
  EXPECT_FALSE(fs::exists(root_ + "/outside/made"));
  std::ifstream out(root_ + "/outside/f");
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(out), {}), "outside");
}

// Replacement is refused when the path crosses any link, link_in included, leaves through "..", or
// has a missing parent folder; file_link is still a link afterwards, not replaced by a regular
// file.
TEST_P(OpenBelowTest, FileReplacementStaysBelowTheFolder) {
  EXPECT_TRUE(ReplaceFileBelow(data_, "sub/new", "x"));
  EXPECT_TRUE(fs::exists(data_ + "/sub/new"));
  for (const char* relative : {"link_out/f", "link_out/new", "link_in/new",
                               "file_link", "../x", "missing/new"}) {
    EXPECT_FALSE(ReplaceFileBelow(data_, relative, "x")) << relative;
  }
  EXPECT_FALSE(fs::exists(root_ + "/outside/new"));
  EXPECT_FALSE(fs::exists(root_ + "/x"));
  EXPECT_TRUE(fs::is_symlink(data_ + "/file_link"));
}

// A target that may not exist yet: what does exist on the way is reached
// without a link.
TEST_P(OpenBelowTest, PathsBelowAreRefusedWhenALinkIsOnTheWay) {
  const struct {
    const char* relative;
    const char* resolved;
  } kCases[] = {
      {"sub", "sub"},
      {"sub/new/deeper", "sub/new/deeper"},
      {"missing/a/../b", "missing/b"},
      {"sub\\file", "sub/file"},
      {"link_in", nullptr},
      {"link_in/new", nullptr},
      {"link_out/new/deeper", nullptr},
      {"file_link", nullptr},
      {"../x", nullptr},
      {"", nullptr},
  };
  // The result is data_ plus the relative path with ".." folded and backslashes turned into
  // slashes, as "missing/a/../b" gives "missing/b"; a path through any link, one that leaves, or
  // an empty one gives an empty result.
  for (const auto& c : kCases) {
    const auto path = ResolvePathBelow(data_, c.relative);
    if (c.resolved)
      EXPECT_EQ(path, data_ + "/" + c.resolved) << c.relative;
    else
      EXPECT_FALSE(path) << c.relative;
  }
}

// The names tell in a failure report which way the files were opened.
INSTANTIATE_TEST_SUITE_P(BothWays,
                         OpenBelowTest,
                         testing::Values(false, true),
                         [](const auto& info) {
                           return info.param ? "OpenatWalk" : "Openat2";
                         });

}  // namespace
}  // namespace platform
