#include "packages/update_run_queue.h"

#include <utility>

namespace packages {
namespace {

int64_t SteadyNanoseconds() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

}  // namespace

UpdateRunQueue::UpdateRunQueue(Serve serve) : serve_(std::move(serve)) {}

UpdateRunQueue::~UpdateRunQueue() {
  Close();
}

void UpdateRunQueue::Close() {
  {
    std::lock_guard lock(mutex_);
    closing_ = true;
    stopRun_ = true;
  }
  wake_.notify_all();
  // Only at the program's end, after the main loop: the run going on
  // finishes its package (or its entry, once transfers are cancelled).
  Stop(true);
}

bool UpdateRunQueue::Submit(
    ProgressCallback progress,
    ResultCallback done,
    std::string_view text,
    const std::function<uint64_t()>& stamp,
    const std::function<bool(const std::string& text)>& accept) {
  if (!done)
    return false;
  std::unique_lock lock(mutex_);
  if (closing_)
    return false;
  Request request{stamp(), std::move(progress), std::move(done),
                  std::string(text)};
  if (active_) {
    // The runs before this one stop, the one going on after its package; they
    // answer first, then this request is parsed and run.
    StopCurrentRunLocked();
    for (Request& queued : queue_)
      queued.stopped = true;
  } else {
    if (!accept(request.text))
      return false;
    if (!HasThread() && !Start())
      return false;
    active_ = true;
    updating_ = true;
  }
  queue_.push_back(std::move(request));
  lock.unlock();
  wake_.notify_all();
  return true;
}

void UpdateRunQueue::StopAll(std::function<void()> stopped) {
  {
    std::lock_guard lock(mutex_);
    if (active_) {
      StopCurrentRunLocked();
      for (Request& queued : queue_)
        queued.stopped = true;
      if (stopped) {
        stopWaiters_.push_back(
            {queue_.empty() ? current_ : queue_.back().arrival,
             std::move(stopped)});
      }
      return;
    }
  }
  if (stopped)
    stopped();
}

void UpdateRunQueue::StopCurrentRunLocked() {
  stopRun_ = true;
  const int64_t deadline =
      SteadyNanoseconds() +
      std::chrono::duration_cast<std::chrono::nanoseconds>(kStopGrace).count();
  if (transferDeadline_.load() > deadline)
    transferDeadline_ = deadline;
}

bool UpdateRunQueue::StopGraceOver() const {
  return SteadyNanoseconds() >= transferDeadline_.load();
}

void UpdateRunQueue::Run() {
  while (true) {
    Request request;
    {
      std::unique_lock lock(mutex_);
      // Idle between runs; Close wakes it for the end.
      wake_.wait(lock, [this] { return !queue_.empty() || closing_; });
      if (queue_.empty())
        return;
      request = std::move(queue_.front());
      queue_.pop_front();
      current_ = request.arrival;
      stopRun_ = request.stopped || closing_;
      transferDeadline_ = stopRun_ ? 0 : INT64_MAX;
    }
    Answer(std::move(request));
  }
}

void UpdateRunQueue::Answer(Request request) {
  UpdateResult result = UpdateResult::kFailed;
  try {
    result = serve_(request);
  } catch (...) {
    result = UpdateResult::kFailed;
  }
  // Nothing of the request outlives its answer.
  ResultCallback done = std::move(request.done);
  const uint64_t arrival = request.arrival;
  request = Request();
  done(result);

  // The stops that waited for this request answer after it, in order.
  std::vector<std::function<void()>> due;
  {
    std::lock_guard lock(mutex_);
    auto it = stopWaiters_.begin();
    while (it != stopWaiters_.end()) {
      if (it->after <= arrival) {
        due.push_back(std::move(it->call));
        it = stopWaiters_.erase(it);
      } else {
        ++it;
      }
    }
    if (queue_.empty()) {
      active_ = false;
      updating_ = false;
    }
  }
  for (auto& call : due)
    call();
}

}  // namespace packages
