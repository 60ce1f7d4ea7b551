/*
 * Installs device GUI packages from the update server, either one at a time for a page or as
 * queued update runs. Each run (RunOnce) parses its own request's table, writes the whole list
 * file before starting and again after every package, and fetches the server list at most once to
 * get archive digests. InstallPackage registers an Install so that RemoveDDFld can abandon it, and
 * takes the folder lock. With a row it fills a staging copy of the folder and swaps it in; without
 * one it unpacks in place. FetchAndUnpack downloads the archive, checks its SHA-256, unpacks it
 * and always deletes it. Shared state is the cancel flag (also held by the downloader), the
 * Install registry under installsMutex_, folderLocks_ and report_.
 */
#include "packages/device_driver_updater.h"

#include <sys/stat.h>
#include <unistd.h>

#include <functional>
#include <utility>
#include <vector>

#include "packages/ascii.h"
#include "packages/folder_locks.h"
#include "packages/staged_install.h"
#include "packages/unpack_archive.h"
#include "platform/answer_texts.h"
#include "platform/busy_count.h"
#include "platform/message_log.h"
#include "platform/notifier.h"
#include "platform/package_folder.h"
#include "platform/path_guard.h"
#include "platform/read_file.h"

namespace packages {
namespace {

using platform::kAnswerFailed;
using platform::kAnswerOk;
// The two leading slashes follow the folder directly in paths and URLs; substr(2) strips them
// where only the bare file name is wanted.
constexpr char kArchiveName[] = "//html_dd.zip";
// Compared against the staging folder's path plus the archive name. sizeof also counts the archive
// name's terminating null.
constexpr size_t kMaxPathLength = 1999;

// The downloader's options with the updater's cancel flag.
HttpDownloader::Options WithCancelFlag(
    HttpDownloader::Options options,
    const std::shared_ptr<std::atomic<bool>>& cancelled) {
  // The downloader holds the same flag, so CancelTransfers reaches transfers already running, and
  // downloader_.Cancelled() reports it.
  options.cancelled = cancelled;
  return options;
}

// lstat does not follow symbolic links, so a link to a folder does not count as a folder.
bool IsFolder(const std::string& path) {
  struct stat info;
  return lstat(path.c_str(), &info) == 0 && S_ISDIR(info.st_mode);
}

// Nothing means no key is configured. An unreadable or empty file gives "" instead, which still
// counts as a configured key and so refuses every server list rather than falling back to
// unchecked ones.
std::optional<std::string> ReadPublicKey(
    const std::optional<std::string>& file) {
  if (!file)
    return std::nullopt;
  // A public key in PEM is a few hundred bytes.
  constexpr size_t kMaxKeyFile = 1 << 16;
  auto text = platform::ReadFileUpTo(*file, kMaxKeyFile);
  if (!text || text->empty()) {
    platform::LogMessage("%s: cannot be read; no server list is used",
                         file->c_str());
    return std::string();
  }
  return text;
}

}  // namespace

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

// Only a readable marker picks the second server; any access failure falls back to the standard
// one.
std::string DeviceDriverUpdater::ChooseServer(const std::string& dataFolder) {
  const std::string marker = dataFolder + "/" + kServerMarkerName;
  return access(marker.c_str(), R_OK) == 0 ? kHalvornUpdateServer
                                           : kStandardUpdateServer;
}

// The members are built in declaration order: cancelled_ exists before downloader_ copies it,
// report_ sees the chosen URL, and runs_, which is declared last, starts serving only once
// everything it calls is ready.
DeviceDriverUpdater::DeviceDriverUpdater(Config config)
    : dataFolder_(config.dataFolder),
      updateServerBaseUrl_(config.serverUrl ? *config.serverUrl
                                            : ChooseServer(config.dataFolder)),
      cancelled_(std::make_shared<std::atomic<bool>>(false)),
      downloader_(WithCancelFlag(std::move(config.download), cancelled_)),
      publicKeyPem_(ReadPublicKey(config.updatePublicKeyFile)),
      list_(config.dataFolder),
      report_(updateServerBaseUrl_),
      runs_([this](const UpdateRunQueue::Request& request) {
        // The list is parsed here, on the update thread, when the run starts. A table that fails
        // to parse answers kRefused, and nothing is written.
        std::vector<DeviceDriverEntry> rows;
        // The request's own rows, whatever other requests say meanwhile.
        if (!ParseJsonList(request.text, &rows))
          return UpdateResult::kRefused;
        return RunOnce(request, std::move(rows));
      }) {}

// Closing the queue first means no run is still using list_, the downloader or report_ when the
// other members are destroyed.
DeviceDriverUpdater::~DeviceDriverUpdater() {
  runs_.Close();
}

// The shared flag is set before StopRun, so any transfer the stop touches already sees it.
void DeviceDriverUpdater::CancelTransfers() {
  cancelled_->store(true);
  runs_.StopRun();
}

// The stamp lambda takes the request's stamp from list_.NewStamp(), the clock that RecordedAfter
// compares against. The parse into a throwaway vector only decides whether the list is accepted.
bool DeviceDriverUpdater::StartDDUpdt(ProgressCallback progress,
                                      ResultCallback done,
                                      std::string_view text) {
  return runs_.Submit(
      std::move(progress), std::move(done), text,
      [this] { return list_.NewStamp(); },
      [](const std::string& list) {
        std::vector<DeviceDriverEntry> rows;
        return ParseJsonList(list, &rows);
      });
}

void DeviceDriverUpdater::StopDDUpdt(std::function<void()> stopped) {
  runs_.StopAll(std::move(stopped));
}

// Either this queue's stop or the program-wide cancel.
bool DeviceDriverUpdater::RunShouldStop() const {
  return runs_.StopRequested() || cancelled_->load();
}

UpdateResult DeviceDriverUpdater::RunOnce(
    const UpdateRunQueue::Request& request,
    std::vector<DeviceDriverEntry> rows) {
  // Each row starts untried and holds its values unless another record of its name is newer than
  // the request's arrival.
  std::vector<DeviceDriverList::RowWrite> writes(
      rows.size(), DeviceDriverList::RowWrite{false, request.arrival});
  // The whole table goes into the file at once and after every package, so
  // the file always lists every package, whenever the run ends.
  if (!list_.WriteRunList(rows, writes))
    return UpdateResult::kFailed;
  // Runs before any install, under each folder's lock, so no staging or old folders left by an
  // interrupted install stay around.
  RemoveAllLeftovers();
  report_.StartRun();
  // The guard ends the report on every later return. The early kFailed return above never started
  // it.
  struct RunEnd {
    UpdateReport& report;
    ~RunEnd() { report.EndRun(); }
  } runEnd{report_};
  bool recorded = true;
  // StopGraceOver rather than StopRequested: after a stop, a transfer is allowed to continue for
  // the grace period.
  const HttpDownloader::AbortCheck stopTransfer = [this] {
    return runs_.StopGraceOver();
  };
  // Fetched once, and only when some row is to be installed.
  std::optional<std::optional<std::string>> serverList;
  for (size_t i = 0; i < rows.size(); ++i) {
    DeviceDriverEntry& row = rows[i];
    const std::string folderName = FolderNameForVersion(row.new_fw_ver);
    const auto skipped = [&] {
      report_.RecordPackage(row.name, folderName,
                            UpdateReport::Outcome::kSkipped);
    };
    // Row 0 is always skipped, as are rows with upd_en 0 and rows whose installed version is not
    // older. For example, fw_ver 10200 against new_fw_ver 10300 goes on.
    if (i == 0 || row.upd_en == 0 || row.fw_ver >= row.new_fw_ver) {
      skipped();
      continue;
    }
    const auto stopped = [&] {
      report_.RecordPackage(row.name, folderName,
                            UpdateReport::Outcome::kFailed, CancelledReason());
    };
    // Once stopped, every remaining row is reported as failed with the cancel reason, so the
    // report still covers the whole table.
    if (RunShouldStop()) {
      stopped();
      continue;
    }
    // Removed, or installed by another run, since this request came: the
    // file's word stands.
    if (list_.RecordedAfter(row.name, request.arrival)) {
      skipped();
      continue;
    }
    // Fetched lazily, so a run that installs nothing never contacts the server.
    if (!serverList)
      serverList = ServerListForDigests(stopTransfer);
    // A list fetch cut by the stop must not let a package in unchecked.
    if (RunShouldStop()) {
      stopped();
      continue;
    }
    // Without a list the digest is kNone and the package installs unchecked. A kMalformed digest
    // fails it inside InstallPackage.
    const PackageDigest digest =
        *serverList ? FindPackageDigest(**serverList, row.name, folderName)
                    : PackageDigest();
    // Taken before the install starts, so a removal recorded during the install is newer and still
    // wins in WriteRunList.
    const uint64_t started = list_.NewStamp();
    FailureReason why;
    const bool installed =
        InstallPackage(updateServerBaseUrl_, dataFolder_, &row,
                       request.progress, digest, stopTransfer, &why);
    report_.RecordPackage(row.name, folderName,
                          installed ? UpdateReport::Outcome::kInstalled
                                    : UpdateReport::Outcome::kFailed,
                          why);
    // A failed update keeps the old files, so the list keeps their version.
    row.fw_ver = installed ? row.new_fw_ver
                 : row.fw_ver > 0 && IsFolder(dataFolder_ +
                                              FolderNameForVersion(row.fw_ver))
                     ? row.fw_ver
                     : 0;
    // The row is marked tried even on failure, so its name is recorded and its outcome overrides
    // older records.
    writes[i].tried = true;
    if (installed)
      writes[i].since = started;
    // The write comes first, so it happens even after an earlier failure, and one failed write
    // marks the whole run failed.
    recorded = list_.WriteRunList(rows, writes) && recorded;
  }
  // A list file that missed a change is a failed run.
  return recorded ? UpdateResult::kOk : UpdateResult::kFailed;
}

// Plain names only, so the folder cannot lie outside the data folder.
bool DeviceDriverUpdater::RemoveDDFld(const std::string& folderName) {
  if (!platform::IsPlainName(folderName) || dataFolder_.empty())
    return false;
  const std::string folder = dataFolder_ + folderName;
  // Asked again while waiting, so that an install begun meanwhile lets go
  // too.
  const auto abandonInstalls = [&] {
    std::lock_guard lock(installsMutex_);
    for (const auto& install : installs_) {
      if (install->folder == folder || install->name == folderName)
        install->abandoned = true;
    }
    return false;
  };
  abandonInstalls();
  // After 30 seconds without the lock, the folder and the list stay as they were.
  constexpr auto kInstallLetsGo = std::chrono::seconds(30);
  if (!folderLocks_.Lock(folder, abandonInstalls,
                         std::chrono::steady_clock::now() + kInstallLetsGo)) {
    platform::LogMessage("%s: still being installed, not removed",
                         folderName.c_str());
    return false;
  }
  // The folder lock stays held while the list file is changed and the folder is deleted, until
  // return.
  FolderHold hold(folderLocks_, folder);
  return list_.RemoveDDFld(folderName);
}

void DeviceDriverUpdater::RemoveAllLeftovers() {
  for (const std::string& folder : FoldersWithLeftovers(dataFolder_)) {
    // A stop abandons the wait for a busy folder; that folder's leftovers are skipped this time.
    if (!folderLocks_.Lock(folder, [this] { return RunShouldStop(); }))
      continue;
    FolderHold hold(folderLocks_, folder);
    RemoveLeftovers(folder);
  }
}

// Offline or cancelled: no fetch and no attempt recorded.
std::optional<std::string> DeviceDriverUpdater::ServerListForDigests(
    const HttpDownloader::AbortCheck& stopTransfer) const {
  if (downloader_.Cancelled() || !downloader_.IsOnline())
    return std::nullopt;
  UpdateReport::ListAttempt attempt;
  auto list = DeviceDriverList::FetchServerList(
      updateServerBaseUrl_, downloader_, "packages install unchecked",
      publicKeyPem_, stopTransfer, &attempt);
  // A fetch cut by a stop says nothing of the server.
  if (attempt.reason != CancelledReason())
    report_.RecordListAttempt(attempt);
  return list;
}

std::string DeviceDriverUpdater::GetDDList() const {
  UpdateReport::ListAttempt attempt;
  std::string list = list_.GetDDList(updateServerBaseUrl_, downloader_,
                                     publicKeyPem_, &attempt);
  report_.RecordListAttempt(attempt);
  return list;
}

// The name gives (major, minor), and the version is (major*100+minor)*100. For example, (1, 2)
// gives (100+2)*100 = 10200. The empty name makes the digest lookup match by folder only. The row
// has no name, and the list file is not written.
std::string DeviceDriverUpdater::DownloadHTML_DD(
    const std::string& text,
    const ProgressCallback& progress) {
  platform::BusyScope busy;
  const auto version = platform::ParsePackageFolderName(text);
  if (!version)
    return kAnswerFailed;
  DeviceDriverEntry row;
  row.new_fw_ver = (version->first * 100 + version->second) * 100;
  const auto serverList = ServerListForDigests();
  const PackageDigest digest =
      serverList ? FindPackageDigest(*serverList, "",
                                     FolderNameForVersion(row.new_fw_ver))
                 : PackageDigest();
  return InstallPackage(updateServerBaseUrl_, dataFolder_, &row, progress,
                        digest)
             ? kAnswerOk
             : kAnswerFailed;
}

std::string DeviceDriverUpdater::DownUnzip(
    const std::string& url,
    const std::string& folder,
    const ProgressCallback& progress) {
  platform::BusyScope busy;
  // The folder must lie below the data folder, whoever asks.
  if (dataFolder_.empty() || !folder.starts_with(dataFolder_))
    return kAnswerFailed;
  // Checking the prefix alone is not enough; the rest of the path must also resolve below the data
  // folder.
  const auto checked = platform::ResolvePathBelow(
      dataFolder_, std::string_view(folder).substr(dataFolder_.size()));
  if (!checked)
    return kAnswerFailed;
  // No row and no digest: the archive is unpacked into the checked folder in place, unverified.
  return InstallPackage(url, *checked, nullptr, progress) ? kAnswerOk
                                                          : kAnswerFailed;
}

bool DeviceDriverUpdater::InstallPackage(
    const std::string& urlBase,
    const std::string& folderBase,
    const DeviceDriverEntry* row,
    const ProgressCallback& progress,
    const PackageDigest& digest,
    const HttpDownloader::AbortCheck& stopTransfer,
    FailureReason* why) {
  // Whatever way the install fails, the caller learns why.
  FailureReason unasked;
  // When the caller passes no why, the reason goes into a local that is then dropped, so the
  // failure paths below never test for null.
  FailureReason& reason = why ? *why : unasked;
  // The program is closing: nothing new is begun.
  if (downloader_.Cancelled()) {
    reason = CancelledReason();
    return false;
  }
  std::string folder = folderBase;
  std::string url = urlBase;
  if (row) {
    ReportProgress(progress, "Creating folder..", 0);
    const std::string name = FolderNameForVersion(row->new_fw_ver);
    // The folder becomes the base plus the version's folder name, and the URL becomes the base
    // plus that name plus "//html_dd.zip".
    folder += name;
    url += name + kArchiveName;
  }
  if (StagedInstall::StagingFolder(folder).size() + sizeof(kArchiveName) >
          kMaxPathLength ||
      url.size() > kMaxUrlLength) {
    reason = TooLongReason();
    return false;
  }
  // A malformed field fails before anything is downloaded or locked.
  if (digest.kind == PackageDigest::Kind::kMalformed) {
    reason = DigestMalformedReason();
    platform::LogMessage("%s: the list's SHA256 field is malformed",
                         DisplayNameForUrl(url).c_str());
    platform::ShowMessageBox("Download GUI failed", "Error");
    return false;
  }

  // Declared first, so that its boxes come after the folder is let go.
  platform::HeldMessages messages;
  // Registered before waiting for the lock, so a removal that arrives during the wait can abandon
  // it.
  auto install = std::make_shared<Install>();
  install->folder = folder;
  install->name = row ? row->name : std::string();
  {
    std::lock_guard lock(installsMutex_);
    installs_.push_back(install);
  }
  // Declared before the FolderHold and the stage, so it is destroyed after them: the install stays
  // findable until the folder is let go.
  struct Unregister {
    DeviceDriverUpdater& updater;
    const std::shared_ptr<Install>& install;
    ~Unregister() {
      std::lock_guard lock(updater.installsMutex_);
      std::erase(updater.installs_, install);
    }
  } unregister{*this, install};
  // Another install of the folder may be a slow transfer: a stop does not
  // wait for it.
  if (!folderLocks_.Lock(folder, [&] {
        return install->abandoned.load() || downloader_.Cancelled() ||
               (stopTransfer && stopTransfer());
      })) {
    reason = CancelledReason();
    return false;
  }
  FolderHold hold(folderLocks_, folder);

  // DownUnzip's target may be the data folder or one the page fills piece
  // by piece: unpacked in place.
  if (!row) {
    // whole is false and nothing is prepared: entries that fail to unpack do not fail the install.
    return FetchAndUnpack(url, folder + kArchiveName, folder, progress, digest,
                          false, *install, stopTransfer, reason);
  }

  StagedInstall stage(folder);
  // On failure nothing has been downloaded yet and the installed folder is untouched.
  if (!stage.Create()) {
    reason = FolderReason();
    platform::ShowMessageBox("Unable to create folder", "Error");
    return false;
  }
  // The installed files first, so that those the archive does not carry
  // (settings a page saved, say) stay.
  const auto copyInstalled = [&] {
    // Given the archive's bare file name, "html_dd.zip".
    return stage.CopyInstalled(std::string_view(kArchiveName).substr(2));
  };
  const bool filled = FetchAndUnpack(
      url, stage.staging() + kArchiveName, stage.staging(), progress, digest,
      true, *install, stopTransfer, reason, copyInstalled);
  // A removal that came meanwhile wins: it deletes the folder next.
  if (stage.SwapIn(filled, [&] { return !install->abandoned; }))
    return true;
  // When the stage was not filled, FetchAndUnpack has already set the reason.
  if (filled) {
    reason = install->abandoned ? CancelledReason() : SwapReason();
  }
  return false;
}

bool DeviceDriverUpdater::FetchAndUnpack(
    const std::string& url,
    const std::string& zipPath,
    const std::string& folder,
    const ProgressCallback& progress,
    const PackageDigest& digest,
    bool whole,
    const Install& install,
    const HttpDownloader::AbortCheck& stopTransfer,
    FailureReason& why,
    const std::function<bool()>& prepare) {
  // Only kNone skips the check; kMalformed never gets here. The downloader fills received only
  // when it is asked for a digest.
  const bool check = digest.kind != PackageDigest::Kind::kNone;
  std::string received;
  // A removal ends the install; a stop ends only the transfer.
  const auto abandoned = [&install] { return install.abandoned.load(); };
  // Checked both by the transfer and, after a failure, to choose the reason.
  const HttpDownloader::AbortCheck abort = [&] {
    return abandoned() || (stopTransfer && stopTransfer());
  };
  TransferOutcome outcome;
  auto meter = std::make_shared<TransferMeter>();
  // The meter is shared with the report, so pages can follow the transfer. The transfer ends in
  // the report whatever the outcome.
  report_.StartTransfer(
      install.name.empty() ? DisplayNameForUrl(url) : install.name, meter);
  const bool downloaded =
      downloader_.Download(url, zipPath, progress, check ? &received : nullptr,
                           abort, &outcome, meter.get());
  report_.EndTransfer();
  if (!downloaded) {
    // An abort is reported as a cancel with no message box; any other failure reports the
    // transfer's outcome.
    why = abort() ? CancelledReason() : ReasonForTransfer(outcome);
    if (!downloader_.Cancelled() && !abort())
      platform::ShowMessageBox("Download GUI failed", "Error");
    unlink(zipPath.c_str());
    return false;
  }
  if (check && received != digest.hex) {
    why = DigestMismatchReason();
    platform::LogMessage("%s: SHA-256 %s, the list says %s; not installed",
                         DisplayNameForUrl(url).c_str(), received.c_str(),
                         digest.hex.c_str());
    unlink(zipPath.c_str());
    platform::ShowMessageBox("Download GUI failed", "Error");
    return false;
  }
  // Runs only after the digest matches, so installed files are copied into the stage only for an
  // archive that passed the check.
  if (prepare && !prepare()) {
    why = CopyReason();
    platform::LogMessage("%s: the installed files could not be copied",
                         DisplayNameForUrl(url).c_str());
    unlink(zipPath.c_str());
    return false;
  }
  // Only the program's cancel or a removal interrupts unpacking; a stop ends the transfer but not
  // the unpack.
  const bool ok = UnpackArchive(
      zipPath, folder, DisplayNameForUrl(url), progress, whole,
      [&] { return downloader_.Cancelled() || abandoned(); }, &why);
  unlink(zipPath.c_str());
  return ok;
}

}  // namespace packages
