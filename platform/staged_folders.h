#ifndef PLATFORM_STAGED_FOLDERS_H_
#define PLATFORM_STAGED_FOLDERS_H_

#include <functional>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace platform {

// Folders being rebuilt beside themselves: an install fills a copy and then
// swaps it in whole. A page may save a file into the folder meanwhile; the
// save is written there as usual and noted, and the install carries it into
// the copy right before the swap, so that it is not lost with the old folder.
class StagedFolders {
 public:
  // The one registry of the process: saves and installs must meet.
  static StagedFolders& Shared();

  // ReplaceFileBelow(folder, relative, bytes), noted when it lands below a
  // folder being staged.
  bool SaveFile(std::string_view folder,
                std::string_view relative,
                std::string_view bytes);

  // From now until Finish or Abandon, saves below `folder` (a full path,
  // no trailing "/") are noted.
  void Begin(const std::string& folder);

  // Calls `swap` with the paths (relative to `folder`) saved since Begin,
  // with saves held off until it returns, and ends the staging. `swap`
  // should be quick: the GUI thread may be waiting to save.
  bool Finish(
      const std::string& folder,
      const std::function<bool(const std::set<std::string>& saved)>& swap);

  // Ends the staging of `folder` without a swap.
  void Abandon(const std::string& folder);

 private:
  std::mutex mutex_;
  std::map<std::string, std::set<std::string>, std::less<>> staged_;
};

}  // namespace platform

#endif  // PLATFORM_STAGED_FOLDERS_H_
