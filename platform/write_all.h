#ifndef PLATFORM_WRITE_ALL_H_
#define PLATFORM_WRITE_ALL_H_

#include <string_view>

namespace platform {

// All of `bytes` written to `fd`, however many calls it takes: 0 or an
// errno (EIO when the file takes nothing more).
int WriteAll(int fd, std::string_view bytes);

}  // namespace platform

#endif  // PLATFORM_WRITE_ALL_H_
