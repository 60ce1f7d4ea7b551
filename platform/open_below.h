#ifndef PLATFORM_OPEN_BELOW_H_
#define PLATFORM_OPEN_BELOW_H_

#include <sys/types.h>

#include <string_view>

#include "platform/scoped_fd.h"

namespace platform {

// Whether symbolic links may be followed on the way below a folder.
enum class BelowLinks {
  // Any link on the way, the last component's included, refuses the open.
  kRefused,
  // Links are followed while they stay below the folder.
  kStayingBelow,
};

// The one way the program opens or creates what a page, a server or an
// archive names below a folder of ours: `relative` ("/" or "\\" between
// components, see CleanRelativePath) opened below the open folder `folder`
// as openat(2) would with `flags` and `mode`, never resolving to anything
// outside it. The kernel's openat2(2) does the resolving (RESOLVE_BENEATH,
// and RESOLVE_NO_SYMLINKS when links are refused; an absolute link is then
// refused even when it points below the folder); where the kernel or a
// sandbox refuses openat2 (ENOSYS, EPERM) a walk of openat(2) calls checks
// each component itself. Invalid (errno set) when refused or not there.
ScopedFd OpenBelow(int folder,
                   std::string_view relative,
                   int flags,
                   mode_t mode,
                   BelowLinks links);

// For tests of both ways: when set, the openat(2) walk is used even where
// openat2(2) works.
void UseOpenWalkForTests(bool walk);

}  // namespace platform

#endif  // PLATFORM_OPEN_BELOW_H_
