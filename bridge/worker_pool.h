#ifndef BRIDGE_WORKER_POOL_H_
#define BRIDGE_WORKER_POOL_H_

#include <cstddef>
#include <functional>
#include <memory>

namespace bridge {

// A bounded set of threads that run the bridge's workers in arrival order.
// Long operations (downloads, streams) may hold only part of the threads,
// so that a burst of them never leaves fetches waiting. Threads start when
// there is work and none is idle, and end after a while without work.
class WorkerPool {
 public:
  enum class Kind { kShort, kLong };

  struct Limits {
    size_t threads = 32;
    size_t longTasks = 8;
  };

  // The pool every query handler uses, never destroyed: its threads may
  // outlive the main loop.
  static WorkerPool& Shared();

  explicit WorkerPool(Limits limits);
  // Idle threads end at once; queued tasks still run. Never waits.
  ~WorkerPool();
  WorkerPool(const WorkerPool&) = delete;
  WorkerPool& operator=(const WorkerPool&) = delete;

  // Queues `task`. A long task waits while the long share is in use; tasks
  // behind it may start first. False when no thread exists and none could
  // be started; the task has not been kept then.
  bool Post(Kind kind, std::function<void()> task);

  // Threads alive now (running or idle), for tests and measurements.
  size_t ThreadCount() const;

  // Shared with the threads, which outlive the pool object.
  struct State;

 private:
  std::shared_ptr<State> state_;
};

}  // namespace bridge

#endif  // BRIDGE_WORKER_POOL_H_
