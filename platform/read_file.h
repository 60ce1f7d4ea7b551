#ifndef PLATFORM_READ_FILE_H_
#define PLATFORM_READ_FILE_H_

#include <sys/stat.h>

#include <cstddef>
#include <optional>
#include <string>

namespace platform {

// The whole of the regular file at `path`, when it holds at most `limit`
// bytes. Nothing when it cannot be opened or read, is not a regular file
// (a FIFO would block the reader, a device never end), or is longer;
// `tooLong`, when given, tells the last case apart. `status`, when given,
// gets fstat's answer for the very file opened, refused or not, so that a
// caller can tell why or judge what it read (its st_mode is 0 when nothing
// could be opened). When the file could not be opened or read, errno says
// why.
std::optional<std::string> ReadFileUpTo(const std::string& path,
                                        size_t limit,
                                        bool* tooLong = nullptr,
                                        struct stat* status = nullptr);

// The same for a file already open as `file` (read from where it stands).
std::optional<std::string> ReadOpenFileUpTo(int file,
                                            size_t limit,
                                            bool* tooLong = nullptr,
                                            struct stat* status = nullptr);

}  // namespace platform

#endif  // PLATFORM_READ_FILE_H_
