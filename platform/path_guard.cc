#include "platform/path_guard.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <vector>

namespace platform {
namespace {

bool IsSeparator(char c) {
  return c == '/' || c == '\\';
}

// The components of `relative` after "." and ".." are applied; nothing when
// the path is not acceptable (see CleanRelativePath).
std::optional<std::vector<std::string_view>> Components(
    std::string_view relative) {
  if (relative.empty() || IsSeparator(relative.front()) ||
      relative.find('\0') != std::string_view::npos) {
    return std::nullopt;
  }
  std::vector<std::string_view> parts;
  size_t start = 0;
  while (start <= relative.size()) {
    size_t end = start;
    while (end < relative.size() && !IsSeparator(relative[end]))
      ++end;
    const std::string_view part = relative.substr(start, end - start);
    if (part == "..") {
      if (parts.empty())
        return std::nullopt;
      parts.pop_back();
    } else if (!part.empty() && part != ".") {
      parts.push_back(part);
    }
    start = end + 1;
  }
  if (parts.empty())
    return std::nullopt;
  return parts;
}

std::string Join(const std::vector<std::string_view>& parts) {
  std::string path;
  for (const std::string_view part : parts) {
    if (!path.empty())
      path += '/';
    path += part;
  }
  return path;
}

class ScopedFd {
 public:
  explicit ScopedFd(int fd) : fd_(fd) {}
  ScopedFd(const ScopedFd&) = delete;
  ScopedFd& operator=(const ScopedFd&) = delete;
  ~ScopedFd() {
    if (fd_ >= 0)
      close(fd_);
  }
  int get() const { return fd_; }
  int release() {
    const int fd = fd_;
    fd_ = -1;
    return fd;
  }
  void reset(int fd) {
    if (fd_ >= 0)
      close(fd_);
    fd_ = fd;
  }

 private:
  int fd_;
};

}  // namespace

std::optional<std::string> CleanRelativePath(std::string_view relative) {
  const auto parts = Components(relative);
  if (!parts)
    return std::nullopt;
  return Join(*parts);
}

bool IsPlainName(std::string_view name) {
  if (name.empty() || name == "." || name == "..")
    return false;
  for (const char c : name) {
    if (c == '\0' || IsSeparator(c))
      return false;
  }
  return true;
}

std::optional<std::string> ResolvePathBelow(std::string_view folder,
                                            std::string_view relative) {
  const auto parts = Components(relative);
  if (folder.empty() || !parts)
    return std::nullopt;
  std::string path(folder);
  if (path.back() != '/')
    path += '/';
  const size_t base = path.size();
  bool checking = true;
  for (const std::string_view part : *parts) {
    if (path.size() > base)
      path += '/';
    path += part;
    if (!checking)
      continue;
    struct stat info;
    if (lstat(path.c_str(), &info) != 0) {
      // Nothing below a missing component exists to be a link.
      checking = false;
      continue;
    }
    if (S_ISLNK(info.st_mode))
      return std::nullopt;
  }
  return path;
}

int CreateFileBelow(std::string_view folder, std::string_view relative) {
  const auto parts = Components(relative);
  if (folder.empty() || !parts)
    return -1;
  const std::string root(folder);
  ScopedFd dir(open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (dir.get() < 0)
    return -1;
  for (size_t i = 0; i + 1 < parts->size(); ++i) {
    const std::string name((*parts)[i]);
    const int next = openat(dir.get(), name.c_str(),
                            O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (next < 0)
      return -1;
    dir.reset(next);
  }
  const std::string name(parts->back());
  // O_NONBLOCK keeps a FIFO planted under the name from blocking the caller.
  ScopedFd file(
      openat(dir.get(), name.c_str(),
             O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC,
             0666));
  if (file.get() < 0)
    return -1;
  struct stat info;
  if (fstat(file.get(), &info) != 0 || !S_ISREG(info.st_mode))
    return -1;
  const int flags = fcntl(file.get(), F_GETFL);
  if (flags < 0 || fcntl(file.get(), F_SETFL, flags & ~O_NONBLOCK) != 0)
    return -1;
  return file.release();
}

}  // namespace platform
