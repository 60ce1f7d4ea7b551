#include "packages/zip_output_path.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <optional>

namespace packages {
namespace {

// Where an open folder really is, links resolved.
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
  if (path == folder || folder == "/")
    return true;
  return path.size() > folder.size() &&
         path.compare(0, folder.size(), folder) == 0 &&
         path[folder.size()] == '/';
}

}  // namespace

ZipResult EnsureFolder(const std::string& base,
                       std::string_view path,
                       platform::ScopedFd* folder) {
  // A failed mkdir shows as a failed open below.
  if (!base.empty())
    mkdir(base.c_str(), 0777);
  platform::ScopedFd baseFolder(open(base.empty() ? "." : base.c_str(),
                                     O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!baseFolder.valid())
    return ZipResult::kOpenError;

  platform::ScopedFd current;  // none while still at the base
  std::optional<std::string> baseRealPath;
  while (!path.empty()) {
    const size_t end = path.find('/');
    const std::string element(path.substr(0, end));
    path.remove_prefix(end == std::string_view::npos ? path.size() : end + 1);
    if (element.empty() || element == ".")
      continue;
    if (element == "..")
      return ZipResult::kUnsafeName;

    const int at = current.valid() ? current.get() : baseFolder.get();
    mkdirat(at, element.c_str(), 0777);
    platform::ScopedFd next(openat(
        at, element.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!next.valid()) {
      struct stat status;
      if (fstatat(at, element.c_str(), &status, AT_SYMLINK_NOFOLLOW) != 0 ||
          !S_ISLNK(status.st_mode)) {
        return ZipResult::kOpenError;
      }
      // A link: follow it only to a folder below the base.
      if (!baseRealPath) {
        baseRealPath = RealPathOf(baseFolder.get());
        if (!baseRealPath)
          return ZipResult::kUnsafeName;
      }
      next.Reset(
          openat(at, element.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
      if (!next.valid())
        return ZipResult::kUnsafeName;
      const std::optional<std::string> target = RealPathOf(next.get());
      if (!target || !IsBelow(*target, *baseRealPath))
        return ZipResult::kUnsafeName;
    }
    current = std::move(next);
  }
  *folder = current.valid() ? std::move(current) : std::move(baseFolder);
  return ZipResult::kOk;
}

ZipResult CreateOutputFile(int folder,
                           const std::string& fileName,
                           platform::ScopedFd* file) {
  constexpr int kFlags = O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC;
  file->Reset(openat(folder, fileName.c_str(), kFlags, 0666));
  if (!file->valid() && errno == EEXIST) {
    // A failure to remove (say, a folder of that name) shows in the create.
    unlinkat(folder, fileName.c_str(), 0);
    file->Reset(openat(folder, fileName.c_str(), kFlags, 0666));
  }
  return file->valid() ? ZipResult::kOk : ZipResult::kOpenError;
}

}  // namespace packages
