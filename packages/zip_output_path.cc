#include "packages/zip_output_path.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <optional>
#include <string>

#include "platform/open_below.h"

namespace packages {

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
  std::string reached;         // below the base, '/'-separated
  while (!path.empty()) {
    const size_t end = path.find('/');
    const std::string element(path.substr(0, end));
    path.remove_prefix(end == std::string_view::npos ? path.size() : end + 1);
    if (element.empty() || element == ".")
      continue;
    if (element == "..")
      return ZipResult::kUnsafeName;

    // A failed mkdir (something already there) shows in the open.
    mkdirat(current.valid() ? current.get() : baseFolder.get(), element.c_str(),
            0777);
    reached += (reached.empty() ? "" : "/") + element;
    platform::ScopedFd next =
        platform::OpenBelow(baseFolder.get(), reached, O_RDONLY | O_DIRECTORY,
                            0, platform::BelowLinks::kStayingBelow);
    if (!next.valid()) {
      // A link that leads out of the base, or through one.
      return errno == EXDEV || errno == ELOOP ? ZipResult::kUnsafeName
                                              : ZipResult::kOpenError;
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
