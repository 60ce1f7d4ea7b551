#include "platform/message_log.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <mutex>
#include <string_view>

#include "platform/data_folder.h"
#include "platform/hex.h"
#include "platform/json_string.h"
#include "platform/scoped_fd.h"

namespace platform {
namespace {

constexpr char kLogName[] = "messages.log";
constexpr char kRotatedName[] = "messages.log.1";
// Each of the two files stays within this.
constexpr off_t kMaxLogBytes = 1000000;
constexpr off_t kTailBytes = 64 * 1024;

struct MessageLog {
  std::mutex mutex;
  std::string folder;  // Empty while no log is open.
  ScopedFd file;
};

MessageLog& State() {
  // Never destroyed: threads may still log while the process exits.
  static MessageLog* const log = new MessageLog;
  return *log;
}

std::string Formatted(const char* format, va_list arguments) {
  char small[512];
  va_list again;
  va_copy(again, arguments);
  const int length = std::vsnprintf(small, sizeof small, format, arguments);
  std::string text;
  if (length < 0) {
    text = format;
  } else if (static_cast<size_t>(length) < sizeof small) {
    text.assign(small, length);
  } else {
    text.resize(length + 1);
    std::vsnprintf(text.data(), text.size(), format, again);
    text.resize(length);
  }
  va_end(again);
  return text;
}

// A server's or device's text must not start a line of its own or steer a
// terminal.
std::string EscapedControls(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (const char c : text) {
    const auto byte = static_cast<unsigned char>(c);
    if ((byte < 0x20 && byte != '\t') || byte == 0x7F) {
      out += "\\x";
      out += HexEncode(std::string_view(&c, 1));
    } else {
      out += c;
    }
  }
  return out;
}

std::string LocalTimePrefix() {
  const std::time_t now = std::time(nullptr);
  std::tm local{};
  char text[32];
  if (!localtime_r(&now, &local) ||
      std::strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S ", &local) == 0) {
    return "0000-00-00 00:00:00 ";
  }
  return text;
}

// Missing levels are made private; whether it worked is judged at the end,
// as a level that exists may still refuse mkdir with another error.
bool MakeFolder(const std::string& folder) {
  for (size_t slash = folder.find('/', 1);;
       slash = folder.find('/', slash + 1)) {
    mkdir(folder.substr(0, slash).c_str(), 0700);
    if (slash == std::string::npos)
      break;
  }
  struct stat info {};
  return stat(folder.c_str(), &info) == 0 && S_ISDIR(info.st_mode);
}

// Refuses anything but a regular file of one name: a link there would send
// the lines elsewhere, and a FIFO would block the caller.
ScopedFd OpenLogFile(const std::string& path) {
  ScopedFd file(open(path.c_str(),
                     O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC | O_NOFOLLOW |
                         O_NONBLOCK | O_NOCTTY,
                     0600));
  struct stat info {};
  if (!file.valid() || fstat(file.get(), &info) != 0 ||
      !S_ISREG(info.st_mode) || info.st_nlink != 1) {
    return {};
  }
  return file;
}

void CloseLocked(MessageLog& log) {
  log.file.Reset();
  log.folder.clear();
}

// Goes on in a new file at the log's name; false when there is none.
bool ReopenLocked(MessageLog& log, struct stat& info) {
  ScopedFd file = OpenLogFile(log.folder + kLogName);
  if (!file.valid() || fstat(file.get(), &info) != 0) {
    CloseLocked(log);
    return false;
  }
  log.file = std::move(file);
  return true;
}

void AppendLocked(MessageLog& log, std::string_view line) {
  const std::string path = log.folder + kLogName;
  struct stat info {};
  struct stat named {};
  if (fstat(log.file.get(), &info) != 0)
    return;
  // Removed by the user, or rotated by another process of the same name.
  if ((lstat(path.c_str(), &named) != 0 || named.st_dev != info.st_dev ||
       named.st_ino != info.st_ino) &&
      !ReopenLocked(log, info)) {
    return;
  }
  if (info.st_size > 0 &&
      info.st_size + static_cast<off_t>(line.size()) > kMaxLogBytes &&
      (rename(path.c_str(), (log.folder + kRotatedName).c_str()) != 0 ||
       !ReopenLocked(log, info))) {
    return;
  }
  // One call, so that other processes' lines do not land inside it. A full
  // disk loses the line rather than the caller's time.
  [[maybe_unused]] const ssize_t written =
      write(log.file.get(), line.data(), line.size());
}

// The whole lines among the last kTailBytes of the file at `path`.
void AppendTailLines(const std::string& path, std::vector<std::string>& lines) {
  ScopedFd file(
      open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK));
  struct stat info {};
  if (!file.valid() || fstat(file.get(), &info) != 0 || !S_ISREG(info.st_mode))
    return;
  const off_t start = std::max<off_t>(0, info.st_size - kTailBytes);
  std::string tail(static_cast<size_t>(info.st_size - start), '\0');
  size_t got = 0;
  while (got < tail.size()) {
    const ssize_t read =
        pread(file.get(), tail.data() + got, tail.size() - got, start + got);
    if (read < 0 && errno == EINTR)
      continue;
    if (read <= 0)
      break;
    got += static_cast<size_t>(read);
  }
  std::string_view rest(tail.data(), got);
  if (start > 0) {
    // Cut at the window's start: maybe only the end of a line.
    const size_t newline = rest.find('\n');
    rest.remove_prefix(newline == std::string_view::npos ? rest.size()
                                                         : newline + 1);
  }
  while (!rest.empty()) {
    const size_t newline = rest.find('\n');
    lines.emplace_back(rest.substr(0, newline));
    rest.remove_prefix(newline == std::string_view::npos ? rest.size()
                                                         : newline + 1);
  }
}

}  // namespace

