/*
 * Tests the message log: where its folder comes from in the environment, the private folder and
 * file it opens, each line echoed to stderr and written to the file behind a 20-byte date-and-time
 * prefix, the escaping of control bytes, rotation into a second file, a fresh start after removal,
 * refusal of anything but a plain file at its name, and whole lines under many writers. The log is
 * one state shared by all tests, so the fixture gives each test its own temporary root and closes
 * the log in TearDown. The helpers read a file back as bytes, split it into lines and strip a
 * checked prefix.
 */
#include "platform/message_log.h"

#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "platform/scoped_fd.h"
#include "tests/support/child_process.h"

namespace platform {
namespace {

namespace fs = std::filesystem;
using testing::internal::CaptureStderr;
using testing::internal::GetCapturedStderr;

// "2026-12-13 16:20:05 ": the same width for any date of four-digit years.
constexpr size_t kPrefixSize = 20;
// Matched against exactly the first kPrefixSize characters: four digits of year, then two each of
// month, day, hour, minute and second, ending in one space.
const std::regex kPrefix(R"(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d )");

// Reads raw bytes, so escapes written by the log come back unchanged; a file that cannot be opened
// yields an empty string, which is what the refusal test expects of a log that took no line.
std::string ReadAll(const std::string& path) {
  std::ifstream file(path, std::ios::binary);
  std::ostringstream text;
  text << file.rdbuf();
  return text.str();
}

// getline drops each newline and still returns a last line without one; it adds no empty line
// after a final newline, so the count equals the number of logged lines.
std::vector<std::string> LinesOf(const std::string& path) {
  std::vector<std::string> lines;
  std::istringstream text(ReadAll(path));
  for (std::string line; std::getline(text, line);)
    lines.push_back(line);
  return lines;
}

// The text of a logged line, after checking its date and time.
std::string TextOf(const std::string& line) {
  // EXPECT instead of ASSERT, so one bad line is reported and the rest are still checked; a line
  // shorter than the prefix is returned whole, so the caller's comparison fails and shows it.
  EXPECT_TRUE(line.size() >= kPrefixSize &&
              std::regex_match(line.substr(0, kPrefixSize), kPrefix))
      << line;
  return line.size() >= kPrefixSize ? line.substr(kPrefixSize) : line;
}

// Sets an environment variable for one scope, or removes it when the value is null, and on
// destruction puts back the earlier value or its absence. name_ keeps the caller's pointer, so the
// name must outlive the object; string literals do.
class ScopedVariable {
 public:
  ScopedVariable(const char* name, const char* value) : name_(name) {
    if (const char* old = getenv(name))
      old_ = old;
    if (value)
      setenv(name, value, 1);
    else
      unsetenv(name);
  }
  ~ScopedVariable() {
    if (old_)
      setenv(name_, old_->c_str(), 1);
    else
      unsetenv(name_);
  }

 private:
  const char* name_;
  std::optional<std::string> old_;
};

class MessageLogTest : public testing::Test {
 protected:
  // The log folder lies two levels below the fresh root, so OpenMessageLog itself has to make
  // state/ and platform_tests/; rotated_ is the name the full file gets at a rotation.
  void SetUp() override {
    std::string pattern = fs::temp_directory_path() / "message-log.XXXXXX";
    ASSERT_NE(mkdtemp(pattern.data()), nullptr);
    root_ = pattern;
    folder_ = root_ + "/state/platform_tests/";
    log_ = folder_ + "messages.log";
    rotated_ = log_ + ".1";
  }
  // A failed open closes the log, so that no other test writes into it.
  void TearDown() override {
    OpenMessageLog("");
    fs::remove_all(root_);
  }

