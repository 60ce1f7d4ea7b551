#ifndef PLATFORM_ATOMIC_FILE_H_
#define PLATFORM_ATOMIC_FILE_H_

#include <sys/types.h>

#include <functional>
#include <string>
#include <string_view>

namespace platform {

// What becomes of a file already at the name.
enum class ExistingFile {
  kReplaced,
  // It stays, and the put fails with EEXIST.
  kKept,
};

// Gives `name` in the open folder `folder` the content `fill` writes to the
// descriptor it is given (0 or an errno), whole: the content goes to a new
// file of our own in the same folder, reaches the disk, and is then renamed
// to `name`. A crash leaves the old file or the new one, never a part; a
// hard link to a file elsewhere is replaced rather than written through.
// 0, or an errno with nothing left behind.
int PutFileWhole(int folder,
                 const std::string& name,
                 mode_t mode,
                 ExistingFile existing,
                 const std::function<int(int)>& fill);

}  // namespace platform

#endif  // PLATFORM_ATOMIC_FILE_H_
