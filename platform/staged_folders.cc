/*
 * Keeps, under one mutex, the folders being staged and, for each, the relative paths saved below
 * it since Begin. SaveFile writes through ReplaceFileBelow while holding the lock, so no save can
 * land between Finish taking the noted set and the swap it runs.
 */
#include "platform/staged_folders.h"

#include "platform/path_guard.h"

namespace platform {

StagedFolders& StagedFolders::Shared() {
  static auto* const folders = new StagedFolders;
  return *folders;
}

bool StagedFolders::SaveFile(std::string_view folder,
                             std::string_view relative,
                             std::string_view bytes) {
  const auto clean = CleanRelativePath(relative);
  if (!clean)
    return false;
  std::string path(folder);
  if (!path.ends_with('/'))
    path += '/';
  path += *clean;
  std::lock_guard lock(mutex_);
  if (!ReplaceFileBelow(folder, *clean, bytes))
    return false;
  // A save is noted in every staged folder that holds it: with "/d/a" staged, "/d/a/x/y" adds
  // "x/y", while "/d/ab/y" matches nothing because the byte after the folder must be '/'.
  for (auto& [staged, saved] : staged_) {
    if (path.size() > staged.size() && path.starts_with(staged) &&
        path[staged.size()] == '/') {
      saved.insert(path.substr(staged.size() + 1));
    }
  }
  return true;
}

void StagedFolders::Begin(const std::string& folder) {
  std::lock_guard lock(mutex_);
  staged_[folder].clear();
}

bool StagedFolders::Finish(
    const std::string& folder,
    const std::function<bool(const std::set<std::string>& saved)>& swap) {
  std::lock_guard lock(mutex_);
  const auto it = staged_.find(folder);
  const std::set<std::string> saved =
      it == staged_.end() ? std::set<std::string>() : std::move(it->second);
  if (it != staged_.end())
    staged_.erase(it);
  return swap(saved);
}

void StagedFolders::Abandon(const std::string& folder) {
  std::lock_guard lock(mutex_);
  staged_.erase(folder);
}

}  // namespace platform
