/*
 * Tests RemoveTree and RemoveTreeAt, which return 0 or an errno value: a tree is removed with
 * links deleted as entries and never followed, a missing entry counts as removed, names that are
 * not a single entry give EINVAL, and a tree too deep gives ELOOP after part has gone. The fixture
 * makes outside/kept/file, which must survive every test.
 */
#include "platform/remove_tree.h"

#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <string>

namespace platform {
namespace {

namespace fs = std::filesystem;

class RemoveTreeTest : public testing::Test {
 protected:
  void SetUp() override {
    std::string pattern = fs::temp_directory_path() / "remove.XXXXXX";
    ASSERT_NE(mkdtemp(pattern.data()), nullptr);
    root_ = pattern;
    fs::create_directories(root_ + "/outside/kept");
    std::ofstream(root_ + "/outside/kept/file") << "outside";
    fs::create_directories(root_ + "/data");
  }
  void TearDown() override { fs::remove_all(root_); }

  std::string root_;
};

// The links inside lead out to a folder and a file that must survive.
TEST_F(RemoveTreeTest, RemovesTheTreeAndNothingItsLinksLeadTo) {
  const std::string tree = root_ + "/data/FW_1_2";
  fs::create_directories(tree + "/a/b/c");
  std::ofstream(tree + "/a/b/c/deep") << "x";
  std::ofstream(tree + "/top") << "x";
  // A read-only file is removed all the same, since removing an entry depends on its folder's
  // permissions.
  fs::permissions(tree + "/top", fs::perms::owner_read);
  fs::create_directory_symlink(root_ + "/outside", tree + "/a/out");
  fs::create_symlink(root_ + "/outside/kept/file", tree + "/a/b/file_out");
  ASSERT_EQ(mkfifo((tree + "/pipe").c_str(), 0600), 0);

  const int data = open((root_ + "/data").c_str(), O_RDONLY | O_DIRECTORY);
  ASSERT_GE(data, 0);
  EXPECT_EQ(RemoveTreeAt(data, "FW_1_2"), 0);
  close(data);
  // symlink_status does not follow links, so a dangling link left behind would still count as
  // existing.
  EXPECT_FALSE(fs::exists(fs::symlink_status(tree)));
  EXPECT_TRUE(fs::exists(root_ + "/outside/kept/file"));
}

// A link given as the entry itself goes, and what it names stays.
TEST_F(RemoveTreeTest, ALinkNamedIsRemovedNotFollowed) {
  fs::create_directory_symlink(root_ + "/outside", root_ + "/data/FW_1_2");
  // Even with a trailing slash, which would lead path lookup into the folder the link names, the
  // link itself is removed and outside keeps its content.
  EXPECT_EQ(RemoveTree(root_ + "/data/FW_1_2/"), 0);
  EXPECT_FALSE(fs::exists(fs::symlink_status(root_ + "/data/FW_1_2")));
  EXPECT_TRUE(fs::exists(root_ + "/outside/kept/file"));
}

TEST_F(RemoveTreeTest, MissingIsRemovedAndBadNamesAreRefused) {
  // Both a missing entry and a missing parent folder return 0.
  EXPECT_EQ(RemoveTree(root_ + "/data/none"), 0);
  EXPECT_EQ(RemoveTree(root_ + "/none/none"), 0);
  const int data = open((root_ + "/data").c_str(), O_RDONLY | O_DIRECTORY);
  ASSERT_GE(data, 0);
  // Empty, ".", ".." and any name with a slash are refused with EINVAL, and data is left in place.
  for (const char* name : {"", ".", "..", "a/b"})
    EXPECT_EQ(RemoveTreeAt(data, name), EINVAL) << name;
  close(data);
  EXPECT_TRUE(fs::exists(root_ + "/data"));
}

// Deeper than any archive makes: refused part way, never a crash for want
// of descriptors, and the file at the top still goes.
TEST_F(RemoveTreeTest, AnOverlyDeepTreeIsRefusedPartWay) {
  std::string path = root_ + "/data/deep";
  fs::create_directories(path);
  std::ofstream(path + "/file") << "x";
  const int top = open(path.c_str(), O_RDONLY | O_DIRECTORY);
  ASSERT_GE(top, 0);
  // Builds 300 nested "d" folders with mkdirat and openat, keeping only one descriptor open at a
  // time so the test needs no more than two.
  int at = dup(top);
  for (int i = 0; i < 300; ++i) {
    ASSERT_EQ(mkdirat(at, "d", 0755), 0);
    const int next = openat(at, "d", O_RDONLY | O_DIRECTORY);
    close(at);
    at = next;
  }
  close(at);
  close(top);
  // ELOOP signals the depth refusal, yet the file at the top was already removed, so removal went
  // on part of the way.
  EXPECT_EQ(RemoveTree(path), ELOOP);
  EXPECT_FALSE(fs::exists(path + "/file"));
}

}  // namespace
}  // namespace platform
