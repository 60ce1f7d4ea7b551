#ifndef PACKAGES_DEVICE_DRIVER_UPDATER_H_
#define PACKAGES_DEVICE_DRIVER_UPDATER_H_

#include <any>
#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>

#include "bridge/page_frame.h"
#include "bridge/query_callback.h"
#include "packages/device_driver_list.h"
#include "packages/http_downloader.h"
#include "packages/worker_thread.h"

namespace packages {

// The built-in update servers; the marker file "useHalvorn" in the data
// folder picks the second.
inline constexpr char kStandardUpdateServer[] =
    "https://update.varnozuvizuv.example/mavel/";
inline constexpr char kHalvornUpdateServer[] =
    "https://halvorn.varnozuvizuv.example:9001/mavel/";
inline constexpr char kServerMarkerName[] = "useHalvorn";

// Installs and updates device GUI packages from the update server, with
// progress calls into the page. One per process.
class DeviceDriverUpdater : public WorkerThread {
 public:
  struct Config {
    // The data folder, ending with "/".
    std::string dataFolder;
    // Replaces the built-in server when set (see NormalizeServerUrl).
    std::optional<std::string> serverUrl;
    HttpDownloader::Options download;
  };

  // `url` as a base URL: http or https, ending with "/" (added when
  // missing); nothing when it is not one.
  static std::optional<std::string> NormalizeServerUrl(std::string_view url);

  // The built-in server that the marker file in `dataFolder` chooses.
  static std::string ChooseServer(const std::string& dataFolder);

  explicit DeviceDriverUpdater(Config config);
  // Waits for a running update, which answers its request.
  ~DeviceDriverUpdater() override;

  const std::string& updateServerBaseUrl() const {
    return updateServerBaseUrl_;
  }
  DeviceDriverList& list() { return list_; }
  const HttpDownloader& downloader() const { return downloader_; }

  // Stops a running update, then takes the page's list and starts a run
  // that answers `callback` when it ends. False when the list text is
  // refused; no run has started then.
  bool StartDDUpdt(std::shared_ptr<bridge::PageFrame> frame,
                   std::shared_ptr<bridge::QueryCallback> callback,
                   std::string_view text);

  // Stops a started update after the package being installed, and returns
  // once its run has ended.
  void StopDDUpdt();

  // True from StartDDUpdt until its run has ended.
  bool updating() const { return updating_.load(); }

  // The package list as JSON, from the update server or the list file.
  std::string GetDDList() const;

  // Installs the package folder named FW_<major>_<minor> from the update
  // server: "ok" or "Failed". The list file is not changed.
  std::string DownloadHTML_DD(const std::string& text,
                              const std::shared_ptr<bridge::PageFrame>& frame);

  // Downloads the archive at `url` into `folder` (below the data folder,
  // existing) and unpacks it there: "ok" or "Failed".
  std::string DownUnzip(const std::string& url,
                        const std::string& folder,
                        const std::shared_ptr<bridge::PageFrame>& frame);

  // Makes the package folder (with a row), downloads html_dd.zip into it,
  // unpacks it and deletes the archive. With a row the folder and URL are
  // those of its new_fw_ver below the bases; without one, the bases
  // themselves.
  bool InstallPackage(const std::string& urlBase,
                      const std::string& folderBase,
                      const DeviceDriverEntry* row,
                      const std::shared_ptr<bridge::PageFrame>& frame);

 protected:
  void Run(std::any argument) override;

 private:
  // One install per folder at a time.
  class FolderLocks {
   public:
    void Lock(const std::string& folder);
    void Unlock(const std::string& folder);

   private:
    std::mutex mutex_;
    std::condition_variable released_;
    std::set<std::string> busy_;
  };

  // Stops the run and waits for it; a run that ended meanwhile had its
  // answer handed over, and it goes out now, from this thread, so the page
  // gets it before the answer of the request that stopped the run.
  void StopRunAndWait();

  const std::string dataFolder_;
  const std::string updateServerBaseUrl_;
  const HttpDownloader downloader_;
  DeviceDriverList list_;
  FolderLocks folderLocks_;
  // Orders StartDDUpdt, StopDDUpdt and destruction.
  std::mutex controlMutex_;
  std::atomic<bool> updating_{false};
  std::mutex answerMutex_;
  bool controllerWaiting_ = false;
  std::shared_ptr<bridge::QueryCallback> pendingCallback_;
  std::string pendingAnswer_;
};

}  // namespace packages

#endif  // PACKAGES_DEVICE_DRIVER_UPDATER_H_
