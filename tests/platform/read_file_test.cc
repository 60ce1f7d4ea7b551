#include "platform/read_file.h"

#include <stdlib.h>
#include <sys/stat.h>

#include <gtest/gtest.h>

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
  EXPECT_EQ(ReadFileUpTo(folder + "/ten", 10, &tooLong), "0123456789");
  EXPECT_FALSE(tooLong);
  EXPECT_EQ(ReadFileUpTo(folder + "/ten", 9, &tooLong), std::nullopt);
  EXPECT_TRUE(tooLong);
  // Neither waits for a writer nor reads a folder or what is not there.
  for (const char* name : {"/fifo", "", "/missing"}) {
    EXPECT_EQ(ReadFileUpTo(folder + name, 100, &tooLong), std::nullopt) << name;
    EXPECT_FALSE(tooLong) << name;
  }
  fs::remove_all(folder);
}

}  // namespace
}  // namespace platform
