#ifndef PACKAGES_DEVICE_DRIVER_UPDATER_H_
#define PACKAGES_DEVICE_DRIVER_UPDATER_H_

#include <any>
#include <atomic>
#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "packages/device_driver_list.h"
#include "packages/http_downloader.h"
#include "packages/install_report.h"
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
    // An Ed25519 public key in PEM: server lists are used only when their
    // signature verifies. A file that cannot be read refuses every list.
    std::optional<std::string> updatePublicKeyFile;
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

  // Takes the page's list and starts a run that reports to `progress` and
  // calls `done` when it ends. A run going on is stopped first, after its
  // package; the list is then parsed and the new run started once that run
  // has answered, on the update thread, without the caller waiting (a list
  // that does not parse then gets kRefused). False, at once, when no run is
  // going on and the list is refused, or the updater is closing.
  bool StartDDUpdt(ProgressCallback progress,
                   ResultCallback done,
                   std::string_view text);

  // Stops a started update after the package being installed. `stopped`
  // is called once the run has answered its own request: at once when none
  // is going on, else later on the update thread.
  void StopDDUpdt(std::function<void()> stopped);

  // True from StartDDUpdt until its run, and those queued behind it, have
  // ended.
  bool updating() const { return updating_.load(); }

  // For the program's end: cancels every transfer of this updater, stops
  // the run after the entry being unpacked (its package counts as failed),
  // and makes new downloads fail at once. Returns without waiting.
  void CancelTransfers();

  // The package list as JSON, from the update server or the list file.
  std::string GetDDList() const;

  // Installs the package folder named FW_<major>_<minor> from the update
  // server: "ok" or "Failed". The list file is not changed.
  std::string DownloadHTML_DD(const std::string& text,
                              const ProgressCallback& progress);

  // Downloads the archive at `url` into `folder` (below the data folder,
  // existing) and unpacks it there: "ok" or "Failed".
  std::string DownUnzip(const std::string& url,
                        const std::string& folder,
                        const ProgressCallback& progress);

  // With a row: downloads html_dd.zip into a staging folder beside the
  // package folder, unpacks it there and swaps it in whole; any failure
  // leaves the installed folder as it was. Without one: downloads the
  // archive into the folder and unpacks it in place. The archive is
  // deleted. With a row the folder and URL are those of its new_fw_ver
  // below the bases; without one, the bases themselves. Unpacking reports one
  // step per whole percent. With a digest, an archive whose SHA-256 differs is
  // refused before anything of it is unpacked, and a malformed digest fails the
  // package.
  bool InstallPackage(const std::string& urlBase,
                      const std::string& folderBase,
                      const DeviceDriverEntry* row,
                      const ProgressCallback& progress,
                      const PackageDigest& digest = {});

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

  // One request for a run; `rows` is filled once its list has parsed.
  struct RunRequest {
    ProgressCallback progress;
    ResultCallback done;
    std::string text;
    std::vector<DeviceDriverEntry> rows;
  };

  // Runs `request` and every start queued behind it, answering each in
  // turn and the stops that came meanwhile after the run they stopped.
  void ServeRuns(RunRequest request);
  // One run over the rows: installs and list file writes.
  UpdateResult RunOnce(RunRequest& request);
  bool RunShouldStop() const;
  // Downloads the archive at `url` into `folder`, checks its digest and
  // unpacks it there; `whole` fails it on any entry that does not unpack.
  bool FetchAndUnpack(const std::string& url,
                      const std::string& folder,
                      const ProgressCallback& progress,
                      const PackageDigest& digest,
                      bool whole);
  // Staging and old folders that an interrupted install left.
  void RemoveAllLeftovers();
  // The server list a run or an install takes its digests from; nothing
  // when it cannot be had.
  std::optional<std::string> ServerListForDigests() const;

  const std::string dataFolder_;
  const std::string updateServerBaseUrl_;
  const std::shared_ptr<std::atomic<bool>> cancelled_;
  const HttpDownloader downloader_;
  // The key's PEM text, when a key file is configured ("" if unreadable).
  const std::optional<std::string> publicKeyPem_;
  DeviceDriverList list_;
  FolderLocks folderLocks_;

  // Requests for the update thread, which waits for them between runs.
  std::mutex controlMutex_;
  std::condition_variable wake_;
  bool closing_ = false;
  // A run is going on, or handed over and about to.
  bool active_ = false;
  std::optional<RunRequest> next_;
  std::deque<RunRequest> pendingStarts_;
  std::vector<std::function<void()>> stopWaiters_;
  std::atomic<bool> stopRun_{false};
  std::atomic<bool> updating_{false};
};

}  // namespace packages

#endif  // PACKAGES_DEVICE_DRIVER_UPDATER_H_
