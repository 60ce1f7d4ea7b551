#include "platform/read_file.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>

#include "platform/scoped_fd.h"

namespace platform {
namespace {

// What a refused read held may be a key: it does not stay in freed memory.
std::nullopt_t Wiped(std::string& text, char* buffer, size_t size) {
  explicit_bzero(text.data(), text.size());
  explicit_bzero(buffer, size);
  return std::nullopt;
}

std::optional<std::string> Read(int file,
                                size_t limit,
                                bool& tooLong,
                                struct stat& status,
                                int& error) {
  if (fstat(file, &status) != 0) {
    error = errno;
    status.st_mode = 0;
    return std::nullopt;
  }
  if (!S_ISREG(status.st_mode))
    return std::nullopt;
  // Known to be longer: not read at all.
  if (status.st_size > 0 && static_cast<uintmax_t>(status.st_size) > limit) {
    tooLong = true;
    return std::nullopt;
  }
  std::string text;
  // Room for all of it at once: a regrown string would leave copies behind.
  text.reserve(static_cast<size_t>(status.st_size));
  char buffer[16384];
  while (true) {
    const ssize_t got = read(file, buffer, sizeof buffer);
    if (got < 0 && errno == EINTR)
      continue;
    if (got < 0) {
      error = errno;
      return Wiped(text, buffer, sizeof buffer);
    }
    if (got == 0) {
      explicit_bzero(buffer, sizeof buffer);
      return text;
    }
    if (text.size() + static_cast<size_t>(got) > limit) {
      tooLong = true;
      return Wiped(text, buffer, sizeof buffer);
    }
    text.append(buffer, static_cast<size_t>(got));
  }
}

}  // namespace

std::optional<std::string> ReadOpenFileUpTo(int file,
                                            size_t limit,
                                            bool* tooLong,
                                            struct stat* status) {
  bool longer = false;
  struct stat opened {};
  int error = 0;
  auto text = Read(file, limit, longer, opened, error);
  if (error != 0)
    errno = error;
  if (tooLong)
    *tooLong = longer;
  if (status)
    *status = opened;
  return text;
}

std::optional<std::string> ReadFileUpTo(const std::string& path,
                                        size_t limit,
                                        bool* tooLong,
                                        struct stat* status) {
  ScopedFd file(
      open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK));
  if (!file.valid()) {
    // Nothing opened: st_mode 0.
    if (tooLong)
      *tooLong = false;
    if (status)
      *status = {};
    return std::nullopt;
  }
  auto text = ReadOpenFileUpTo(file.get(), limit, tooLong, status);
  // Set again once the descriptor is closed, which may change it.
  const int error = errno;
  file.Reset();
  errno = error;
  return text;
}

}  // namespace platform