bool OpenMessageLog(const std::string& folder) {
  std::string base = folder;
  if (!base.empty() && base.back() != '/')
    base += '/';
  ScopedFd file;
  if (!base.empty() && base[0] == '/' && MakeFolder(base))
    file = OpenLogFile(base + kLogName);
  MessageLog& log = State();
  std::lock_guard lock(log.mutex);
  if (!file.valid()) {
    CloseLocked(log);
    return false;
  }
  log.folder = std::move(base);
  log.file = std::move(file);
  return true;
}

std::optional<std::string> MessageLogFolder() {
  const auto state =
      XdgFolderFrom(getenv("XDG_STATE_HOME"), getenv("HOME"), ".local/state");
  const std::string name = ExecutableBaseName();
  if (!state || name.empty())
    return std::nullopt;
  return ComposeDataFolder(*state, name);
}

void LogMessage(const char* format, ...) {
  const int savedErrno = errno;
  va_list arguments;
  va_start(arguments, format);
  const std::string line = EscapedControls(Formatted(format, arguments)) + "\n";
  va_end(arguments);
  // Not under the lock: a standard error nobody reads may block.
  std::fwrite(line.data(), 1, line.size(), stderr);
  std::fflush(stderr);
  MessageLog& log = State();
  {
    std::lock_guard lock(log.mutex);
    if (log.file.valid())
      AppendLocked(log, LocalTimePrefix() + line);
  }
  errno = savedErrno;
}

std::string MessageLogPath() {
  MessageLog& log = State();
  std::lock_guard lock(log.mutex);
  return log.file.valid() ? log.folder + kLogName : std::string();
}

std::vector<std::string> LastLoggedLines(size_t count) {
  std::vector<std::string> lines;
  MessageLog& log = State();
  {
    // Held so that no rotation comes between the two files.
    std::lock_guard lock(log.mutex);
    if (!log.file.valid() || count == 0)
      return lines;
    AppendTailLines(log.folder + kRotatedName, lines);
    AppendTailLines(log.folder + kLogName, lines);
  }
  if (lines.size() > count)
    lines.erase(lines.begin(), lines.end() - static_cast<ptrdiff_t>(count));
  return lines;
}

std::string MessageLogJson(size_t count) {
  std::string out = "{\"path\":";
  AppendJsonString(out, MessageLogPath());
  out += ",\"lines\":[";
  bool first = true;
  for (const std::string& line : LastLoggedLines(count)) {
    if (!first)
      out += ',';
    first = false;
    AppendJsonString(out, line);
  }
  out += "]}";
  return out;
}

}  // namespace platform
