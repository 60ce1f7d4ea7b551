#include "platform/read_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "platform/scoped_fd.h"

namespace platform {

std::optional<std::string> ReadFileUpTo(const std::string& path,
                                        size_t limit,
                                        bool* tooLong) {
  if (tooLong)
    *tooLong = false;
  const ScopedFd file(
      open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK));
  struct stat status;
  if (!file.valid() || fstat(file.get(), &status) != 0 ||
      !S_ISREG(status.st_mode)) {
    return std::nullopt;
  }
  std::string text;
  char buffer[16384];
  while (true) {
    const ssize_t got = read(file.get(), buffer, sizeof buffer);
    if (got < 0 && errno == EINTR)
      continue;
    if (got < 0)
      return std::nullopt;
    if (got == 0)
      return text;
    if (text.size() + static_cast<size_t>(got) > limit) {
      if (tooLong)
        *tooLong = true;
      return std::nullopt;
    }
    text.append(buffer, static_cast<size_t>(got));
  }
}

}  // namespace platform
