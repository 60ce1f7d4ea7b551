/*
 * Checks and applies paths that a page gives relative to one of our folders. Components is the
 * shared normalizer: CleanRelativePath joins its result, and ReplaceFileBelow splits it into
 * parent folders and a final name. ResolvePathBelow and ReplaceFileBelow use OpenBelow with links
 * refused, so any symbolic link on the way turns the path down. IsInsideFolder instead compares
 * fully resolved real paths.
 */
#include "platform/path_guard.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "platform/atomic_file.h"
#include "platform/open_below.h"
#include "platform/scoped_fd.h"
#include "platform/write_all.h"

namespace platform {
namespace {

bool IsSeparator(char c) {
  return c == '/' || c == '\\';
}

// The components of `relative` after "." and ".." are applied; nothing when
// the path is not acceptable (see CleanRelativePath).
std::optional<std::vector<std::string_view>> Components(
    std::string_view relative) {
  // A leading separator makes the path absolute. A NUL would cut the path short in the C calls
  // made with it later.
  if (relative.empty() || IsSeparator(relative.front()) ||
      relative.find('\0') != std::string_view::npos) {
    return std::nullopt;
  }
  std::vector<std::string_view> parts;
  size_t start = 0;
  // The `<=` lets the last component be read even without a trailing separator. For example,
  // "a\\b/../c" gives [a], [a,b], [a], [a,c] and so "a/c". "../x" fails at its first part, and
  // "a/.." fails because it leaves nothing, which names the folder itself.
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
  const auto clean = CleanRelativePath(relative);
  if (folder.empty() || !clean)
    return std::nullopt;
  std::string path(folder);
  // `folder` was checked to be non-empty above, so back() has a character to read.
  if (path.back() != '/')
    path += '/';
  const ScopedFd base(open(path.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  if (!base.valid())
    return errno == ENOENT ? std::optional(path + *clean) : std::nullopt;
  // The deepest part that exists must be reached without a link; nothing
  // below a missing part exists to be one.
  std::string_view existing = *clean;
  // Tries the whole path, then drops one trailing component after each ENOENT, until an existing
  // prefix opens without a link. With only "a" existing, "a/b/c" fails, "a/b" fails, and "a"
  // opens, so the path is accepted. Any other error, such as a link met on the way, refuses it.
  while (true) {
    if (OpenBelow(base.get(), existing, O_PATH, 0, BelowLinks::kRefused)
            .valid()) {
      break;
    }
    if (errno != ENOENT)
      return std::nullopt;
    const size_t slash = existing.rfind('/');
    if (slash == std::string_view::npos)
      break;
    existing = existing.substr(0, slash);
  }
  return path + *clean;
}

bool IsInsideFolder(std::string_view folder, std::string_view path) {
  const auto resolve = [](std::string_view text) -> std::optional<std::string> {
    const std::string copy(text);
    if (copy.empty() || copy.find('\0') != std::string::npos)
      return std::nullopt;
    char* resolved = realpath(copy.c_str(), nullptr);
    if (!resolved)
      return std::nullopt;
    std::string result(resolved);
    std::free(resolved);
    return result;
  };
  auto base = resolve(folder);
  const auto target = resolve(path);
  if (!base || !target)
    return false;
  // The added slash stops "/data/ab" from matching "/data/abc". The size test leaves out the
  // folder itself.
  if (base->back() != '/')
    *base += '/';
  return target->size() > base->size() && target->starts_with(*base);
}

bool ReplaceFileBelow(std::string_view folder,
                      std::string_view relative,
                      std::string_view bytes) {
  auto parts = Components(relative);
  if (folder.empty() || !parts)
    return false;
  const std::string root(folder);
  ScopedFd dir(open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (dir.get() < 0)
    return false;
  // The final name is set aside. The parent components are then opened in one OpenBelow call with
  // links refused, so no parent folder is created or followed through a link.
  const std::string name(parts->back());
  if (parts->size() > 1) {
    parts->pop_back();
    dir = OpenBelow(dir.get(), Join(*parts), O_RDONLY | O_DIRECTORY, 0,
                    BelowLinks::kRefused);
    if (!dir.valid())
      return false;
  }
  struct stat info;
  // Like lstat, this refuses a link, a FIFO or a folder at the final name, while a name that does
  // not exist yet is allowed.
  if (fstatat(dir.get(), name.c_str(), &info, AT_SYMLINK_NOFOLLOW) == 0) {
    if (!S_ISREG(info.st_mode))
      return false;
  } else if (errno != ENOENT) {
    return false;
  }

  // Success is taken as a zero result from PutFileWhole.
  return PutFileWhole(dir.get(), name, 0666, ExistingFile::kReplaced,
                      [bytes](int fd) { return WriteAll(fd, bytes); }) == 0;
}

}  // namespace platform
