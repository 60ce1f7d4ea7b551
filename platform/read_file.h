#ifndef PLATFORM_READ_FILE_H_
#define PLATFORM_READ_FILE_H_

#include <cstddef>
#include <optional>
#include <string>

namespace platform {

// The whole of the regular file at `path`, when it holds at most `limit`
// bytes. Nothing when it cannot be opened or read, is not a regular file
// (a FIFO would block the reader, a device never end), or is longer;
// `tooLong`, when given, tells the last case apart.
std::optional<std::string> ReadFileUpTo(const std::string& path,
                                        size_t limit,
                                        bool* tooLong = nullptr);

}  // namespace platform

#endif  // PLATFORM_READ_FILE_H_
