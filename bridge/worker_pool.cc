#include "bridge/worker_pool.h"

#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>
#include <utility>

namespace bridge {
namespace {

// Long enough that a page polling every second keeps its threads.
constexpr auto kIdleLife = std::chrono::seconds(10);

}  // namespace

struct WorkerPool::State {
  struct Queued {
    Kind kind;
    std::function<void()> task;
  };

  explicit State(Limits limits) : limits(limits) {}

  // The first queued task that may start now, in arrival order.
  std::deque<Queued>::iterator NextRunnable() {
    for (auto it = queue.begin(); it != queue.end(); ++it) {
      if (it->kind == Kind::kShort || runningLong < limits.longTasks)
        return it;
    }
    return queue.end();
  }

  const Limits limits;
  mutable std::mutex mutex;
  std::condition_variable wake;
  std::deque<Queued> queue;
  size_t threads = 0;
  size_t idle = 0;
  size_t runningLong = 0;
  bool closing = false;
};

namespace {

void ServeQueue(const std::shared_ptr<WorkerPool::State>& state) {
  std::unique_lock lock(state->mutex);
  while (true) {
    auto next = state->NextRunnable();
    if (next == state->queue.end()) {
      if (state->closing && state->queue.empty())
        break;
      ++state->idle;
      const bool woken = state->wake.wait_for(lock, kIdleLife, [&] {
        return state->NextRunnable() != state->queue.end() || state->closing;
      });
      --state->idle;
      if (!woken && state->NextRunnable() == state->queue.end())
        break;
      continue;
    }
    const WorkerPool::Kind kind = next->kind;
    std::function<void()> task = std::move(next->task);
    state->queue.erase(next);
    if (kind == WorkerPool::Kind::kLong)
      ++state->runningLong;
    lock.unlock();
    try {
      task();
    } catch (...) {
      // Tasks answer their own failures; nothing may end the thread.
    }
    task = nullptr;
    lock.lock();
    if (kind == WorkerPool::Kind::kLong) {
      --state->runningLong;
      // A long task held back by the share may start now.
      state->wake.notify_one();
    }
  }
  --state->threads;
}

}  // namespace

WorkerPool& WorkerPool::Shared() {
  static WorkerPool* const pool = new WorkerPool(Limits{});
  return *pool;
}

WorkerPool::WorkerPool(Limits limits)
    : state_(std::make_shared<State>(limits)) {}

WorkerPool::~WorkerPool() {
  {
    std::lock_guard lock(state_->mutex);
    state_->closing = true;
  }
  state_->wake.notify_all();
}

bool WorkerPool::Post(Kind kind, std::function<void()> task) {
  if (!task)
    return false;
  std::unique_lock lock(state_->mutex);
  state_->queue.push_back({kind, std::move(task)});
  // Idle threads take it; otherwise one more thread while under the bound.
  // A long task beyond its share waits for a long one to end instead.
  const bool runnable = kind == Kind::kShort ||
                        state_->runningLong < state_->limits.longTasks;
  if (state_->idle >= state_->queue.size() || !runnable) {
    state_->wake.notify_one();
    return true;
  }
  if (state_->threads >= state_->limits.threads)
    return true;
  try {
    std::thread([state = state_] { ServeQueue(state); }).detach();
    ++state_->threads;
  } catch (...) {
    if (state_->threads == 0) {
      state_->queue.pop_back();
      return false;
    }
  }
  return true;
}

size_t WorkerPool::ThreadCount() const {
  std::lock_guard lock(state_->mutex);
  return state_->threads;
}

}  // namespace bridge
