// The key file: its lines, its mode, its rereading, and that no key leaks
// into any text.

#include "nabto/device_keys.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <future>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace {

using namespace nabto;
using Kind = DeviceKeyLookup::Kind;

constexpr char kKeyId[] = "00112233445566778899aabbccddeeff";
constexpr char kKey[] = "a1b2c3d4e5f60718293a4b5c6d7e8f90";
constexpr char kOtherKey[] = "0f0e0d0c0b0a09080706050403020100";

// No text made from the file may hold a key or a key id, in either case.
void ExpectNoSecret(const std::string& text) {
  for (const char* secret : {kKeyId, kKey, kOtherKey, "A1B2C3D4E5F6",
                             "a1b2c3d4e5f6", "0f0e0d0c0b0a", "0011223344"}) {
    EXPECT_EQ(text.find(secret), std::string::npos) << text;
  }
}

TEST(DeviceKeysParse, Lines) {
  // clang-format off
  // One line of the file per line here.
  const std::string text = std::string() +
      "# devices and their keys\n" +
      "\n" +
      "psk.echo.test " + kKeyId + " " + kKey + "   # the echo device\n" +
      "\tother-1.nabto.example\t" + kKeyId + "\t" +
          "A1B2C3D4E5F60718293A4B5C6D7E8F90\r\n" +
      "Only_Two.Fields " + kKeyId + "\n" +
      "Upper.Case_1 " + kKeyId + " " + kKey + "\n" +
      "short.key " + kKeyId + " " + "a1b2c3\n" +
      "bad.key.id " + "0011223344556677889900aabbccddeeXX " + kKey + "\n" +
      "PSK.Echo.Test " + kKeyId + " " + kOtherKey + "\n" +
      "four.fields " + kKeyId + " " + kKey + " extra\n" +
      "last.line.without.newline " + kKeyId + " " + kKey + "\n" +
      "no/device " + kKeyId + " " + kKey;
  // clang-format on
  const DeviceKeyTable table = ParseDeviceKeys(text);
  // By the folded id: every spelling of a device finds the same line.
  using Ids = std::vector<std::string>;
  Ids keys;
  for (const auto& [id, key] : table.keys)
    keys.push_back(id);
  EXPECT_EQ(keys, (Ids{"last.line.without.newline", "other-1.nabto.example",
                       "upper.case_1"}));
  EXPECT_EQ(table.keys.at("other-1.nabto.example").key[0], 0xa1);
  EXPECT_EQ(table.keys.at("other-1.nabto.example").keyId[15], 0xff);
  // A malformed line fails the device it names, and a second line for a
  // device (in any case) fails it too.
  using Failed = std::vector<std::pair<std::string, size_t>>;
  const Failed failed = {
      {"bad.key.id", 8},  {"four.fields", 10}, {"only_two.fields", 5},
      {"psk.echo.test", 9}, {"short.key", 7}};
  EXPECT_EQ(Failed(table.failedDevices.begin(), table.failedDevices.end()),
            failed);
  const std::vector<std::string> errors = {
      "line 5: not three fields (device id, key id, key)",
      "line 7: the key is not 32 hex digits",
      "line 8: the key id is not 32 hex digits",
      "line 9: a second line for the same device",
      "line 10: not three fields (device id, key id, key)",
      "line 12: the device id is not 1 to 64 of a-z, A-Z, 0-9, \"-\", "
      "\".\" and \"_\"",
  };
  EXPECT_EQ(table.errors, errors);
  for (const std::string& error : table.errors)
    ExpectNoSecret(error);
}

class DeviceKeyStoreTest : public testing::Test {
 protected:
  void SetUp() override {
    char pattern[] = "/tmp/device_keys_test.XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    folder_ = pattern;
    path_ = folder_ + "/device_keys";
    store_.SetPath(path_);
  }
  void TearDown() override { std::filesystem::remove_all(folder_); }

  // Writes the file and gives it a modification time of its own, so that
  // a rewrite within the file system's time granularity is still seen.
  void Write(const std::string& text, mode_t mode) {
    {
      std::ofstream out(path_, std::ios::trunc);
      out << text;
    }
    ASSERT_EQ(chmod(path_.c_str(), mode), 0);
    const timespec times[2] = {{0, UTIME_OMIT}, {1700000000 + ++writes_, 0}};
    ASSERT_EQ(utimensat(AT_FDCWD, path_.c_str(), times, 0), 0);
  }

