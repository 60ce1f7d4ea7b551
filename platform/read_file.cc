#include "platform/read_file.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include "platform/scoped_fd.h"

namespace platform {
namespace {

std::optional<std::string> Read(const std::string& path,
                                size_t limit,
                                bool& tooLong,
                                struct stat& status,
                                int& error) {
  const ScopedFd file(
      open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK));
  if (!file.valid() || fstat(file.get(), &status) != 0) {
    error = errno;
    status.st_mode = 0;
    return std::nullopt;
  }
  if (!S_ISREG(status.st_mode))
    return std::nullopt;
  std::string text;
  char buffer[16384];
  while (true) {
    const ssize_t got = read(file.get(), buffer, sizeof buffer);
    if (got < 0 && errno == EINTR)
      continue;
    if (got < 0) {
      error = errno;
      return std::nullopt;
    }
    if (got == 0)
      return text;
    if (text.size() + static_cast<size_t>(got) > limit) {
      tooLong = true;
      return std::nullopt;
    }
    text.append(buffer, static_cast<size_t>(got));
  }
}

}  // namespace

std::optional<std::string> ReadFileUpTo(const std::string& path,
                                        size_t limit,
                                        bool* tooLong,
                                        struct stat* status) {
  bool longer = false;
  struct stat opened {};
  int error = 0;
  auto text = Read(path, limit, longer, opened, error);
  // Set again once the descriptor is closed, which may change it.
  if (error != 0)
    errno = error;
  if (tooLong)
    *tooLong = longer;
  if (status)
    *status = opened;
  return text;
}

}  // namespace platform
