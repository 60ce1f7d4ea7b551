#include "platform/atomic_file.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <random>

#include "platform/scoped_fd.h"

namespace platform {
namespace {

// Moves `from` to `to` in `folder` unless `to` exists; 0 or an errno.
int RenameNoReplace(int folder,
                    const std::string& from,
                    const std::string& to) {
  if (renameat2(folder, from.c_str(), folder, to.c_str(), RENAME_NOREPLACE) ==
      0) {
    return 0;
  }
  if (errno != EINVAL && errno != ENOSYS && errno != ENOTSUP)
    return errno;
  // A file system without the flag: a hard link refuses to replace too.
  if (linkat(folder, from.c_str(), folder, to.c_str(), 0) != 0)
    return errno;
  unlinkat(folder, from.c_str(), 0);
  return 0;
}

}  // namespace

int PutFileWhole(int folder,
                 const std::string& name,
                 mode_t mode,
                 ExistingFile existing,
                 const std::function<int(int)>& fill) {
  // A name of our own that nobody else holds: O_EXCL refuses anything
  // already there, a link included.
  std::string fresh;
  ScopedFd file;
  std::random_device random;
  for (int attempt = 0; attempt < 16 && !file.valid(); ++attempt) {
    char suffix[17];
    std::snprintf(suffix, sizeof suffix, "%08x%08x", random(), random());
    fresh = std::string(".tmp-") + suffix;
    file.Reset(openat(folder, fresh.c_str(),
                      O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
                      mode));
    if (!file.valid() && errno != EEXIST)
      return errno;
  }
  if (!file.valid())
    return EEXIST;
  int error = fill(file.get());
  if (!error && fsync(file.get()) != 0)
    error = errno;
  if (!file.Close() && !error)
    error = errno;
  if (!error) {
    if (existing == ExistingFile::kKept)
      error = RenameNoReplace(folder, fresh, name);
    else if (renameat(folder, fresh.c_str(), folder, name.c_str()) != 0)
      error = errno;
  }
  if (error) {
    unlinkat(folder, fresh.c_str(), 0);
    return error;
  }
  // The rename itself lasts once the folder is on disk.
  fsync(folder);
  return 0;
}

}  // namespace platform
