#ifndef PACKAGES_DEVICE_DRIVER_UPDATER_H_
#define PACKAGES_DEVICE_DRIVER_UPDATER_H_

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "packages/device_driver_list.h"
#include "packages/failure_reason.h"
#include "packages/folder_locks.h"
#include "packages/http_downloader.h"
#include "packages/install_report.h"
#include "packages/update_report.h"
#include "packages/update_run_queue.h"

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
class DeviceDriverUpdater {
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
  ~DeviceDriverUpdater();
  DeviceDriverUpdater(const DeviceDriverUpdater&) = delete;
  DeviceDriverUpdater& operator=(const DeviceDriverUpdater&) = delete;

  const std::string& updateServerBaseUrl() const {
    return updateServerBaseUrl_;
  }
  DeviceDriverList& list() { return list_; }

  // Takes the page's list and starts a run that reports to `progress` and
  // calls `done` when it ends. A run going on is stopped first (see
  // StopDDUpdt), and this request is queued behind it: its list is parsed
  // and its run started once the runs before it have answered, on the update
  // thread, without the caller waiting (a list that does not parse then gets
  // kRefused). False, at once, when no run is going on and the list is
  // refused, or the updater is closing.
  bool StartDDUpdt(ProgressCallback progress,
                   ResultCallback done,
                   std::string_view text);

  // Stops the run going on and every start queued behind it: a run
  // installs at most the package it is on (a queued one installs nothing),
  // and a transfer still going UpdateRunQueue::kStopGrace after the stop is
  // cancelled, costing its package. `stopped` is called once those runs have
  // answered their own requests: at once when none is going on, else later on
  // the update thread.
  void StopDDUpdt(std::function<void()> stopped);

  // True from StartDDUpdt until its run, and those queued behind it, have
  // ended.
  bool updating() const { return runs_.updating(); }

  // Forgets the installed package `folderName` and deletes its folder
  // (DeviceDriverList::RemoveDDFld). An install into that folder or of that
  // package is cancelled first and counts as failed; an update run that
  // began before does not put it back. Blocks until the install has let go.
  bool RemoveDDFld(const std::string& folderName);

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

  // With a row: downloads html_dd.zip, then fills a staging folder beside
  // the package folder with a copy of it, unpacks the archive over that and
  // swaps it in whole, so that files the archive does not carry stay and
  // any failure leaves the installed folder as it was. Without one:
  // downloads the archive into the folder and unpacks it in place. The
  // archive is deleted. With a row the folder and URL are those of its
  // new_fw_ver below the bases; without one, the bases themselves.
  // Unpacking reports one step per whole percent. With a digest, an archive
  // whose SHA-256 differs is refused before anything of it is unpacked, and
  // a malformed digest fails the package. `stopTransfer` ends the download
  // (the package fails) when it turns true. `why`, when given, learns why
  // a failed install failed.
  bool InstallPackage(const std::string& urlBase,
                      const std::string& folderBase,
                      const DeviceDriverEntry* row,
                      const ProgressCallback& progress,
                      const PackageDigest& digest = {},
                      const HttpDownloader::AbortCheck& stopTransfer = {},
                      FailureReason* why = nullptr);

  // What the last look at the server's list and the last run came to, as
  // the JSON text of UpdateReport::Json.
  std::string ReportJson() const { return report_.Json(); }

 private:
  // An install under way, for a removal of its folder or package to stop.
  struct Install {
    std::string folder;
    std::string name;
    std::atomic<bool> abandoned{false};
  };

  // One run over the rows: installs and list file writes.
  UpdateResult RunOnce(const UpdateRunQueue::Request& request,
                       std::vector<DeviceDriverEntry> rows);
  bool RunShouldStop() const;
  // Downloads the archive at `url` into `zipPath`, checks its digest, and
  // unpacks it into `folder`; `whole` fails it on any entry that does not
  // unpack. `prepare`, when given, runs between the download and the unpack.
  // A failure sets `why`.
  bool FetchAndUnpack(const std::string& url,
                      const std::string& zipPath,
                      const std::string& folder,
                      const ProgressCallback& progress,
                      const PackageDigest& digest,
                      bool whole,
                      const Install& install,
                      const HttpDownloader::AbortCheck& stopTransfer,
                      FailureReason& why,
                      const std::function<bool()>& prepare = {});
  // Staging and old folders that an interrupted install left.
  void RemoveAllLeftovers();
  // The server list a run or an install takes its digests from; nothing
  // when it cannot be had.
  std::optional<std::string> ServerListForDigests(
      const HttpDownloader::AbortCheck& stopTransfer = {}) const;

  const std::string dataFolder_;
  const std::string updateServerBaseUrl_;
  const std::shared_ptr<std::atomic<bool>> cancelled_;
  const HttpDownloader downloader_;
  // The key's PEM text, when a key file is configured ("" if unreadable).
  const std::optional<std::string> publicKeyPem_;
  DeviceDriverList list_;
  FolderLocks folderLocks_;
  // Written by the list fetches and the runs, read by pages.
  mutable UpdateReport report_;

  std::mutex installsMutex_;
  std::vector<std::shared_ptr<Install>> installs_;

  // The update thread, which serves start requests with RunOnce.
  UpdateRunQueue runs_;
};

}  // namespace packages

#endif  // PACKAGES_DEVICE_DRIVER_UPDATER_H_
