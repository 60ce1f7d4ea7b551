#include "packages/folder_locks.h"

namespace packages {

bool FolderLocks::Lock(const std::string& folder,
                       const std::function<bool()>& giveUp,
                       std::chrono::steady_clock::time_point deadline) {
  std::unique_lock lock(mutex_);
  while (busy_.contains(folder)) {
    // Asked again every slice: what it waits for may be told to end.
    if ((giveUp && giveUp()) || std::chrono::steady_clock::now() >= deadline)
      return false;
    released_.wait_for(lock, std::chrono::milliseconds(100));
  }
  busy_.insert(folder);
  return true;
}

void FolderLocks::Unlock(const std::string& folder) {
  {
    std::lock_guard lock(mutex_);
    busy_.erase(folder);
  }
  released_.notify_all();
}

}  // namespace packages
