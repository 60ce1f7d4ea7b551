#include "platform/main_message_loop.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

namespace {

using namespace std::chrono_literals;

// A plain loop on the constructing thread, enough to drive the base class.
class TestLoop : public platform::MainMessageLoop {
 public:
  ~TestLoop() override { End(); }

  void Quit() override {
    std::lock_guard lock(mutex_);
    quit_ = true;
    wake_.notify_all();
  }

 protected:
  int RunLoop() override {
    std::unique_lock lock(mutex_);
    const auto deadline = std::chrono::steady_clock::now() + 30s;
    while (!quit_) {
      if (tasks_.empty()) {
        if (wake_.wait_until(lock, deadline) == std::cv_status::timeout)
          return 1;
        continue;
      }
      Task task = std::move(tasks_.front());
      tasks_.pop_front();
      lock.unlock();
      task();
      task = nullptr;
      lock.lock();
    }
    tasks_.clear();
    return 0;
  }
  void PostToLoop(Task task) override {
    std::lock_guard lock(mutex_);
    tasks_.push_back(std::move(task));
    wake_.notify_all();
  }

 private:
  std::mutex mutex_;
  std::condition_variable wake_;
  std::deque<Task> tasks_;
  bool quit_ = false;
};

// Runs `post` on a thread of its own and waits for it, with a deadline.
template <typename Function>
void OnOtherThread(Function post) {
  std::atomic<bool> done{false};
  std::thread other([&] {
    post();
    done = true;
  });
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  while (!done && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(1ms);
  ASSERT_TRUE(done) << "posting thread did not return";
  other.join();
}

TEST(MainMessageLoopTest, TasksPostedAfterTheEndNeverRun) {
  const auto mainThread = std::this_thread::get_id();
  std::atomic<int> ranElsewhere{0};
  std::atomic<int> ranOnMain{0};
  auto token = std::make_shared<int>(0);
  const auto task = [&, token] {
    (std::this_thread::get_id() == mainThread ? ranOnMain : ranElsewhere)++;
  };
  const long held = token.use_count();
  const auto postEveryWay = [&] {
    platform::RunOnLoopThread(task);
    platform::PostToLoopThread(task);
    if (auto* loop = platform::MainMessageLoop::Instance())
      loop->PostTask(task);
  };

  {
    TestLoop loop;
    loop.PostTask([&] { loop.Quit(); });
    EXPECT_EQ(loop.Run(), 0);
    // Ended, still registered.
    OnOtherThread(postEveryWay);
    // Released at the post, not kept for a loop that will not run again.
    EXPECT_EQ(token.use_count(), held);
  }
  // Gone.
  OnOtherThread(postEveryWay);
  EXPECT_EQ(ranElsewhere.load(), 0);
  EXPECT_EQ(ranOnMain.load(), 0);
  EXPECT_EQ(token.use_count(), held);
}

TEST(MainMessageLoopTest, BeforeAnyLoopTasksRunAtOnceThenOnTheLoopThread) {
  {
    // A loop that went before makes the next one start clean.
    TestLoop earlier;
  }
  TestLoop loop;
  std::vector<int> order;
  std::thread other;
  loop.PostTask([&] {
    platform::RunOnLoopThread([&] { order.push_back(1); });
    platform::PostToLoopThread([&] { order.push_back(3); });
    order.push_back(2);
    other = std::thread([&] {
      platform::RunOnLoopThread([&] {
        EXPECT_TRUE(loop.OnLoopThread());
        order.push_back(4);
        loop.Quit();
      });
    });
  });
  EXPECT_EQ(loop.Run(), 0);
  other.join();
  EXPECT_EQ(order, (std::vector<int>{1, 2, 3, 4}));
}

// Workers answer while the loop runs, ends and is destroyed: every task runs
// on the loop thread or not at all, and nothing is touched after it went
// (the sanitizer builds watch the last part).
TEST(MainMessageLoopTest, PostersRacingTheEndAndTheDestruction) {
  for (int round = 0; round < 20; ++round) {
    auto loop = std::make_unique<TestLoop>();
    std::atomic<bool> stop{false};
    std::atomic<int> offThread{0};
    std::atomic<int> ran{0};
    std::vector<std::thread> posters;
    TestLoop* const raw = loop.get();
    for (int i = 0; i < 4; ++i) {
      posters.emplace_back([&, i] {
        while (!stop) {
          auto task = [&, raw] {
            if (!raw->OnLoopThread())
              ++offThread;
            ++ran;
          };
          if (i % 2)
            platform::RunOnLoopThread(task);
          else
            platform::PostToLoopThread(task);
        }
      });
    }
    loop->PostTask([&] {
      std::this_thread::sleep_for(2ms);
      loop->Quit();
    });
    EXPECT_EQ(loop->Run(), 0);
    loop.reset();
    std::this_thread::sleep_for(1ms);
    stop = true;
    for (std::thread& poster : posters)
      poster.join();
    EXPECT_EQ(offThread.load(), 0) << "round " << round;
  }
}

}  // namespace
