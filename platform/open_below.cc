#include "platform/open_below.h"

#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <optional>
#include <string>

#include "platform/path_guard.h"

namespace platform {
namespace {

std::atomic<bool> forceWalk{false};

// Where an open file really is, links resolved.
std::optional<std::string> RealPathOf(int fd) {
  const std::string link = "/proc/self/fd/" + std::to_string(fd);
  std::string target(4096, '\0');
  const ssize_t length = readlink(link.c_str(), target.data(), target.size());
  if (length <= 0 || static_cast<size_t>(length) >= target.size())
    return std::nullopt;
  target.resize(static_cast<size_t>(length));
  return target;
}

bool IsBelow(const std::string& path, const std::string& folder) {
  if (folder == "/")
    return true;
  return path.size() > folder.size() &&
         path.compare(0, folder.size(), folder) == 0 &&
         path[folder.size()] == '/';
}

// openat2 as the C library would offer it (Debian 12's has no wrapper).
int OpenAt2(int folder, const char* path, const open_how& how) {
  return static_cast<int>(syscall(SYS_openat2, folder, path, &how, sizeof how));
}

// The open of one component; a link is followed only where allowed, and
// then only to somewhere below the folder, checked before anything is done
// to what it leads to.
ScopedFd OpenStep(int at,
                  const std::string& name,
                  int flags,
                  mode_t mode,
                  BelowLinks links,
                  const std::optional<std::string>& folderPath) {
  ScopedFd next(openat(at, name.c_str(), flags | O_NOFOLLOW, mode));
  struct stat status;
  // O_PATH with O_NOFOLLOW opens a link itself rather than refusing it.
  if (next.valid() && (flags & O_PATH) && fstat(next.get(), &status) == 0 &&
      S_ISLNK(status.st_mode)) {
    next.Reset();
    errno = ELOOP;
  }
  if (next.valid() || links == BelowLinks::kRefused)
    return next;
  // Under O_NOFOLLOW a link answers ELOOP, or ENOTDIR with O_DIRECTORY.
  const int error = errno;
  if (fstatat(at, name.c_str(), &status, AT_SYMLINK_NOFOLLOW) != 0 ||
      !S_ISLNK(status.st_mode)) {
    errno = error;
    return ScopedFd();
  }
  // Only a place, not opened for anything yet; nothing is created through
  // a link.
  const ScopedFd place(openat(at, name.c_str(), O_PATH | O_CLOEXEC));
  const auto target =
      place.valid() && folderPath ? RealPathOf(place.get()) : std::nullopt;
  if (!target || !IsBelow(*target, *folderPath)) {
    errno = EXDEV;
    return ScopedFd();
  }
  // The very file that was checked, whatever the link says by now.
  const std::string again = "/proc/self/fd/" + std::to_string(place.get());
  return ScopedFd(open(again.c_str(), flags & ~(O_CREAT | O_EXCL), mode));
}

ScopedFd WalkBelow(int folder,
                   const std::string& clean,
                   int flags,
                   mode_t mode,
                   BelowLinks links) {
  const std::optional<std::string> folderPath =
      links == BelowLinks::kStayingBelow ? RealPathOf(folder) : std::nullopt;
  ScopedFd current;  // none while still at `folder`
  size_t start = 0;
  while (true) {
    const size_t end = clean.find('/', start);
    const std::string name = clean.substr(start, end - start);
    const int at = current.valid() ? current.get() : folder;
    if (end == std::string::npos)
      return OpenStep(at, name, flags, mode, links, folderPath);
    ScopedFd next = OpenStep(at, name, O_RDONLY | O_DIRECTORY | O_CLOEXEC, 0,
                             links, folderPath);
    if (!next.valid())
      return next;
    current = std::move(next);
    start = end + 1;
  }
}

}  // namespace

ScopedFd OpenBelow(int folder,
                   std::string_view relative,
                   int flags,
                   mode_t mode,
                   BelowLinks links) {
  const auto clean = CleanRelativePath(relative);
  if (!clean) {
    errno = EINVAL;
    return ScopedFd();
  }
  flags |= O_CLOEXEC;
  if (!forceWalk.load()) {
    open_how how{};
    how.flags = static_cast<uint64_t>(flags);
    how.mode = (flags & (O_CREAT | O_TMPFILE)) ? mode : 0;
    how.resolve = RESOLVE_BENEATH | RESOLVE_NO_MAGICLINKS;
    if (links == BelowLinks::kRefused)
      how.resolve |= RESOLVE_NO_SYMLINKS;
    ScopedFd opened(OpenAt2(folder, clean->c_str(), how));
    // A sandbox's seccomp profile may answer EPERM for a call it does not
    // know.
    if (opened.valid() || (errno != ENOSYS && errno != EPERM))
      return opened;
  }
  return WalkBelow(folder, *clean, flags, mode, links);
}

void UseOpenWalkForTests(bool walk) {
  forceWalk.store(walk);
}

}  // namespace platform
