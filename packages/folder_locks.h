#ifndef PACKAGES_FOLDER_LOCKS_H_
#define PACKAGES_FOLDER_LOCKS_H_

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <set>
#include <string>
#include <utility>

namespace packages {

// One install per folder at a time; a removal waits its turn too.
class FolderLocks {
 public:
  // False when `giveUp` turned true or the deadline passed first.
  bool Lock(const std::string& folder,
            const std::function<bool()>& giveUp,
            std::chrono::steady_clock::time_point deadline =
                std::chrono::steady_clock::time_point::max());
  void Unlock(const std::string& folder);

 private:
  std::mutex mutex_;
  std::condition_variable released_;
  std::set<std::string> busy_;
};

// Holds a folder taken from FolderLocks until the scope ends.
class FolderHold {
 public:
  FolderHold(FolderLocks& locks, std::string folder)
      : locks_(locks), folder_(std::move(folder)) {}
  ~FolderHold() { locks_.Unlock(folder_); }
  FolderHold(const FolderHold&) = delete;
  FolderHold& operator=(const FolderHold&) = delete;

 private:
  FolderLocks& locks_;
  const std::string folder_;
};

}  // namespace packages

#endif  // PACKAGES_FOLDER_LOCKS_H_
