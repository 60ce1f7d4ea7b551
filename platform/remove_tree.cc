/*
 * Removes a file or a whole folder tree through descriptors, so names below the starting folder
 * are never resolved as full paths. RemoveTree splits a path into its parent folder and last name,
 * opens the parent and hands both to RemoveTreeAt, which checks the name and calls RemoveEntry.
 * RemoveEntry first unlinks the name as a file. On a folder answer it opens the folder without
 * following links, and RemoveContents empties it by calling RemoveEntry for each child one level
 * deeper. The folder itself is removed last, and every level keeps going after errors and reports
 * the first errno it met.
 */
#include "platform/remove_tree.h"

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <vector>

#include "platform/scoped_fd.h"

namespace platform {
namespace {

// Each level holds a descriptor; deeper trees than any archive or page
// makes are refused rather than run out of descriptors.
constexpr int kMaxDepth = 256;

// Declared ahead because RemoveContents and RemoveEntry call each other.
int RemoveEntry(int folder, const std::string& name, int depth);

// Removes what the open folder `dir` holds.
int RemoveContents(int dir, int depth) {
  // The listing works on a duplicate, because closedir closes the descriptor fdopendir took, while
  // `dir` stays with the caller's ScopedFd and still serves unlinkat below.
  const int copy = fcntl(dir, F_DUPFD_CLOEXEC, 0);
  if (copy < 0)
    return errno;
  DIR* listing = fdopendir(copy);
  if (!listing) {
    const int error = errno;
    close(copy);
    return error;
  }
  // Listed first: removing while reading may skip entries.
  std::vector<std::string> names;
  // Cleared so that errno still 0 after readdir returns null means the listing ended rather than
  // failed.
  errno = 0;
  while (const dirent* entry = readdir(listing)) {
    if (std::strcmp(entry->d_name, ".") != 0 &&
        std::strcmp(entry->d_name, "..") != 0) {
      names.emplace_back(entry->d_name);
    }
  }
  int first = errno;
  closedir(listing);
  for (const std::string& name : names) {
    const int error = RemoveEntry(dir, name, depth);
    if (!first)
      first = error;
  }
  return first;
}

int RemoveEntry(int folder, const std::string& name, int depth) {
  if (unlinkat(folder, name.c_str(), 0) == 0 || errno == ENOENT)
    return 0;
  // Linux answers EISDIR for a folder; POSIX allows EPERM.
  if (errno != EISDIR && errno != EPERM)
    return errno;
  if (depth >= kMaxDepth)
    return ELOOP;
  int first = 0;
  {
    const ScopedFd dir(openat(folder, name.c_str(),
                              O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!dir.valid())
      return errno == ENOENT ? 0 : errno;
    first = RemoveContents(dir.get(), depth + 1);
  }
  if (unlinkat(folder, name.c_str(), AT_REMOVEDIR) != 0 && errno != ENOENT &&
      !first) {
    first = errno;
  }
  return first;
}

}  // namespace

int RemoveTreeAt(int folder, const std::string& name) {
  if (name.empty() || name == "." || name == ".." ||
      name.find('/') != std::string::npos) {
    return EINVAL;
  }
  return RemoveEntry(folder, name, 0);
}

int RemoveTree(const std::string& path) {
  // Trailing slashes go first: "a/b/" gives parent "a/" and name "b", a bare "b" gives parent ".",
  // and an empty path or one of slashes only is EINVAL.
  const size_t slash = path.find_last_not_of('/');
  if (slash == std::string::npos)
    return EINVAL;
  const std::string trimmed = path.substr(0, slash + 1);
  const size_t cut = trimmed.rfind('/');
  const std::string parent =
      cut == std::string::npos ? "." : trimmed.substr(0, cut + 1);
  const ScopedFd folder(
      open(parent.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!folder.valid())
    return errno == ENOENT ? 0 : errno;
  return RemoveTreeAt(folder.get(), trimmed.substr(cut + 1));
}

}  // namespace platform
