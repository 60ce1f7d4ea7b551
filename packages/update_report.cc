/*
 * Keeps what the updater last saw under one mutex and writes it out as JSON on request.
 * RecordListAttempt stores the latest attempt to read the server's list and when it was made.
 * StartRun, RecordPackage and EndRun rebuild the per-package outcomes of one run. StartTransfer
 * and EndTransfer hold or drop a shared meter whose counters are read live. Json takes the lock
 * once and builds the whole text in a single pass, so each report is one consistent snapshot
 * across every section.
 */
#include "packages/update_report.h"

#include <utility>

#include "platform/json_string.h"

namespace packages {
namespace {

// Writes the whole milliseconds since the clock's epoch, truncated, or null when no time was
// recorded; a time 1.5 s after the epoch writes 1500.
void AppendTime(std::string& out,
                const std::optional<UpdateReport::Clock::time_point>& time) {
  if (!time) {
    out += "null";
    return;
  }
  out += std::to_string(std::chrono::duration_cast<std::chrono::milliseconds>(
                            time->time_since_epoch())
                            .count());
}

// An empty code stands for no reason and writes null. Otherwise it writes an object with code and
// text, plus a values object only when values exist; int64 values are written bare and all others
// as quoted strings, e.g. {"code":"c","text":"t","values":{"n":3}}.
void AppendReason(std::string& out, const FailureReason& reason) {
  if (reason.code.empty()) {
    out += "null";
    return;
  }
  out += "{\"code\":";
  platform::AppendJsonString(out, reason.code);
  out += ",\"text\":";
  platform::AppendJsonString(out, reason.words);
  if (!reason.values.empty()) {
    out += ",\"values\":{";
    for (size_t i = 0; i < reason.values.size(); ++i) {
      const FailureReason::Value& value = reason.values[i];
      // A comma goes before every value except the first, so the object never has a trailing
      // comma.
      if (i > 0)
        out += ',';
      platform::AppendJsonString(out, value.name);
      out += ':';
      if (const auto* number = std::get_if<int64_t>(&value.value))
        out += std::to_string(*number);
      else
        platform::AppendJsonString(out, std::get<std::string>(value.value));
    }
    out += '}';
  }
  out += '}';
}

// kSkipped breaks to the shared return, so any value not matched above also reads "skipped".
const char* OutcomeName(UpdateReport::Outcome outcome) {
  switch (outcome) {
    case UpdateReport::Outcome::kInstalled:
      return "installed";
    case UpdateReport::Outcome::kFailed:
      return "failed";
    case UpdateReport::Outcome::kSkipped:
      break;
  }
  return "skipped";
}

const char* Bool(bool value) {
  return value ? "true" : "false";
}

}  // namespace

UpdateReport::UpdateReport(std::string serverUrl)
    : serverUrl_(std::move(serverUrl)) {}

void UpdateReport::RecordListAttempt(const ListAttempt& attempt) {
  // The time is taken before locking so waiting on the mutex does not shift it.
  const auto now = Clock::now();
  std::lock_guard lock(mutex_);
  checkedAt_ = now;
  list_ = attempt;
  // A failed attempt leaves lastSuccess_ unchanged, so the page can still show when the list last
  // worked.
  if (attempt.reached && attempt.reason.code.empty())
    lastSuccess_ = now;
}

void UpdateReport::StartRun() {
  const auto now = Clock::now();
  std::lock_guard lock(mutex_);
  runStarted_ = now;
  runEnded_ = false;
  // Clearing here rather than in EndRun keeps the last run's outcomes readable until the next run
  // starts.
  packages_.clear();
}

void UpdateReport::RecordPackage(const std::string& name,
                                 const std::string& folder,
                                 Outcome outcome,
                                 const FailureReason& reason) {
  std::lock_guard lock(mutex_);
  // Only failures keep their reason; installed and skipped packages store an empty one, which
  // AppendReason writes as null.
  packages_.push_back({name, folder, outcome,
                       outcome == Outcome::kFailed ? reason : FailureReason()});
}

void UpdateReport::EndRun() {
  std::lock_guard lock(mutex_);
  runEnded_ = true;
}

void UpdateReport::StartTransfer(const std::string& name,
                                 std::shared_ptr<const TransferMeter> meter) {
  const auto now = Clock::now();
  std::lock_guard lock(mutex_);
  transferName_ = name;
  // Replaces any earlier transfer; holding the shared meter keeps it alive while Json reads its
  // counters.
  transfer_ = std::move(meter);
  transferStarted_ = now;
}

void UpdateReport::EndTransfer() {
  std::lock_guard lock(mutex_);
  // With the meter dropped, Json writes "transfer":null.
  transfer_.reset();
}

std::string UpdateReport::Json() const {
  std::lock_guard lock(mutex_);
  std::string out = "{\"server\":{\"url\":";
  platform::AppendJsonString(out, serverUrl_);
  out += ",\"checked\":";
  out += Bool(checkedAt_.has_value());
  out += ",\"reached\":";
  // Both checks are needed because list_ keeps its defaults until the first attempt, and "reached"
  // must stay false until then.
  out += Bool(checkedAt_ && list_.reached);
  out += ",\"at\":";
  AppendTime(out, checkedAt_);
  out += ",\"lastSuccess\":";
  AppendTime(out, lastSuccess_);
  out += ",\"reason\":";
  // Before any attempt, an empty reason is passed so the field reads null.
  AppendReason(out, checkedAt_ ? list_.reason : FailureReason());
  out += ",\"signatureRequired\":";
  out += Bool(list_.signatureRequired);
  out += ",\"verified\":";
  out += Bool(list_.verified);
  out += "},\"run\":";
  AppendRun(out);
  out += ",\"transfer\":";
  if (!transfer_) {
    // Closes the outer object here, since the transfer value is the last field.
    out += "null}";
    return out;
  }
  out += "{\"name\":";
  platform::AppendJsonString(out, transferName_);
  out += ",\"received\":" + std::to_string(transfer_->received.load());
  const int64_t expected = transfer_->expected.load();
  out += ",\"expected\":";
  // A negative expected size means unknown and is written as null; for example -1 gives
  // "expected":null.
  out += expected < 0 ? std::string("null") : std::to_string(expected);
  out += ",\"startedAt\":";
  AppendTime(out, transferStarted_);
  out += "}}";
  return out;
}

void UpdateReport::AppendRun(std::string& out) const {
  // Called with mutex_ held by Json; before the first StartRun the run is null.
  if (!runStarted_) {
    out += "null";
    return;
  }
  out += "{\"startedAt\":";
  AppendTime(out, runStarted_);
  out += ",\"ended\":";
  out += Bool(runEnded_);
  out += ",\"packages\":[";
  for (size_t i = 0; i < packages_.size(); ++i) {
    const Package& package = packages_[i];
    if (i > 0)
      out += ',';
    out += "{\"name\":";
    platform::AppendJsonString(out, package.name);
    out += ",\"folder\":";
    platform::AppendJsonString(out, package.folder);
    out += ",\"outcome\":\"";
    out += OutcomeName(package.outcome);
    out += "\",\"reason\":";
    AppendReason(out, package.reason);
    out += '}';
  }
  out += "]}";
}

}  // namespace packages
