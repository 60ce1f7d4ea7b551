#include "packages/device_driver_updater.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <system_error>
#include <utility>
#include <vector>

#include "packages/zip_archive_reader.h"
#include "platform/busy_count.h"
#include "platform/notifier.h"
#include "platform/path_guard.h"

namespace packages {
namespace {

constexpr char kOk[] = "ok";
constexpr char kFailed[] = "Failed";
constexpr char kArchiveName[] = "//html_dd.zip";
constexpr size_t kMaxPathLength = 1999;
constexpr char kStagingSuffix[] = ".staging";
constexpr char kOldSuffix[] = ".old";

bool StartsWithNoCase(std::string_view text, std::string_view prefix) {
  if (text.size() < prefix.size())
    return false;
  for (size_t i = 0; i < prefix.size(); ++i) {
    const char c = text[i];
    const char lower = c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c;
    if (lower != prefix[i])
      return false;
  }
  return true;
}

// Major and minor of "FW_<major>_<minor>": one to three digits, then one or
// two.
std::optional<std::pair<int, int>> ParsePackageText(std::string_view text) {
  if (!text.starts_with("FW_"))
    return std::nullopt;
  text.remove_prefix(3);
  const size_t underscore = text.find('_');
  if (underscore == std::string_view::npos)
    return std::nullopt;
  const auto number = [](std::string_view digits,
                         size_t most) -> std::optional<int> {
    if (digits.empty() || digits.size() > most)
      return std::nullopt;
    int value = 0;
    for (const char c : digits) {
      if (c < '0' || c > '9')
        return std::nullopt;
      value = value * 10 + (c - '0');
    }
    return value;
  };
  const auto major = number(text.substr(0, underscore), 3);
  const auto minor = number(text.substr(underscore + 1), 2);
  if (!major || !minor)
    return std::nullopt;
  return std::pair{*major, *minor};
}

// The downloader's options with the updater's cancel flag.
HttpDownloader::Options WithCancelFlag(
    HttpDownloader::Options options,
    const std::shared_ptr<std::atomic<bool>>& cancelled) {
  options.cancelled = cancelled;
  return options;
}

void RemoveTree(const std::string& path) {
  std::error_code ignored;
  std::filesystem::remove_all(path, ignored);
}

bool IsFolder(const std::string& path) {
  struct stat info;
  return lstat(path.c_str(), &info) == 0 && S_ISDIR(info.st_mode);
}

bool Exchange(const std::string& staging, const std::string& folder);

// Puts the unpacked `staging` folder in the place of `folder` as one step
// and removes the old one. A crash leaves the old folder or the new one in
// place, and at most `staging` or the ".old" folder beside it.
bool SwapIntoPlace(const std::string& staging, const std::string& folder) {
  // The new files reach the disk before the swap makes them the package,
  // and the swap itself before the old files go: a power loss never finds
  // a package folder of empty files.
  const int files = open(staging.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (files < 0)
    return false;
  const bool synced = syncfs(files) == 0;
  close(files);
  if (!synced)
    return false;
  if (!Exchange(staging, folder))
    return false;
  const std::string parent = folder.substr(0, folder.rfind('/') + 1);
  const int dir = open(parent.empty() ? "." : parent.c_str(),
                       O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir >= 0) {
    fsync(dir);
    close(dir);
  }
  RemoveTree(staging);
  RemoveTree(folder + kOldSuffix);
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

// What an interrupted install of `folder` left: its staging folder goes;
// an old folder moved aside comes back when nothing took its place.
void RemoveLeftovers(const std::string& folder) {
  RemoveTree(folder + kStagingSuffix);
  const std::string old = folder + kOldSuffix;
  struct stat info;
  if (lstat(old.c_str(), &info) != 0)
    return;
  if (lstat(folder.c_str(), &info) != 0 && errno == ENOENT &&
      rename(old.c_str(), folder.c_str()) == 0) {
    return;
  }
  RemoveTree(old);
}

std::optional<std::string> ReadPublicKey(
    const std::optional<std::string>& file) {
  if (!file)
    return std::nullopt;
  std::ifstream in(*file, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  if (!in || text.str().empty()) {
    std::fprintf(stderr, "%s: cannot be read; no server list is used\n",
                 file->c_str());
    return std::string();
  }
  return text.str();
}

class FolderLock {
 public:
  template <typename Locks>
  FolderLock(Locks& locks, std::string folder)
      : unlock_([&locks, folder] { locks.Unlock(folder); }) {
    locks.Lock(folder);
  }
  ~FolderLock() { unlock_(); }
  FolderLock(const FolderLock&) = delete;
  FolderLock& operator=(const FolderLock&) = delete;

 private:
  std::function<void()> unlock_;
};

}  // namespace

void DeviceDriverUpdater::FolderLocks::Lock(const std::string& folder) {
  std::unique_lock lock(mutex_);
  released_.wait(lock, [&] { return !busy_.contains(folder); });
  busy_.insert(folder);
}

void DeviceDriverUpdater::FolderLocks::Unlock(const std::string& folder) {
  {
    std::lock_guard lock(mutex_);
    busy_.erase(folder);
  }
  released_.notify_all();
}

std::optional<std::string> DeviceDriverUpdater::NormalizeServerUrl(
    std::string_view url) {
  if (!(StartsWithNoCase(url, "https://") || StartsWithNoCase(url, "http://")))
    return std::nullopt;
  for (const char c : url) {
    if (static_cast<unsigned char>(c) <= 0x20 || c == 0x7F)
      return std::nullopt;
  }
  std::string base(url);
  if (!base.ends_with('/'))
    base += '/';
  if (base.size() > kMaxUrlLength / 2)
    return std::nullopt;
  return base;
}

std::string DeviceDriverUpdater::ChooseServer(const std::string& dataFolder) {
  const std::string marker = dataFolder + "/" + kServerMarkerName;
  return access(marker.c_str(), R_OK) == 0 ? kHalvornUpdateServer
                                           : kStandardUpdateServer;
}

DeviceDriverUpdater::DeviceDriverUpdater(Config config)
    : dataFolder_(config.dataFolder),
      updateServerBaseUrl_(config.serverUrl ? *config.serverUrl
                                            : ChooseServer(config.dataFolder)),
      cancelled_(std::make_shared<std::atomic<bool>>(false)),
      downloader_(WithCancelFlag(std::move(config.download), cancelled_)),
      publicKeyPem_(ReadPublicKey(config.updatePublicKeyFile)),
      list_(config.dataFolder) {}

DeviceDriverUpdater::~DeviceDriverUpdater() {
  {
    std::lock_guard lock(controlMutex_);
    closing_ = true;
    stopRun_ = true;
  }
  wake_.notify_all();
  // Only at the program's end, after the main loop: the run going on
  // finishes its package (or its entry, once transfers are cancelled).
  Stop(true);
}

void DeviceDriverUpdater::CancelTransfers() {
  cancelled_->store(true);
  stopRun_ = true;
}

bool DeviceDriverUpdater::StartDDUpdt(ProgressCallback progress,
                                      ResultCallback done,
                                      std::string_view text) {
  if (!done)
    return false;
  std::unique_lock lock(controlMutex_);
  if (closing_)
    return false;
  if (active_) {
    // The run going on stops after its package and answers first; this
    // request is taken up after it, on the update thread.
    stopRun_ = true;
    pendingStarts_.push_back(
        {std::move(progress), std::move(done), std::string(text), {}});
    return true;
  }
  if (!list_.ParseJsonList(text))
    return false;
  if (!HasThread() && !Start(0))
    return false;
  active_ = true;
  updating_ = true;
  stopRun_ = cancelled_->load();
  next_ = RunRequest{std::move(progress), std::move(done), {}, list_.Rows()};
  lock.unlock();
  wake_.notify_all();
  return true;
}

void DeviceDriverUpdater::StopDDUpdt(std::function<void()> stopped) {
  {
    std::lock_guard lock(controlMutex_);
    if (active_) {
      stopRun_ = true;
      if (stopped)
        stopWaiters_.push_back(std::move(stopped));
      return;
    }
  }
  if (stopped)
    stopped();
}

bool DeviceDriverUpdater::RunShouldStop() const {
  return stopRun_.load() || cancelled_->load();
}

void DeviceDriverUpdater::Run(std::any /*argument*/) {
  while (true) {
    RunRequest request;
    {
      std::unique_lock lock(controlMutex_);
      // Idle between runs; the destructor wakes it for the end.
      wake_.wait(lock, [this] { return next_.has_value() || closing_; });
      if (!next_)
        return;
      request = std::move(*next_);
      next_.reset();
    }
    ServeRuns(std::move(request));
  }
}

void DeviceDriverUpdater::ServeRuns(RunRequest request) {
  while (true) {
    UpdateResult result = UpdateResult::kFailed;
    try {
      result = RunOnce(request);
    } catch (...) {
      result = UpdateResult::kFailed;
    }
    // Nothing of the request outlives its answer.
    ResultCallback done = std::move(request.done);
    request = RunRequest();
    done(result);

    // The stops that came during the run answer after it, in order; then
    // the next start, if any, is parsed and run.
    std::optional<RunRequest> next;
    while (!next) {
      std::vector<std::function<void()>> stopped;
      std::optional<RunRequest> start;
      {
        std::lock_guard lock(controlMutex_);
        stopped.swap(stopWaiters_);
        if (pendingStarts_.empty()) {
          active_ = false;
          updating_ = false;
        } else {
          start = std::move(pendingStarts_.front());
          pendingStarts_.pop_front();
        }
      }
      for (auto& call : stopped)
        call();
      if (!start)
        return;
      if (!list_.ParseJsonList(start->text)) {
        start->done(UpdateResult::kRefused);
        continue;
      }
      start->rows = list_.Rows();
      std::lock_guard lock(controlMutex_);
      // A start or stop already queued behind this one stops it at once.
      stopRun_ = closing_ || !pendingStarts_.empty() || !stopWaiters_.empty();
      next = std::move(start);
    }
    request = std::move(*next);
  }
}

UpdateResult DeviceDriverUpdater::RunOnce(RunRequest& request) {
  std::vector<DeviceDriverEntry>& rows = request.rows;
  // The whole table goes into the file at once and after every change, so
  // the file always lists every package, whenever the run ends.
  if (!list_.WriteListFile(DeviceDriverList::ListFileText(rows)))
    return UpdateResult::kFailed;
  RemoveAllLeftovers();
  bool recorded = true;
  // Fetched once, and only when some row is to be installed.
  std::optional<std::optional<std::string>> serverList;
  for (size_t i = 0; i < rows.size(); ++i) {
    DeviceDriverEntry& row = rows[i];
    if (RunShouldStop() || i == 0 || row.upd_en == 0 ||
        row.fw_ver >= row.new_fw_ver) {
      continue;
    }
    if (!serverList)
      serverList = ServerListForDigests();
    const PackageDigest digest =
        *serverList ? FindPackageDigest(**serverList, row.name,
                                        FolderNameForVersion(row.new_fw_ver))
                    : PackageDigest();
    const bool installed = InstallPackage(updateServerBaseUrl_, dataFolder_,
                                          &row, request.progress, digest);
    // A failed update keeps the old files, so the list keeps their version.
    const int32_t version =
        installed ? row.new_fw_ver
        : row.fw_ver > 0 &&
                IsFolder(dataFolder_ + FolderNameForVersion(row.fw_ver))
            ? row.fw_ver
            : 0;
    if (version != row.fw_ver) {
      row.fw_ver = version;
      recorded =
          list_.WriteListFile(DeviceDriverList::ListFileText(rows)) && recorded;
    }
  }
  // A list file that missed a change is a failed run.
  return recorded ? UpdateResult::kOk : UpdateResult::kFailed;
}

void DeviceDriverUpdater::RemoveAllLeftovers() {
  std::vector<std::string> folders;
  if (DIR* dir = opendir(dataFolder_.c_str())) {
    while (const dirent* entry = readdir(dir)) {
      const std::string_view name = entry->d_name;
      for (const std::string_view suffix : {kStagingSuffix, kOldSuffix}) {
        if (name.starts_with("FW_") && name.ends_with(suffix)) {
          folders.push_back(dataFolder_ + std::string(name.substr(
                                              0, name.size() - suffix.size())));
        }
      }
    }
    closedir(dir);
  }
  for (const std::string& folder : folders) {
    FolderLock lock(folderLocks_, folder);
    RemoveLeftovers(folder);
  }
}

std::optional<std::string> DeviceDriverUpdater::ServerListForDigests() const {
  if (downloader_.Cancelled() || !downloader_.IsOnline())
    return std::nullopt;
  return DeviceDriverList::FetchServerList(updateServerBaseUrl_, downloader_,
                                           "packages install unchecked",
                                           publicKeyPem_);
}

std::string DeviceDriverUpdater::GetDDList() const {
  return list_.GetDDList(updateServerBaseUrl_, downloader_, publicKeyPem_);
}

std::string DeviceDriverUpdater::DownloadHTML_DD(
    const std::string& text,
    const ProgressCallback& progress) {
  platform::BusyScope busy;
  const auto version = ParsePackageText(text);
  if (!version)
    return kFailed;
  DeviceDriverEntry row;
  row.new_fw_ver = (version->first * 100 + version->second) * 100;
  const auto serverList = ServerListForDigests();
  const PackageDigest digest =
      serverList ? FindPackageDigest(*serverList, "",
                                     FolderNameForVersion(row.new_fw_ver))
                 : PackageDigest();
  return InstallPackage(updateServerBaseUrl_, dataFolder_, &row, progress,
                        digest)
             ? kOk
             : kFailed;
}

std::string DeviceDriverUpdater::DownUnzip(
    const std::string& url,
    const std::string& folder,
    const ProgressCallback& progress) {
  platform::BusyScope busy;
  // The folder must lie below the data folder, whoever asks.
  if (dataFolder_.empty() || !folder.starts_with(dataFolder_))
    return kFailed;
  const auto checked = platform::ResolvePathBelow(
      dataFolder_, std::string_view(folder).substr(dataFolder_.size()));
  if (!checked)
    return kFailed;
  return InstallPackage(url, *checked, nullptr, progress) ? kOk : kFailed;
}

bool DeviceDriverUpdater::InstallPackage(const std::string& urlBase,
                                         const std::string& folderBase,
                                         const DeviceDriverEntry* row,
                                         const ProgressCallback& progress,
                                         const PackageDigest& digest) {
  // The program is closing: nothing new is begun.
  if (downloader_.Cancelled())
    return false;
  std::string folder = folderBase;
  std::string url = urlBase;
  if (row) {
    ReportProgress(progress, "Creating folder..", 0);
    const std::string name = FolderNameForVersion(row->new_fw_ver);
    folder += name;
    url += name + kArchiveName;
  }
  const std::string staging = folder + kStagingSuffix;
  if (staging.size() + sizeof(kArchiveName) > kMaxPathLength ||
      url.size() > kMaxUrlLength) {
    return false;
  }
  if (digest.kind == PackageDigest::Kind::kMalformed) {
    std::fprintf(stderr, "%s: the list's SHA256 field is malformed\n",
                 DisplayNameForUrl(url).c_str());
    platform::ShowMessageBox("Download GUI failed", "Error");
    return false;
  }
  FolderLock lock(folderLocks_, folder);
  // DownUnzip's target may be the data folder or one the page fills piece
  // by piece: unpacked in place.
  if (!row)
    return FetchAndUnpack(url, folder, progress, digest, false);

  RemoveLeftovers(folder);
  if (mkdir(staging.c_str(), 0755) != 0) {
    platform::ShowMessageBox("Unable to create folder", "Error");
    return false;
  }
  if (FetchAndUnpack(url, staging, progress, digest, true) &&
      SwapIntoPlace(staging, folder)) {
    return true;
  }
  RemoveTree(staging);
  return false;
}

bool DeviceDriverUpdater::FetchAndUnpack(const std::string& url,
                                         const std::string& folder,
                                         const ProgressCallback& progress,
                                         const PackageDigest& digest,
                                         bool whole) {
  const std::string zipPath = folder + kArchiveName;
  const bool check = digest.kind != PackageDigest::Kind::kNone;
  std::string received;
  if (!downloader_.Download(url, zipPath, progress,
                            check ? &received : nullptr)) {
    if (!downloader_.Cancelled())
      platform::ShowMessageBox("Download GUI failed", "Error");
    unlink(zipPath.c_str());
    return false;
  }
  if (check && received != digest.hex) {
    std::fprintf(stderr, "%s: SHA-256 %s, the list says %s; not installed\n",
                 DisplayNameForUrl(url).c_str(), received.c_str(),
                 digest.hex.c_str());
    unlink(zipPath.c_str());
    platform::ShowMessageBox("Download GUI failed", "Error");
    return false;
  }
  const std::string text = "UNZIPPING " + DisplayNameForUrl(url) + " ..";
  ZipArchiveReader reader;
  ArchiveEntry count;
  if (reader.OpenArchive(zipPath, "") != ZipResult::kOk ||
      reader.SetBaseFolder(folder) != ZipResult::kOk ||
      reader.ReadEntryInfo(-1, &count) != ZipResult::kOk) {
    reader.CloseArchive();
    unlink(zipPath.c_str());
    return false;
  }
  const int64_t entries = count.index;
  // One step per whole percent, as downloads report: the per-step pause
  // would otherwise make a many-entry archive take minutes.
  int lastPercent = -1;
  bool ok = true;
  for (int64_t i = 0; i < entries && ok; ++i) {
    // At the program's end the package stops between entries and counts as
    // not installed.
    if (downloader_.Cancelled()) {
      ok = false;
      break;
    }
    const auto percent = static_cast<int>(100 - 100 * (entries - i) / entries);
    if (percent != lastPercent) {
      lastPercent = percent;
      ReportProgress(progress, text, percent);
    }
    ArchiveEntry entry;
    const auto index = static_cast<int32_t>(i);
    ZipResult result = reader.ReadEntryInfo(index, &entry);
    if (result == ZipResult::kOk)
      result = reader.ExtractEntry(index, entry.name);
    // A package must arrive whole: a bad entry or a full disk fails it.
    if (whole && result != ZipResult::kOk) {
      std::fprintf(stderr, "%s: entry %d: %.*s; not installed\n",
                   DisplayNameForUrl(url).c_str(), index,
                   static_cast<int>(ZipResultText(result).size()),
                   ZipResultText(result).data());
      ok = false;
    }
  }
  reader.CloseArchive();
  unlink(zipPath.c_str());
  return ok;
}

}  // namespace packages
