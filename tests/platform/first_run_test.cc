/*
 * Tests the first-run setup: finding the installed interface folder from the executable path, and
 * copying its sample files into the user's data folder. Each test gets a fresh temporary root
 * holding both a share tree and a data tree, so the copy goes between real folders. Read snapshots
 * the data folder as a path-to-content map and compares it with the expected files, so any extra
 * or leftover file fails the test. The copy keeps existing files, reports the failing path and
 * errno, and leaves the start page out when it fails, so a later run can finish the job.
 */
#include "platform/first_run.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>

namespace platform {
namespace {

namespace fs = std::filesystem;

using Files = std::map<std::string, std::string>;

class FirstRunTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string pattern = (fs::temp_directory_path() / "firstrun.XXXXXX");
    ASSERT_NE(mkdtemp(pattern.data()), nullptr);
    root_ = pattern;
    // InstalledUiFolder looks for this folder relative to the executable's folder, so the
    // executables in these tests sit in root_/bin.
    source_ = root_ + "/share/varnozuvizuv/ui";
    // The trailing slash lets tests append file names directly, as in data_ + "img".
    data_ = root_ + "/data/VARNOZuvizuv/";
  }
  void TearDown() override { fs::remove_all(root_); }

  static void Write(const std::string& folder, const Files& files) {
    for (const auto& [name, text] : files) {
      const fs::path path = fs::path(folder) / name;
      fs::create_directories(path.parent_path());
      // Paths below `folder` are created first, so nested names such as "img/deep/x.txt" can be
      // written.
      std::ofstream(path) << text;
    }
  }
  // Every file below `folder`, by relative path.
  static Files Read(const std::string& folder) {
    Files files;
    for (const auto& entry : fs::recursive_directory_iterator(folder)) {
      // Folders are skipped; only files show up in the map.
      if (!entry.is_regular_file())
        continue;
      std::stringstream text;
      text << std::ifstream(entry.path()).rdbuf();
      // generic_string gives '/' separators, matching the keys in kSample.
      files[entry.path().lexically_relative(folder).generic_string()] =
          text.str();
    }
    return files;
  }

  std::string root_;
  std::string source_;
  std::string data_;
};

const Files kSample = {
    {"index_main.html", "<html>sample</html>"},
    {"sample.css", "body {}"},
    {"sample.js", "// js"},
    {"img/logo.svg", "<svg/>"},
    {"img/deep/x.txt", "x"},
};

TEST_F(FirstRunTest, FindsTheInterfaceBesideTheExecutable) {
  Write(source_, kSample);
  EXPECT_EQ(InstalledUiFolder(root_ + "/bin/VARNOZuvizuv"), source_);
  // A path through "bin/../bin" still resolves to the same share folder.
  EXPECT_EQ(InstalledUiFolder(root_ + "/bin/../bin/Foo"), source_);
  // Elsewhere, or without a start page, there is none.
  EXPECT_EQ(InstalledUiFolder(root_ + "/opt/bin/VARNOZuvizuv"), std::nullopt);
  // Without index_main.html the folder does not count as the interface.
  fs::remove(source_ + "/index_main.html");
  EXPECT_EQ(InstalledUiFolder(root_ + "/bin/VARNOZuvizuv"), std::nullopt);
}

TEST_F(FirstRunTest, CopiesIntoAnEmptyOrMissingDataFolder) {
  Write(source_, kSample);
  const CopyOutcome outcome = CopySampleUi(source_, data_);
  EXPECT_TRUE(outcome.ok) << outcome.Message(source_, data_);
  // The same files and nothing else: no temporary file is left.
  EXPECT_EQ(Read(data_), kSample);
  // The copied files must be writable by their owner.
  EXPECT_EQ(
      fs::status(data_ + "sample.js").permissions() & fs::perms::owner_write,
      fs::perms::owner_write);
}

TEST_F(FirstRunTest, NeverReplacesWhatIsThere) {
  Write(source_, kSample);
  const struct {
    const char* what;
    Files present;
  } cases[] = {
      {"own css", {{"sample.css", "mine"}}},
      {"own page in a subfolder", {{"img/logo.svg", "mine"}}},
      {"own start page", {{"index_main.html", "mine"}}},
      {"unrelated files", {{"DEVICE_DRIVER_FW_LIST.txt", "list"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Each case starts from an empty data folder, so files from earlier cases do not carry over.
    fs::remove_all(data_);
    Write(data_, c.present);
    EXPECT_TRUE(CopySampleUi(source_, data_).ok);
    Files expected = kSample;
    for (const auto& [name, text] : c.present)
      expected[name] = text;
    EXPECT_EQ(Read(data_), expected);
  }
}

TEST_F(FirstRunTest, AFailureLeavesNoStartPageAndTheNextRunCompletes) {
  Write(source_, kSample);
  // A file where the sample has a folder: "img" cannot be made.
  Write(data_, {{"img", "in the way"}});
  const CopyOutcome failed = CopySampleUi(source_, data_);
  EXPECT_FALSE(failed.ok);
  // Making the subfolder fails with ENOTDIR because a file named "img" is in the way. The outcome
  // names that path, and the message holds both folders and the system's text for the error.
  EXPECT_EQ(failed.path, data_ + "img");
  EXPECT_EQ(failed.error, ENOTDIR);
  const std::string message = failed.Message(source_, data_);
  EXPECT_NE(
      message.find("could not be copied from " + source_ + " into " + data_),
      std::string::npos)
      << message;
  EXPECT_NE(message.find("Not a directory"), std::string::npos) << message;
  // No start page is written after the failure.
  EXPECT_FALSE(fs::exists(data_ + "index_main.html"));

  // Once the obstacle is gone, the next start completes the copy.
  fs::remove(data_ + "img");
  EXPECT_TRUE(CopySampleUi(source_, data_).ok);
  EXPECT_EQ(Read(data_), kSample);
}

TEST_F(FirstRunTest, ADataFolderThatIsAFile) {
  Write(source_, kSample);
  Write(root_ + "/data", {{"VARNOZuvizuv", "a file"}});
  const CopyOutcome outcome = CopySampleUi(source_, data_);
  EXPECT_FALSE(outcome.ok);
  EXPECT_EQ(outcome.error, ENOTDIR);
  // The reported path is the data folder itself, with its trailing slash.
  EXPECT_EQ(outcome.path, data_);
}

TEST_F(FirstRunTest, DoesNotWriteThroughALinkOutOfTheDataFolder) {
  Write(source_, kSample);
  const std::string outside = root_ + "/outside";
  fs::create_directories(outside);
  fs::create_directories(data_);
  fs::create_directory_symlink(outside, data_ + "img");
  EXPECT_FALSE(CopySampleUi(source_, data_).ok);
  // The link leads out of the data folder; nothing is written there and the copy fails.
  EXPECT_TRUE(fs::is_empty(outside));
  EXPECT_FALSE(fs::exists(data_ + "index_main.html"));
}

TEST(NoStartPageTest, NamesTheExpectedPlaceEscaped) {
  const std::string page = NoStartPageHtml("/home/a&b/<x>/index_main.html");
  EXPECT_NE(page.find("<title>VARNOZuvizuv: no start page</title>"),
            std::string::npos);
  // '&', '<' and '>' in the path are escaped, and no raw "<x>" is left anywhere in the page.
  EXPECT_NE(page.find("/home/a&amp;b/&lt;x&gt;/index_main.html"),
            std::string::npos)
      << page;
  EXPECT_EQ(page.find("<x>"), std::string::npos);
}

}  // namespace
}  // namespace platform
