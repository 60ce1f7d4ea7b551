#include "packages/staged_install.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <set>
#include <system_error>
#include <utility>

#include "packages/zip_output_path.h"
#include "packages/zip_result.h"
#include "platform/open_below.h"
#include "platform/path_guard.h"
#include "platform/read_file.h"
#include "platform/remove_tree.h"
#include "platform/scoped_fd.h"
#include "platform/staged_folders.h"

namespace packages {
namespace {

constexpr char kStagingSuffix[] = ".staging";
constexpr char kOldSuffix[] = ".old";
// A page saves a query's worth; what stands there by now may be larger,
// but not without bound.
constexpr size_t kMaxSavedFile = size_t{64} << 20;

// The new files reach the disk before the swap makes them the package, and
// the swap itself before the old files go: a power loss never finds a
// package folder of empty files.
bool SyncFolder(const std::string& folder) {
  const platform::ScopedFd files(
      open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  return files.valid() && syncfs(files.get()) == 0;
}

// After Exchange: the swap made lasting, then the old folder removed.
void FinishSwap(const std::string& staging, const std::string& folder) {
  const std::string parent = folder.substr(0, folder.rfind('/') + 1);
  const platform::ScopedFd dir(open(parent.empty() ? "." : parent.c_str(),
                                    O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (dir.valid())
    fsync(dir.get());
  platform::RemoveTree(staging);
  platform::RemoveTree(folder + kOldSuffix);
}

// Copies the tree `from` into the existing folder `to` without following a
// link: links are copied as links, and what is neither a file, a folder nor
// a link is left out. The top-level entry `skip` is not copied. A missing
// `from` copies nothing.
bool CopyTree(const std::filesystem::path& from,
              const std::filesystem::path& to,
              std::string_view skip = {}) {
  namespace fs = std::filesystem;
  std::error_code error;
  fs::directory_iterator entries(from, error);
  if (error)
    return error == std::errc::no_such_file_or_directory;
  for (const fs::directory_entry& entry : entries) {
    const fs::path name = entry.path().filename();
    if (!skip.empty() && name == skip)
      continue;
    const fs::file_status status = entry.symlink_status(error);
    if (error)
      return false;
    const fs::path target = to / name;
    if (fs::is_symlink(status)) {
      fs::copy_symlink(entry.path(), target, error);
    } else if (fs::is_directory(status)) {
      fs::create_directory(target, error);
      if (!error && !CopyTree(entry.path(), target))
        return false;
    } else if (fs::is_regular_file(status)) {
      fs::copy_file(entry.path(), target, fs::copy_options::overwrite_existing,
                    error);
    }
    if (error)
      return false;
  }
  return true;
}

// Files a page saved into `folder` while it was staged, carried into
// `staging` over what the archive put there.
bool CarrySavedFiles(const std::string& folder,
                     const std::string& staging,
                     const std::set<std::string>& saved) {
  const platform::ScopedFd top(
      open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  for (const std::string& relative : saved) {
    const platform::ScopedFd file =
        top.valid()
            ? platform::OpenBelow(top.get(), relative, O_RDONLY | O_NONBLOCK, 0,
                                  platform::BelowLinks::kRefused)
            : platform::ScopedFd();
    if (!file.valid())
      continue;  // gone again meanwhile
    const auto bytes = platform::ReadOpenFileUpTo(file.get(), kMaxSavedFile);
    if (!bytes)
      return false;
    const size_t slash = relative.rfind('/');
    if (slash != std::string::npos) {
      platform::ScopedFd made;
      if (EnsureFolder(staging, relative.substr(0, slash), &made) !=
          ZipResult::kOk) {
        return false;
      }
    }
    if (!platform::ReplaceFileBelow(staging, relative, *bytes))
      return false;
  }
  return true;
}

// Puts `staging` in the place of `folder`; afterwards `staging` or the
// ".old" folder beside `folder` holds the old folder, if there was one.
bool Exchange(const std::string& staging, const std::string& folder) {
  if (renameat2(AT_FDCWD, staging.c_str(), AT_FDCWD, folder.c_str(),
                RENAME_EXCHANGE) == 0) {
    return true;
  }
  if (errno == ENOENT)
    return rename(staging.c_str(), folder.c_str()) == 0;
  if (errno != EINVAL && errno != ENOSYS)
    return false;
  // A file system without the exchange: the old folder steps aside first.
  const std::string old = folder + kOldSuffix;
  if (rename(folder.c_str(), old.c_str()) != 0)
    return false;
  if (rename(staging.c_str(), folder.c_str()) != 0) {
    rename(old.c_str(), folder.c_str());
    return false;
  }
  return true;
}

}  // namespace

StagedInstall::StagedInstall(std::string folder)
    : folder_(std::move(folder)), staging_(StagingFolder(folder_)) {}

std::string StagedInstall::StagingFolder(const std::string& folder) {
  return folder + kStagingSuffix;
}

bool StagedInstall::Create() {
  RemoveLeftovers(folder_);
  return mkdir(staging_.c_str(), 0755) == 0;
}

bool StagedInstall::CopyInstalled(std::string_view skip) {
  platform::StagedFolders::Shared().Begin(folder_);
  return CopyTree(folder_, staging_, skip);
}

bool StagedInstall::SwapIn(bool filled, const std::function<bool()>& keep) {
  auto& staged = platform::StagedFolders::Shared();
  bool swapped = filled && SyncFolder(staging_);
  if (swapped) {
    swapped = staged.Finish(folder_, [&](const std::set<std::string>& saved) {
      return keep() && CarrySavedFiles(folder_, staging_, saved) &&
             Exchange(staging_, folder_);
    });
  } else {
    staged.Abandon(folder_);
  }
  if (swapped) {
    FinishSwap(staging_, folder_);
    return true;
  }
  platform::RemoveTree(staging_);
  return false;
}

void RemoveLeftovers(const std::string& folder) {
  platform::RemoveTree(folder + kStagingSuffix);
  const std::string old = folder + kOldSuffix;
  struct stat info;
  if (lstat(old.c_str(), &info) != 0)
    return;
  if (lstat(folder.c_str(), &info) != 0 && errno == ENOENT &&
      rename(old.c_str(), folder.c_str()) == 0) {
    return;
  }
  platform::RemoveTree(old);
}

std::vector<std::string> FoldersWithLeftovers(const std::string& dataFolder) {
  std::vector<std::string> folders;
  if (DIR* dir = opendir(dataFolder.c_str())) {
    while (const dirent* entry = readdir(dir)) {
      const std::string_view name = entry->d_name;
      for (const std::string_view suffix : {kStagingSuffix, kOldSuffix}) {
        if (name.starts_with("FW_") && name.ends_with(suffix)) {
          folders.push_back(dataFolder + std::string(name.substr(
                                             0, name.size() - suffix.size())));
        }
      }
    }
    closedir(dir);
  }
  return folders;
}

}  // namespace packages
