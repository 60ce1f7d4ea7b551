#ifndef PACKAGES_STAGED_INSTALL_H_
#define PACKAGES_STAGED_INSTALL_H_

#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace packages {

// Replaces a package folder whole: a staging folder beside it is filled
// with a copy of the installed files and the new ones, then swapped into
// place, so that any failure leaves the installed folder as it was.
class StagedInstall {
 public:
  explicit StagedInstall(std::string folder);

  // The staging folder of `folder`.
  static std::string StagingFolder(const std::string& folder);

  const std::string& staging() const { return staging_; }

  // Clears what an interrupted install left and makes the staging folder.
  bool Create();

  // Copies the installed files into the staging folder, all but the
  // top-level entry `skip`; saves from now on are carried over at the swap.
  bool CopyInstalled(std::string_view skip);

  // With `filled`, puts the staging folder in the place of the package
  // folder, unless `keep` says no at the last moment; else, or when that
  // fails, the staging folder goes. True when swapped.
  bool SwapIn(bool filled, const std::function<bool()>& keep);

 private:
  const std::string folder_;
  const std::string staging_;
};

// What an interrupted install of `folder` left: its staging folder goes;
// an old folder moved aside comes back when nothing took its place.
void RemoveLeftovers(const std::string& folder);

// The package folders in `dataFolder` that an interrupted install left a
// staging or old folder beside.
std::vector<std::string> FoldersWithLeftovers(const std::string& dataFolder);

}  // namespace packages

#endif  // PACKAGES_STAGED_INSTALL_H_