  std::string root_;
  std::string folder_;
  std::string log_;
  std::string rotated_;
};

// XDG_STATE_HOME is used only when it is an absolute path, and a trailing slash on it is not
// doubled; otherwise HOME plus .local/state is used, as in the fifth case, where "relative/state"
// gives way to "/home/u/.local/state/platform_tests/". XDG_DATA_HOME never takes part, and with no
// absolute HOME left the result is nullopt.
TEST(MessageLogFolderTest, StateFolderOfTheEnvironment) {
  struct Case {
    const char* state;
    const char* data;
    const char* home;
    std::optional<std::string> expected;
  };
  const Case cases[] = {
      {"/x/state", "/x/data", "/home/u", "/x/state/platform_tests/"},
      {"/x/state/", nullptr, nullptr, "/x/state/platform_tests/"},
      // The data folder's variable never names the state folder.
      {nullptr, "/x/data", "/home/u", "/home/u/.local/state/platform_tests/"},
      {"", "/x/data", "/home/u/", "/home/u/.local/state/platform_tests/"},
      {"relative/state", nullptr, "/home/u",
       "/home/u/.local/state/platform_tests/"},
      {nullptr, "/x/data", nullptr, std::nullopt},
      {"relative", nullptr, "relative", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.state ? c.state : "(unset)") + " / " +
                 (c.home ? c.home : "(unset)"));
    // All three variables are set or unset on every case, so no value carries over from the
    // process or from an earlier case; the guards restore them in reverse order at the end of each
    // pass.
    ScopedVariable state("XDG_STATE_HOME", c.state);
    ScopedVariable data("XDG_DATA_HOME", c.data);
    ScopedVariable home("HOME", c.home);
    EXPECT_EQ(MessageLogFolder(), c.expected);
  }
}

// Masking with 07777 keeps the permission bits together with setuid, setgid and sticky, so any of
// those being set would fail the check too. The stderr copy carries no prefix, while the file line
// does.
TEST_F(MessageLogTest, OpensAPrivateFileInAPrivateFolder) {
  EXPECT_EQ(MessageLogPath(), "");
  ASSERT_TRUE(OpenMessageLog(folder_));
  EXPECT_EQ(MessageLogPath(), log_);
  struct stat info {};
  ASSERT_EQ(stat(folder_.c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 07777, 0700u);
  ASSERT_EQ(stat(log_.c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 07777, 0600u);

  CaptureStderr();
  LogMessage("%s: %d bytes", "list", 42);
  EXPECT_EQ(GetCapturedStderr(), "list: 42 bytes\n");
  const auto lines = LinesOf(log_);
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(TextOf(lines[0]), "list: 42 bytes");
}

// What the start page shows: the path, and the last lines as JSON strings.
TEST_F(MessageLogTest, ThePageGetsThePathAndTheLastLinesAsJson) {
  // With no log open the path is empty and the array is empty. With three lines logged and a count
  // of 2, only the last two appear; each element is the whole line with its prefix, which is why
  // the text follows a space and the inner quotes come out as \".
  EXPECT_EQ(MessageLogJson(5), "{\"path\":\"\",\"lines\":[]}");
  ASSERT_TRUE(OpenMessageLog(folder_));
  CaptureStderr();
  LogMessage("first");
  LogMessage("a \"quoted\" name");
  LogMessage("third");
  GetCapturedStderr();
  const std::string json = MessageLogJson(2);
  EXPECT_TRUE(json.starts_with("{\"path\":\"" + log_ + "\",\"lines\":[\""))
      << json;
  EXPECT_EQ(json.find("first"), std::string::npos) << json;
  EXPECT_NE(json.find(" a \\\"quoted\\\" name\",\""), std::string::npos)
      << json;
  EXPECT_TRUE(json.ends_with(" third\"]}")) << json;
}

TEST_F(MessageLogTest, ControlCharactersAreEscapedInBothOutputs) {
  struct Case {
    std::string text;
    std::string written;
  };
  // Every control byte except tab, and DEL, is written as \x and two lowercase hex digits, the
  // same on stderr and in the file; an embedded newline therefore cannot start a second line that
  // looks dated. Bytes of 0x80 and above pass unchanged.
  const Case cases[] = {
      {"plain, with\ttab", "plain, with\ttab"},
      {"forged\n2026-12-13 16:20:05 line",
       "forged\\x0a2026-12-13 16:20:05 line"},
      {"cr\rlf", "cr\\x0dlf"},
      {"\x1b[31mred", "\\x1b[31mred"},
      {"del\x7f", "del\\x7f"},
      {"\x01\x1f", "\\x01\\x1f"},
      {"Ger\xc3\xa4t \xe2\x82\xac", "Ger\xc3\xa4t \xe2\x82\xac"},
  };
  ASSERT_TRUE(OpenMessageLog(folder_));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.written);
    CaptureStderr();
    LogMessage("%s", c.text.c_str());
    EXPECT_EQ(GetCapturedStderr(), c.written + "\n");
    // Reads the newest line back through the log itself, prefix included, so TextOf checks its
    // date as well.
    const auto lines = LastLoggedLines(1);
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(TextOf(lines[0]), c.written);
  }
  // One file line per case: no escaped byte split a line or merged two.
  EXPECT_EQ(LinesOf(log_).size(), std::size(cases));
}

TEST_F(MessageLogTest, RotatesAtTheLimitKeepingTwoFilesAndTheNewestLines) {
  // With the 20 bytes of date and time and the newline, each line takes
  // 1000 bytes: 1000 of them fill a file exactly.
  const auto message = [](int n) {
    // "%06d" keeps every number at six digits up to 999999, so each message is 6 + 973 = 979 bytes
    // long.
    char number[16];
    std::snprintf(number, sizeof number, "%06d", n);
    return number + std::string(973, 'x');
  };
  ASSERT_TRUE(OpenMessageLog(folder_));
  CaptureStderr();
  for (int n = 0; n < 1000; ++n)
    LogMessage("%s", message(n).c_str());
  // 1000 lines of 1000 bytes give exactly 1000000 bytes and still no rotation; the next line moves
  // the full file to .1 and starts the log again, which then holds only that one 1000-byte line.
  EXPECT_EQ(fs::file_size(log_), 1000000u);
  EXPECT_FALSE(fs::exists(rotated_));
  LogMessage("%s", message(1000).c_str());
  GetCapturedStderr();
  EXPECT_EQ(fs::file_size(rotated_), 1000000u);
  EXPECT_EQ(fs::file_size(log_), 1000u);

  // Read back across both files; each file is read from its last 64 KiB
  // only, whose first line is cut (line 934 starts before that).
  struct Case {
    size_t count;
    int first;
    int last;
  };
  const Case cases[] = {
      {1, 1000, 1000}, {2, 999, 1000}, {3, 998, 1000}, {100000, 935, 1000}};
  // A count of 0 gives no lines, even with both files present.
  EXPECT_TRUE(LastLoggedLines(0).empty());
  for (const Case& c : cases) {
    SCOPED_TRACE(c.count);
    const auto lines = LastLoggedLines(c.count);
    ASSERT_EQ(lines.size(), static_cast<size_t>(c.last - c.first + 1));
    for (size_t i = 0; i < lines.size(); ++i)
      EXPECT_EQ(TextOf(lines[i]), message(c.first + static_cast<int>(i)));
  }

  // A second rotation replaces the older file: two files at most.
  CaptureStderr();
  for (int n = 1001; n < 2001; ++n)
    LogMessage("%s", message(n).c_str());
  GetCapturedStderr();
  std::set<std::string> names;
  for (const auto& entry : fs::directory_iterator(folder_))
    names.insert(entry.path().filename());
  EXPECT_EQ(names, (std::set<std::string>{"messages.log", "messages.log.1"}));
  const auto older = LinesOf(rotated_);
  ASSERT_EQ(older.size(), 1000u);
  EXPECT_EQ(TextOf(older.front()), message(1000));
  EXPECT_EQ(TextOf(older.back()), message(1999));
  const auto newest = LinesOf(log_);
  ASSERT_EQ(newest.size(), 1u);
  EXPECT_EQ(TextOf(newest[0]), message(2000));
}

// Once the open file is unlinked, the next line is written to a new file created at the name
// instead of the unlinked one, so only "after" can be read back.
TEST_F(MessageLogTest, ARemovedLogBeginsAgain) {
  ASSERT_TRUE(OpenMessageLog(folder_));
  CaptureStderr();
  LogMessage("before");
  ASSERT_EQ(unlink(log_.c_str()), 0);
  LogMessage("after");
  GetCapturedStderr();
  const auto lines = LinesOf(log_);
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(TextOf(lines[0]), "after");
}

// Each case puts at the log's name something other than a plain file the log made: a link to a
// file, a dangling link, a second hard link of another file, a folder and a FIFO. Every case must
// be refused without writing anything through it.
TEST_F(MessageLogTest, RefusesAnythingButAFileOfItsOwnAtTheName) {
  struct Case {
    const char* what;
    std::function<void(const std::string& name, const std::string& target)>
        make;
  };
  const Case cases[] = {
      {"a link to a file",
       [](const std::string& name, const std::string& target) {
         std::ofstream(target) << "kept\n";
         ASSERT_EQ(symlink(target.c_str(), name.c_str()), 0);
       }},
      {"a link to nothing",
       [](const std::string& name, const std::string& target) {
         ASSERT_EQ(symlink(target.c_str(), name.c_str()), 0);
       }},
      {"a second name of another file",
       [](const std::string& name, const std::string& target) {
         std::ofstream(target) << "kept\n";
         ASSERT_EQ(link(target.c_str(), name.c_str()), 0);
       }},
      {"a folder",
       [](const std::string& name, const std::string&) {
         ASSERT_EQ(mkdir(name.c_str(), 0700), 0);
       }},
      {"a FIFO with a reader",
       [](const std::string& name, const std::string&) {
         ASSERT_EQ(mkfifo(name.c_str(), 0600), 0);
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // The state tree and the target are removed before each case, so no case sees what an earlier
    // one left; create_directories returns true only because it had to make the folder again.
    fs::remove_all(root_ + "/state");
    fs::remove(root_ + "/target");
    ASSERT_TRUE(fs::create_directories(folder_));
    const std::string target = root_ + "/target";
    c.make(log_, target);
    // Read ends are held open, so that opening a FIFO for writing cannot
    // wait here.
    platform::ScopedFd reader(
        fs::is_fifo(log_) ? open(log_.c_str(), O_RDONLY | O_NONBLOCK) : -1);
    // A log that was open is closed by a refused one.
    ASSERT_TRUE(OpenMessageLog(root_ + "/other/"));
    // The refused open also ends the log opened at other/: the path is empty, the line reaches
    // only stderr, LastLoggedLines finds nothing and other/messages.log stays empty.
    EXPECT_FALSE(OpenMessageLog(folder_));
    EXPECT_EQ(MessageLogPath(), "");
    CaptureStderr();
    LogMessage("not in the log");
    EXPECT_EQ(GetCapturedStderr(), "not in the log\n");
    EXPECT_TRUE(LastLoggedLines(10).empty());
    EXPECT_TRUE(LinesOf(root_ + "/other/messages.log").empty());
    // A link's target must keep its old content, neither truncated nor written through the link.
    if (fs::exists(target)) {
      EXPECT_EQ(ReadAll(target), "kept\n");
    }
    // On this nonblocking read end, read returns 0 when no writer is present and -1 when no data
    // has arrived; only a positive result means a byte got through.
    if (reader.valid()) {
      char byte;
      EXPECT_LE(read(reader.get(), &byte, 1), 0) << "a line reached the FIFO";
    }
  }
}

// Opening a FIFO for writing waits for a reader unless told not to; the
// program would never start.
TEST_F(MessageLogTest, AFifoWithoutAReaderDoesNotHoldTheCaller) {
  // The FIFO has no reader, so the open is tried in a child: if it waited for a reader, only the
  // child would hang. The exit status 0 stands for a refused open and 1 for an accepted one; an
  // empty status after 20 s means the child is still stuck, so it is ended and the test fails.
  ASSERT_TRUE(fs::create_directories(folder_));
  ASSERT_EQ(mkfifo(log_.c_str(), 0600), 0);
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0)
    _exit(OpenMessageLog(folder_) ? 1 : 0);
  auto status = test_support::WaitForChild(child, std::chrono::seconds(20));
  if (!status) {
    test_support::EndChild(child);
    FAIL() << "opening the log waited for a reader";
  }
  EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << *status;
}

// Eight threads log 200 lines each, every one carrying an 80-'y' tail, so that a line cut or mixed
// with another fails the full-line regex in both the file and stderr.
TEST_F(MessageLogTest, LinesOfSeveralThreadsStayWhole) {
  constexpr int kThreads = 8;
  constexpr int kMessages = 200;
  ASSERT_TRUE(OpenMessageLog(folder_));
  // Shared with the threads, which are let go rather than waited for when
  // they overrun the deadline.
  struct Progress {
    std::mutex mutex;
    std::condition_variable changed;
    int ended = 0;
  };
  // Held by shared_ptr, so that threads detached after a timeout still reach valid state when this
  // function has returned.
  auto progress = std::make_shared<Progress>();
  CaptureStderr();
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([t, progress] {
      for (int n = 0; n < kMessages; ++n)
        LogMessage("thread %d message %03d %s", t, n,
                   std::string(80, 'y').c_str());
      std::lock_guard lock(progress->mutex);
      ++progress->ended;
      progress->changed.notify_all();
    });
  }
  bool ended;
  {
    std::unique_lock lock(progress->mutex);
    // wait_for with a predicate returns the predicate's last value, so false means the 60 s ran
    // out before all eight ended.
    ended = progress->changed.wait_for(lock, std::chrono::seconds(60), [&] {
      return progress->ended == kThreads;
    });
  }
  // Joining a thread that never ends would hang the test; detaching lets the std::thread objects
  // be destroyed without std::terminate.
  for (std::thread& thread : threads) {
    if (ended)
      thread.join();
    else
      thread.detach();
  }
  // The capture is ended before the ASSERT, which returns on failure and would otherwise leave
  // stderr captured.
  const std::string errors = GetCapturedStderr();
  ASSERT_TRUE(ended) << "the threads did not end within 60 s";

  const std::regex line(R"(thread (\d) message (\d{3}) y{80})");
  std::set<std::string> logged;
  for (const std::string& entry : LinesOf(log_)) {
    const std::string text = TextOf(entry);
    EXPECT_TRUE(std::regex_match(text, line)) << text;
    // insert reports false for a duplicate; with the size check below, 1600 distinct matching
    // lines mean every message was written once and whole.
    EXPECT_TRUE(logged.insert(text).second) << text;
  }
  EXPECT_EQ(logged.size(), static_cast<size_t>(kThreads * kMessages));
  std::istringstream printed(errors);
  size_t printedLines = 0;
  for (std::string text; std::getline(printed, text); ++printedLines)
    EXPECT_TRUE(std::regex_match(text, line)) << text;
  EXPECT_EQ(printedLines, static_cast<size_t>(kThreads * kMessages));
}

}  // namespace
}  // namespace platform
