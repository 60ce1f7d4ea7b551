/*
 * Builds the one package updater from command-line settings, keeps it behind a mutex as a shared
 * pointer, and wires the bridge's package operations to it. Each operation takes its own reference
 * through Updater() and then works without the lock, so a long download never blocks creation or
 * deletion. Without an updater, the list and report operations fall back to local results, the
 * others fail or decline, and stopDDUpdt still reports that it stopped. Page progress and results
 * reach the asking page through callbacks that own the page's frame and query callback.
 */
#include <cstdlib>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>

#include "browser/command_line.h"
#include "browser/module_wiring.h"
#include "packages/device_driver_updater.h"
#include "packages/progress_text.h"
#include "platform/answer_texts.h"
#include "platform/data_folder.h"
#include "platform/message_log.h"

namespace wiring {
namespace {

constexpr char kServerSwitch[] = "update-server-url";
constexpr char kServerVariable[] = "VARNO_UPDATE_SERVER_URL";
constexpr char kPublicKeySwitch[] = "update-public-key";
constexpr char kPublicKeyVariable[] = "VARNO_UPDATE_PUBLIC_KEY";
constexpr char kCaFileSwitch[] = "update-ca-file";
constexpr char kCaFileVariable[] = "VARNO_UPDATE_CA_FILE";

// The one updater. Operations take their own reference, so a download
// worker that outlives shutdown keeps what it uses.
std::mutex updaterMutex;
// Null before CreatePackageUpdater and after DeletePackageUpdater; every reader must go through
// Updater().
std::shared_ptr<packages::DeviceDriverUpdater> updater;

// Returns a copy taken under the lock, so the caller keeps the updater alive without holding the
// mutex during slow calls.
std::shared_ptr<packages::DeviceDriverUpdater> Updater() {
  std::lock_guard lock(updaterMutex);
  return updater;
}

// Progress goes into the page that asked, as its ProgressUpdate call.
packages::ProgressCallback ProgressInto(
    std::shared_ptr<bridge::PageFrame> frame) {
  // No page to report to gives an empty callback rather than one that dereferences null.
  if (!frame)
    return {};
  // The lambda owns the frame reference; ExecuteJavaScript posts to the loop thread, so a worker
  // thread may call it.
  return [frame = std::move(frame)](int percent, std::string_view text) {
    frame->ExecuteJavaScript(packages::ProgressScript(percent, text));
  };
}

// A run's result as the query's answer; a list refused after the run
// before it had ended is declined, as it would have been on the spot.
packages::ResultCallback AnswerInto(
    std::shared_ptr<bridge::QueryCallback> callback) {
  // Every result other than kRefused becomes a success answer carrying the result's text.
  return [callback = std::move(callback)](packages::UpdateResult result) {
    if (result == packages::UpdateResult::kRefused)
      bridge::Decline(*callback);
    else
      callback->Success(std::string(packages::ResultText(result)));
  };
}

}  // namespace

void CreatePackageUpdater(const CommandLine& commandLine) {
  packages::DeviceDriverUpdater::Config config;
  config.dataFolder = platform::DataFolderPath();
  const std::string server =
      commandLine.GetSetting(kServerSwitch, kServerVariable);
  // An empty setting leaves serverUrl unset; a set but unusable one is only logged, not fatal.
  if (!server.empty()) {
    config.serverUrl =
        packages::DeviceDriverUpdater::NormalizeServerUrl(server);
    if (!config.serverUrl) {
      platform::LogMessage(
          "%s: \"%s\" is not an http or https address; the "
          "built-in update server is used",
          kServerSwitch, packages::UrlForMessages(server).c_str());
    }
  }
  // Passed on as given, including when empty.
  config.download.extraCaFile =
      commandLine.GetSetting(kCaFileSwitch, kCaFileVariable);
  const std::string key =
      commandLine.GetSetting(kPublicKeySwitch, kPublicKeyVariable);
  if (!key.empty())
    config.updatePublicKeyFile = key;
  auto created =
      std::make_shared<packages::DeviceDriverUpdater>(std::move(config));
  // The updater is built outside the lock; the lock covers only the swap, which replaces any
  // earlier updater.
  std::lock_guard lock(updaterMutex);
  updater = std::move(created);
}

// Does nothing once the updater is gone or before it exists.
void CancelPackageTransfers() {
  if (const auto packages = Updater())
    packages->CancelTransfers();
}

void DeletePackageUpdater() {
  std::shared_ptr<packages::DeviceDriverUpdater> ending;
  {
    std::lock_guard lock(updaterMutex);
    // Only the swap happens under the lock, so the wait in reset() below never holds the mutex
    // that Updater() callers need.
    ending.swap(updater);
  }
  // The last reference waits for the update thread; a download worker that
  // still holds one lets it go when it ends.
  ending.reset();
}

void AddPackageOperations(bridge::BridgeOperations& operations) {
  // The fallback reads the data folder's list with an empty server address and a fresh downloader.
  operations.getDDList = []() -> bridge::WorkerAnswer {
    if (const auto packages = Updater())
      return packages->GetDDList();
    // No update server outside the updater's life: the local list.
    return packages::DeviceDriverList(platform::DataFolderPath())
        .GetDDList(std::string(), packages::HttpDownloader());
  };
  // Without an updater the report is built from an empty string.
  operations.updateReport = [] {
    if (const auto packages = Updater())
      return packages->ReportJson();
    // Nothing looked at yet, and nothing run.
    return packages::UpdateReport(std::string()).Json();
  };
  operations.saveDDList = [](const std::string& listText) {
    const auto packages = Updater();
    // False when there is no updater to save with.
    return packages && packages->list().SaveDDList(listText);
  };
  operations.startDDUpdt = [](std::shared_ptr<bridge::PageFrame> frame,
                              std::shared_ptr<bridge::QueryCallback> callback,
                              const std::string& listText) {
    const auto packages = Updater();
    // Without an updater the frame and callback are dropped unused and false is returned.
    return packages &&
           packages->StartDDUpdt(ProgressInto(std::move(frame)),
                                 AnswerInto(std::move(callback)), listText);
  };
  operations.stopDDUpdt = [](std::function<void()> stopped) {
    // With no updater, `stopped` is still called so the caller is not left waiting.
    if (const auto packages = Updater())
      packages->StopDDUpdt(std::move(stopped));
    else if (stopped)
      stopped();
  };
  operations.downloadHTML_DD =
      [](const std::string& folderName,
         const std::shared_ptr<bridge::PageFrame>& frame)
      -> bridge::WorkerAnswer {
    const auto packages = Updater();
    // Answers with the shared failure text rather than an empty answer.
    if (!packages)
      return std::string(platform::kAnswerFailed);
    return packages->DownloadHTML_DD(folderName, ProgressInto(frame));
  };
  operations.removeDDFld = [](const std::string& folderName) {
    const auto packages = Updater();
    return packages && packages->RemoveDDFld(folderName);
  };
  operations.downUnzip = [](const std::string& url, const std::string& folder,
                            const std::shared_ptr<bridge::PageFrame>& frame)
      -> bridge::WorkerAnswer {
    const auto packages = Updater();
    // Same failure answer as downloadHTML_DD when no updater exists.
    if (!packages)
      return std::string(platform::kAnswerFailed);
    return packages->DownUnzip(url, folder, ProgressInto(frame));
  };
}

}  // namespace wiring
