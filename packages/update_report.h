#ifndef PACKAGES_UPDATE_REPORT_H_
#define PACKAGES_UPDATE_REPORT_H_

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "packages/failure_reason.h"

namespace packages {

// What the updater last saw, for a page that must tell "no updates" from
// "the server could not be reached": the last attempt to read the server's
// list and the last run's outcome for each package. Read and written from
// any thread.
class UpdateReport {
 public:
  using Clock = std::chrono::system_clock;

  struct ListAttempt {
    // The server answered with its list.
    bool reached = false;
    // Why the list was not used (not reached, or refused); empty when it
    // was used.
    FailureReason reason;
    // A signature was asked for (an update key is set), and whether the
    // list's verified.
    bool signatureRequired = false;
    bool verified = false;
  };

  enum class Outcome { kInstalled, kFailed, kSkipped };

  explicit UpdateReport(std::string serverUrl);

  void RecordListAttempt(const ListAttempt& attempt);
  // A run began: the outcomes of the one before are forgotten.
  void StartRun();
  void RecordPackage(const std::string& name,
                     const std::string& folder,
                     Outcome outcome,
                     const FailureReason& reason = {});
  void EndRun();

  // A package's download under way, and its end: the report shows how far
  // it has got, for a page to show bytes and rate.
  void StartTransfer(const std::string& name,
                     std::shared_ptr<const TransferMeter> meter);
  void EndTransfer();

  // The report as JSON text:
  // {"server":{"url":...,"checked":bool,"reached":bool,"at":ms|null,
  //   "lastSuccess":ms|null,"reason":{"code":...,"text":...}|null,
  //   "signatureRequired":bool,"verified":bool},
  //  "run":null|{"startedAt":ms,"ended":bool,"packages":[{"name":...,
  //   "folder":...,"outcome":"installed"|"failed"|"skipped",
  //   "reason":{...}|null}]},
  //  "transfer":null|{"name":...,"received":n,"expected":n|null,
  //   "startedAt":ms}}
  // with times in milliseconds since 1970 (UTC).
  std::string Json() const;

 private:
  struct Package {
    std::string name;
    std::string folder;
    Outcome outcome;
    FailureReason reason;
  };

  // The "run" value; the mutex is held.
  void AppendRun(std::string& out) const;

  const std::string serverUrl_;
  mutable std::mutex mutex_;
  std::optional<Clock::time_point> checkedAt_;
  std::optional<Clock::time_point> lastSuccess_;
  ListAttempt list_;
  std::optional<Clock::time_point> runStarted_;
  bool runEnded_ = false;
  std::vector<Package> packages_;
  std::string transferName_;
  std::shared_ptr<const TransferMeter> transfer_;
  Clock::time_point transferStarted_;
};

}  // namespace packages

#endif  // PACKAGES_UPDATE_REPORT_H_
