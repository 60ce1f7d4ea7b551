#include "packages/device_driver_updater.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <functional>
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

// What a run needs of the request that started it; it answers that request
// and no other.
struct RunRequest {
  std::shared_ptr<bridge::PageFrame> frame;
  std::shared_ptr<bridge::QueryCallback> callback;
  std::vector<DeviceDriverEntry> rows;
};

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
      downloader_(std::move(config.download)),
      list_(config.dataFolder) {}

DeviceDriverUpdater::~DeviceDriverUpdater() {
  std::lock_guard lock(controlMutex_);
  StopRunAndWait();
}

void DeviceDriverUpdater::StopRunAndWait() {
  {
    std::lock_guard lock(answerMutex_);
    controllerWaiting_ = true;
  }
  Stop(true);
  std::shared_ptr<bridge::QueryCallback> callback;
  std::string answer;
  {
    std::lock_guard lock(answerMutex_);
    controllerWaiting_ = false;
    callback = std::move(pendingCallback_);
    answer = std::move(pendingAnswer_);
  }
  if (callback)
    callback->Success(answer);
}

bool DeviceDriverUpdater::StartDDUpdt(
    std::shared_ptr<bridge::PageFrame> frame,
    std::shared_ptr<bridge::QueryCallback> callback,
    std::string_view text) {
  if (!callback)
    return false;
  std::lock_guard lock(controlMutex_);
  // The run going on finishes its package and answers its own request.
  StopRunAndWait();
  updating_ = false;
  if (!list_.ParseJsonList(text))
    return false;
  updating_ = true;
  RunRequest request{std::move(frame), bridge::AnswerOnce(std::move(callback)),
                     list_.Rows()};
  if (!Start(std::move(request))) {
    updating_ = false;
    return false;
  }
  return true;
}

void DeviceDriverUpdater::StopDDUpdt() {
  std::lock_guard lock(controlMutex_);
  StopRunAndWait();
  updating_ = false;
}

void DeviceDriverUpdater::Run(std::any argument) {
  auto* request = std::any_cast<RunRequest>(&argument);
  if (!request)
    return;
  const std::shared_ptr<bridge::QueryCallback> callback = request->callback;
  std::string answer = kFailed;
  try {
    std::vector<DeviceDriverEntry>& rows = request->rows;
    // The whole table goes into the file at once and after every change,
    // so the file always lists every package, whenever the run ends.
    if (list_.WriteListFile(DeviceDriverList::ListFileText(rows))) {
      bool recorded = true;
      for (size_t i = 0; i < rows.size(); ++i) {
        DeviceDriverEntry& row = rows[i];
        if (!IsRunning() || !updating_ || i == 0 || row.upd_en == 0 ||
            row.fw_ver >= row.new_fw_ver) {
          continue;
        }
        const bool installed = InstallPackage(updateServerBaseUrl_, dataFolder_,
                                              &row, request->frame);
        const int32_t version = installed ? row.new_fw_ver : 0;
        if (version != row.fw_ver) {
          row.fw_ver = version;
          recorded =
              list_.WriteListFile(DeviceDriverList::ListFileText(rows)) &&
              recorded;
        }
      }
      // A list file that missed a change is a failed run.
      answer = recorded ? kOk : kFailed;
    }
  } catch (...) {
    answer = kFailed;
  }
  updating_ = false;
  Stop(false);
  // Nothing of the request outlives its answer.
  request->frame.reset();
  request->rows.clear();
  request->callback.reset();
  {
    std::lock_guard lock(answerMutex_);
    if (controllerWaiting_) {
      pendingCallback_ = callback;
      pendingAnswer_ = answer;
      return;
    }
  }
  callback->Success(answer);
}

std::string DeviceDriverUpdater::GetDDList() const {
  return list_.GetDDList(updateServerBaseUrl_, downloader_);
}

std::string DeviceDriverUpdater::DownloadHTML_DD(
    const std::string& text,
    const std::shared_ptr<bridge::PageFrame>& frame) {
  platform::BusyScope busy;
  const auto version = ParsePackageText(text);
  if (!version)
    return kFailed;
  DeviceDriverEntry row;
  row.new_fw_ver = (version->first * 100 + version->second) * 100;
  return InstallPackage(updateServerBaseUrl_, dataFolder_, &row, frame)
             ? kOk
             : kFailed;
}

std::string DeviceDriverUpdater::DownUnzip(
    const std::string& url,
    const std::string& folder,
    const std::shared_ptr<bridge::PageFrame>& frame) {
  platform::BusyScope busy;
  // The folder must lie below the data folder, whoever asks.
  if (dataFolder_.empty() || !folder.starts_with(dataFolder_))
    return kFailed;
  const auto checked = platform::ResolvePathBelow(
      dataFolder_, std::string_view(folder).substr(dataFolder_.size()));
  if (!checked)
    return kFailed;
  return InstallPackage(url, *checked, nullptr, frame) ? kOk : kFailed;
}

bool DeviceDriverUpdater::InstallPackage(
    const std::string& urlBase,
    const std::string& folderBase,
    const DeviceDriverEntry* row,
    const std::shared_ptr<bridge::PageFrame>& frame) {
  std::string folder = folderBase;
  std::string url = urlBase;
  if (row) {
    ReportProgress(frame, "Creating folder..", 0);
    const std::string name = FolderNameForVersion(row->new_fw_ver);
    folder += name;
    url += name + kArchiveName;
  }
  const std::string zipPath = folder + kArchiveName;
  if (zipPath.size() > kMaxPathLength || url.size() > kMaxUrlLength)
    return false;
  FolderLock lock(folderLocks_, folder);
  if (row && mkdir(folder.c_str(), 0755) != 0 && errno != EEXIST) {
    platform::ShowMessageBox("Unable to create folder", "Error");
    return false;
  }
  if (!downloader_.Download(url, zipPath, frame)) {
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
  for (int64_t i = 0; i < entries; ++i) {
    ReportProgress(frame, text,
                   static_cast<int>(100 - 100 * (entries - i) / entries));
    ArchiveEntry entry;
    const auto index = static_cast<int32_t>(i);
    if (reader.ReadEntryInfo(index, &entry) == ZipResult::kOk)
      reader.ExtractEntry(index, entry.name);
  }
  reader.CloseArchive();
  unlink(zipPath.c_str());
  return true;
}

}  // namespace packages
