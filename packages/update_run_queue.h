#ifndef PACKAGES_UPDATE_RUN_QUEUE_H_
#define PACKAGES_UPDATE_RUN_QUEUE_H_

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "packages/install_report.h"
#include "packages/worker_thread.h"

namespace packages {

// The update thread and the start and stop requests it serves one after
// another: a start stops the run going on and those queued, which answer
// first; a stop answers once the runs it stopped have answered.
class UpdateRunQueue : private WorkerThread {
 public:
  // One start request, queued until its turn.
  struct Request {
    uint64_t arrival = 0;
    ProgressCallback progress;
    ResultCallback done;
    std::string text;
    // A stop was taken while it was going or queued.
    bool stopped = false;
  };

  // Runs one request on the update thread and tells how it ended.
  using Serve = std::function<UpdateResult(const Request& request)>;

  explicit UpdateRunQueue(Serve serve);
  ~UpdateRunQueue() override;

  // Queues a request stamped by `stamp`. When nothing is going on,
  // `accept` is asked first and a refusal returns false at once. False
  // too once closed.
  bool Submit(ProgressCallback progress,
              ResultCallback done,
              std::string_view text,
              const std::function<uint64_t()>& stamp,
              const std::function<bool(const std::string& text)>& accept);

  // Stops the run going on and every request queued; `stopped` is called
  // once they have answered.
  void StopAll(std::function<void()> stopped);

  // Stops the run going on at once, for the program's end.
  void StopRun() { stopRun_ = true; }

  // Ends the queue: the run going on is stopped and waited for.
  void Close();

  // True while the run going on should end between packages.
  bool StopRequested() const { return stopRun_.load(); }

  // True once a stopped run's transfer has had its grace.
  bool StopGraceOver() const;

  // True from Submit until its run, and those queued behind it, have ended.
  bool updating() const { return updating_.load(); }

  // How long a stopped run's transfer may go on to complete its package.
  static constexpr std::chrono::seconds kStopGrace{5};

 private:
  // A stop's answer, due once the request `after` has been answered.
  struct StopWaiter {
    uint64_t after = 0;
    std::function<void()> call;
  };

  void Run() override;
  // Runs `request`, answering it and then the stops that wait for it.
  void Answer(Request request);
  // Stops the run going on: at once between packages, its transfer after
  // kStopGrace. Called under mutex_.
  void StopCurrentRunLocked();

  const Serve serve_;
  std::mutex mutex_;
  std::condition_variable wake_;
  bool closing_ = false;
  // A run is going on, or queued.
  bool active_ = false;
  std::deque<Request> queue_;
  // The request whose run is going on.
  uint64_t current_ = 0;
  std::vector<StopWaiter> stopWaiters_;
  std::atomic<bool> stopRun_{false};
  // steady_clock nanoseconds after which a stopped run's transfer ends.
  std::atomic<int64_t> transferDeadline_{INT64_MAX};
  std::atomic<bool> updating_{false};
};

}  // namespace packages

#endif  // PACKAGES_UPDATE_RUN_QUEUE_H_