  std::string folder_;
  std::string path_;
  int writes_ = 0;
  std::vector<std::string> reports_;
  DeviceKeyStore store_{[this](const std::string& line) {
    reports_.push_back(line);
  }};
};

TEST_F(DeviceKeyStoreTest, NoFileMeansNoKeys) {
  EXPECT_EQ(store_.Lookup("psk.echo.test").kind, Kind::kNoKey);
  EXPECT_TRUE(reports_.empty());
}

TEST_F(DeviceKeyStoreTest, PrivateFileGivesKeys) {
  Write(std::string("psk.echo.test ") + kKeyId + " " + kKey + "\n", 0600);
  const DeviceKeyLookup lookup = store_.Lookup("psk.echo.test");
  ASSERT_EQ(lookup.kind, Kind::kKey);
  EXPECT_EQ(lookup.key.key[15], 0x90);
  EXPECT_EQ(store_.Lookup("another.device").kind, Kind::kNoKey);
  EXPECT_TRUE(reports_.empty());
}

// A file readable by group or others fails every device, with one report
// per reading, until it is made private (a chmod alone is enough).
TEST_F(DeviceKeyStoreTest, ReadableFileIsRefusedForEveryDevice) {
  for (const mode_t mode : {0644, 0640, 0604}) {
    reports_.clear();
    Write(std::string("psk.echo.test ") + kKeyId + " " + kKey + "\n", mode);
    for (const char* device : {"psk.echo.test", "device.without.key"}) {
      const DeviceKeyLookup lookup = store_.Lookup(device);
      EXPECT_EQ(lookup.kind, Kind::kFailed) << device;
      EXPECT_NE(lookup.reason.find("readable by group or others"),
                std::string::npos);
      ExpectNoSecret(lookup.reason);
    }
    ASSERT_EQ(reports_.size(), 1u);
    EXPECT_NE(reports_[0].find(path_), std::string::npos);
    ExpectNoSecret(reports_[0]);
  }
  ASSERT_EQ(chmod(path_.c_str(), 0600), 0);
  EXPECT_EQ(store_.Lookup("psk.echo.test").kind, Kind::kKey);
}

TEST_F(DeviceKeyStoreTest, ChangedFileIsReadAgain) {
  Write(std::string("psk.echo.test ") + kKeyId + " " + kKey + "\n", 0600);
  ASSERT_EQ(store_.Lookup("psk.echo.test").key.key[0], 0xa1);
  Write(std::string("psk.echo.test ") + kKeyId + " " + kOtherKey + "\n", 0600);
  ASSERT_EQ(store_.Lookup("psk.echo.test").kind, Kind::kKey);
  EXPECT_EQ(store_.Lookup("psk.echo.test").key.key[0], 0x0f);
  // Removed: back to no keys, which is said once, naming the file.
  ASSERT_TRUE(reports_.empty());
  ASSERT_EQ(unlink(path_.c_str()), 0);
  EXPECT_EQ(store_.Lookup("psk.echo.test").kind, Kind::kNoKey);
  EXPECT_EQ(store_.Lookup("psk.echo.test").kind, Kind::kNoKey);
  ASSERT_EQ(reports_.size(), 1u);
  EXPECT_EQ(reports_[0], "Device keys: " + path_ +
                             ": removed; the devices it had keys for are "
                             "asked without encryption from now on");
  // A file without keys goes without a word.
  reports_.clear();
  Write("# no keys yet\n", 0600);
  EXPECT_EQ(store_.Lookup("psk.echo.test").kind, Kind::kNoKey);
  ASSERT_EQ(unlink(path_.c_str()), 0);
  EXPECT_EQ(store_.Lookup("psk.echo.test").kind, Kind::kNoKey);
  EXPECT_TRUE(reports_.empty());
}

