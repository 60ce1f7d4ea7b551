/*
 * Tests ReadFileUpTo: a regular file is read only when its size is within the limit, inclusive,
 * otherwise nullopt with tooLong set; a FIFO, a folder or a missing name give nullopt with tooLong
 * clear. When a stat is passed, it describes what was opened, even if the read was refused.
 */
#include "platform/read_file.h"

#include <stdlib.h>
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <string>

namespace platform {
namespace {

namespace fs = std::filesystem;

TEST(ReadFileTest, RegularFilesUpToTheLimitOnly) {
  std::string pattern = fs::temp_directory_path() / "read.XXXXXX";
  ASSERT_NE(mkdtemp(pattern.data()), nullptr);
  const std::string folder = pattern;
  std::ofstream(folder + "/ten") << "0123456789";
  ASSERT_EQ(mkfifo((folder + "/fifo").c_str(), 0600), 0);
  bool tooLong = true;
  // 10 bytes with a limit of 10 are read; with a limit of 9 the call gives nullopt and sets
  // tooLong.
  EXPECT_EQ(ReadFileUpTo(folder + "/ten", 10, &tooLong), "0123456789");
  EXPECT_FALSE(tooLong);
  EXPECT_EQ(ReadFileUpTo(folder + "/ten", 9, &tooLong), std::nullopt);
  EXPECT_TRUE(tooLong);
  // A size of 0 is not trusted: such files are read to their end.
  EXPECT_NE(ReadFileUpTo("/proc/self/stat", 1 << 16), std::nullopt);
  // Neither waits for a writer nor reads a folder or what is not there.
  for (const char* name : {"/fifo", "", "/missing"}) {
    EXPECT_EQ(ReadFileUpTo(folder + name, 100, &tooLong), std::nullopt) << name;
    EXPECT_FALSE(tooLong) << name;
  }
  fs::remove_all(folder);
}

TEST(ReadFileTest, StatusOfTheFileItOpenedRefusedOrNot) {
  std::string pattern = fs::temp_directory_path() / "read.XXXXXX";
  ASSERT_NE(mkdtemp(pattern.data()), nullptr);
  const std::string folder = pattern;
  std::ofstream(folder + "/ten") << "0123456789";
  ASSERT_EQ(mkfifo((folder + "/fifo").c_str(), 0600), 0);
  struct stat ten {};
  ASSERT_EQ(stat((folder + "/ten").c_str(), &ten), 0);
  const struct {
    const char* name;
    size_t limit;
    mode_t type;  // 0: nothing was opened.
    int error;    // errno when nothing was opened.
  } kCases[] = {
      {"/ten", 10, S_IFREG, 0},     {"/ten", 9, S_IFREG, 0},
      {"/fifo", 100, S_IFIFO, 0},   {"", 100, S_IFDIR, 0},
      {"/missing", 100, 0, ENOENT},
  };
  for (const auto& c : kCases) {
    struct stat status {};
    status.st_mode = S_IFREG | 0600;
    // status starts as a regular file, so a call that opens nothing must visibly clear it to type
    // 0. errno is copied at once, before the EXPECT macros can change it. The case with limit 9
    // still reports the inode and size 10 of the file it refused.
    ReadFileUpTo(folder + c.name, c.limit, nullptr, &status);
    const int error = errno;
    EXPECT_EQ(status.st_mode & S_IFMT, c.type) << c.name;
    if (c.error != 0) {
      EXPECT_EQ(error, c.error) << c.name;
    }
    if (c.type == S_IFREG) {
      EXPECT_EQ(status.st_ino, ten.st_ino) << c.name;
      EXPECT_EQ(status.st_size, 10) << c.name;
    }
  }
  fs::remove_all(folder);
}

}  // namespace
}  // namespace platform
