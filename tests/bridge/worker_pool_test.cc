/*
 * Tests WorkerPool, which runs posted short and long tasks on a bounded number of threads. A Gate
 * holds every task until the test opens it. This lets the test count how many tasks run at once,
 * see which started and in what order, and prove that each task ran exactly once. Every wait has a
 * 30 s deadline, so a hang becomes a failure instead of a stuck test.
 */
#include "bridge/worker_pool.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <vector>

namespace bridge {
namespace {

using Kind = WorkerPool::Kind;
constexpr auto kDeadline = std::chrono::seconds(30);

// Tasks that wait for the test to open the gate, and a record of what ran.
class Gate {
 public:
  void Open() {
    std::lock_guard lock(mutex_);
    open_ = true;
    changed_.notify_all();
  }

  // The task body: records `name`, then waits for the gate.
  void Pass(const std::string& name) {
    std::unique_lock lock(mutex_);
    started_.push_back(name);
    ++running_;
    changed_.notify_all();
    // wait_for returns false if the deadline passes while the gate is still shut. The counters are
    // updated either way, so WaitFor callers are still woken.
    const bool opened =
        changed_.wait_for(lock, kDeadline, [this] { return open_; });
    --running_;
    ++finished_;
    changed_.notify_all();
    if (!opened)
      ADD_FAILURE() << name << " waited for the gate in vain";
  }

  // Waits until `started` tasks have begun (and `finished` have ended).
  bool WaitFor(size_t started, size_t finished = 0) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, kDeadline, [&] {
      return started_.size() >= started && finished_ >= finished;
    });
  }

  std::vector<std::string> Started() {
    std::lock_guard lock(mutex_);
    return started_;
  }
  size_t Running() {
    std::lock_guard lock(mutex_);
    return running_;
  }

 private:
  // mutex_ guards every field below it. changed_ is notified on every change, so both Pass and
  // WaitFor wake up and recheck their conditions.
  std::mutex mutex_;
  std::condition_variable changed_;
  bool open_ = false;
  std::vector<std::string> started_;
  size_t running_ = 0;
  size_t finished_ = 0;
};

TEST(WorkerPoolTest, BoundedThreadsRunEveryTaskOnce) {
  WorkerPool pool({.threads = 4, .longTasks = 2});
  Gate gate;
  constexpr int kTasks = 200;
  for (int i = 0; i < kTasks; ++i) {
    ASSERT_TRUE(pool.Post(i % 3 ? Kind::kShort : Kind::kLong,
                          [&gate, i] { gate.Pass(std::to_string(i)); }));
  }
  ASSERT_TRUE(gate.WaitFor(4));
  // With the gate shut, exactly four tasks hold the four threads, and the pool has started no more
  // threads than that.
  EXPECT_EQ(gate.Running(), 4u);
  EXPECT_EQ(pool.ThreadCount(), 4u);
  gate.Open();
  ASSERT_TRUE(gate.WaitFor(kTasks, kTasks)) << gate.Started().size();
  EXPECT_LE(pool.ThreadCount(), 4u);
  auto started = gate.Started();
  std::sort(started.begin(), started.end());
  // std::unique finds no adjacent duplicates after sorting, and the size is 200. Together these
  // prove each task ran once.
  EXPECT_EQ(std::unique(started.begin(), started.end()), started.end());
  EXPECT_EQ(started.size(), static_cast<size_t>(kTasks));
}

TEST(WorkerPoolTest, LongTasksLeaveRoomForShortOnes) {
  WorkerPool pool({.threads = 4, .longTasks = 2});
  Gate gate;
  for (int i = 0; i < 6; ++i)
    pool.Post(Kind::kLong, [&gate, i] { gate.Pass("long" + std::to_string(i)); });
  // Only two long tasks start even though four threads exist. The short task then takes a free
  // thread ahead of the four queued long ones.
  ASSERT_TRUE(gate.WaitFor(2));
  // Arrived after four waiting long ones, yet starts at once.
  pool.Post(Kind::kShort, [&gate] { gate.Pass("short"); });
  ASSERT_TRUE(gate.WaitFor(3));
  EXPECT_EQ(gate.Started().back(), "short");
  EXPECT_EQ(gate.Running(), 3u);
  gate.Open();
  ASSERT_TRUE(gate.WaitFor(7, 7));
  EXPECT_EQ(gate.Started().size(), 7u);
}

TEST(WorkerPoolTest, OneThreadRunsInArrivalOrder) {
  WorkerPool pool({.threads = 1, .longTasks = 1});
  Gate gate;
  // The gate opens before any task is posted, so each task finishes at once. With one thread,
  // short and long tasks alternate strictly in posting order.
  gate.Open();
  std::vector<std::string> expected;
  for (int i = 0; i < 20; ++i) {
    expected.push_back(std::to_string(i));
    pool.Post(i % 2 ? Kind::kLong : Kind::kShort,
              [&gate, i] { gate.Pass(std::to_string(i)); });
  }
  ASSERT_TRUE(gate.WaitFor(20, 20));
  EXPECT_EQ(gate.Started(), expected);
  // Posting a null task is refused with false.
  EXPECT_FALSE(pool.Post(Kind::kShort, nullptr));
}

}  // namespace
}  // namespace bridge