TEST_F(DeviceKeyStoreTest, MalformedLineFailsItsDeviceOnly) {
  Write(std::string("# keys\nPsk.Echo_1.test ") + kKeyId + " " + kKey +
            "0\nOther.Device " + kKeyId + " " + kOtherKey + "\n",
        0600);
  for (const char* spelling : {"psk.echo_1.test", "PSK.ECHO_1.TEST"})
    EXPECT_EQ(store_.Lookup(spelling).kind, Kind::kFailed) << spelling;
  const DeviceKeyLookup failed = store_.Lookup("psk.echo_1.test");
  EXPECT_EQ(failed.kind, Kind::kFailed);
  EXPECT_NE(failed.reason.find("line 2"), std::string::npos) << failed.reason;
  ExpectNoSecret(failed.reason);
  for (const char* spelling : {"other.device", "OTHER.device"})
    EXPECT_EQ(store_.Lookup(spelling).kind, Kind::kKey) << spelling;
  ASSERT_EQ(reports_.size(), 1u);
  EXPECT_NE(reports_[0].find("line 2: the key is not 32 hex digits"),
            std::string::npos)
      << reports_[0];
  ExpectNoSecret(reports_[0]);
}

TEST_F(DeviceKeyStoreTest, FolderInPlaceOfTheFileIsRefused) {
  ASSERT_EQ(mkdir(path_.c_str(), 0700), 0);
  EXPECT_EQ(store_.Lookup("psk.echo.test").kind, Kind::kFailed);
}

// Its own memory from address 0 opens as a private regular file and then
// fails to read.
TEST_F(DeviceKeyStoreTest, ReadErrorIsSaid) {
  store_.SetPath("/proc/self/mem");
  const DeviceKeyLookup lookup = store_.Lookup("psk.echo.test");
  EXPECT_EQ(lookup.kind, Kind::kFailed);
  EXPECT_EQ(lookup.reason, std::string("the key file /proc/self/mem cannot be "
                                       "read (") +
                               std::strerror(EIO) + ")");
  ASSERT_EQ(reports_.size(), 1u);
  EXPECT_NE(reports_[0].find("refused: " + lookup.reason), std::string::npos);
}

TEST_F(DeviceKeyStoreTest, RefusalsSayWhy) {
  const std::string line =
      std::string("psk.echo.test ") + kKeyId + " " + kKey + "\n#";
  const size_t limit = 1 << 20;
  enum class Make { kFile, kFolder, kFifo };
  const struct {
    const char* what;
    Make make;
    size_t size;
    mode_t mode;
    std::string reason;  // How the refusal begins; empty: the key is read.
  } kCases[] = {
      {"a file of the limit", Make::kFile, limit, 0600, ""},
      {"one byte more", Make::kFile, limit + 1, 0600, "is too large"},
      {"readable by group and too large", Make::kFile, limit + 1, 0640,
       "is readable by group or others"},
      {"a folder", Make::kFolder, 0, 0700, "is not a regular file"},
      {"a FIFO", Make::kFifo, 0, 0600, "is not a regular file"},
  };
  for (const auto& c : kCases) {
    std::filesystem::remove_all(path_);
    reports_.clear();
    if (c.make == Make::kFile) {
      Write(line + std::string(c.size - line.size(), 'x'), c.mode);
    } else if (c.make == Make::kFolder) {
      ASSERT_EQ(mkdir(path_.c_str(), c.mode), 0) << c.what;
    } else {
      ASSERT_EQ(mkfifo(path_.c_str(), c.mode), 0) << c.what;
    }
    // On a thread, so that a reader waiting for a FIFO's writer fails the
    // test instead of hanging it; opening the writing end frees it.
    auto lookup = std::async(std::launch::async,
                             [&] { return store_.Lookup("psk.echo.test"); });
    if (lookup.wait_for(std::chrono::seconds(10)) !=
        std::future_status::ready) {
      ADD_FAILURE() << c.what << ": the lookup waits";
      const int writer = open(path_.c_str(), O_WRONLY | O_NONBLOCK);
      if (writer >= 0)
        close(writer);
    }
    const DeviceKeyLookup result = lookup.get();
    if (c.reason.empty()) {
      EXPECT_EQ(result.kind, Kind::kKey) << c.what;
      EXPECT_TRUE(reports_.empty()) << c.what;
      continue;
    }
    EXPECT_EQ(result.kind, Kind::kFailed) << c.what;
    EXPECT_TRUE(
        result.reason.starts_with("the key file " + path_ + " " + c.reason))
        << c.what << ": " << result.reason;
    ASSERT_EQ(reports_.size(), 1u) << c.what;
    EXPECT_NE(reports_[0].find("refused: " + result.reason), std::string::npos)
        << c.what;
  }
}

}  // namespace
