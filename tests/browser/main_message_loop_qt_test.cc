/*
 * Tests MainMessageLoopQt, which is platform::MainMessageLoop::Instance while it lives. Each test
 * builds a QCoreApplication so the loop has a Qt event loop to run on. The tests cover task order,
 * quitting from another thread, tasks posted after the end, and RunOnLoopThread.
 */
#include "browser/main_message_loop_qt.h"

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <memory>
#include <string>
#include <thread>

namespace {

class MainMessageLoopQtTest : public testing::Test {
 protected:
  // Members are built in declaration order, so argc_ and argv_ exist before application_ receives
  // them.
  int argc_ = 1;
  char name_[8] = "loop";
  char* argv_[2] = {name_, nullptr};
  QCoreApplication application_{argc_, argv_};
};

TEST_F(MainMessageLoopQtTest, TasksBeforeRunRunInOrderAndQuitEndsRun) {
  auto loop = std::make_unique<MainMessageLoopQt>();
  EXPECT_EQ(platform::MainMessageLoop::Instance(), loop.get());
  std::string order;
  loop->PostTask([&] { order += "1"; });
  loop->PostClosure([&](char c) { order += c; }, '2');
  loop->PostTask([&] {
    order += "3";
    // A task posted from inside a task runs after those already queued, so 4 comes before 5.
    loop->PostTask([&] {
      order += "5";
      loop->Quit();
    });
  });
  loop->PostTask([&] { order += "4"; });
  EXPECT_EQ(loop->Run(), 0);
  EXPECT_EQ(order, "12345");
  loop.reset();
  EXPECT_EQ(platform::MainMessageLoop::Instance(), nullptr);
}

TEST_F(MainMessageLoopQtTest, QuitFromAnotherThreadWhileRunning) {
  MainMessageLoopQt loop;
  std::thread other;
  bool otherThreadSawLoopThread = true;
  loop.PostTask([&] {
    EXPECT_TRUE(loop.OnLoopThread());
    other = std::thread([&] {
      // Quit is called from a thread that OnLoopThread reports is not the loop's thread.
      otherThreadSawLoopThread = loop.OnLoopThread();
      loop.Quit();
    });
  });
  EXPECT_EQ(loop.Run(), 0);
  other.join();
  EXPECT_FALSE(otherThreadSawLoopThread);
}

TEST_F(MainMessageLoopQtTest, TasksAfterTheEndAreReleasedUnrun) {
  auto loop = std::make_unique<MainMessageLoopQt>();
  bool ran = false;
  auto token = std::make_shared<int>(0);
  // Quit before Run makes Run return 0 at once.
  loop->Quit();
  EXPECT_EQ(loop->Run(), 0);
  loop->PostTask([&ran, token] { ran = true; });
  // A task posted after Run has ended is not kept. The token's use count is back to 1, so the
  // lambda's copy is already gone.
  EXPECT_EQ(token.use_count(), 1);
  loop.reset();
  EXPECT_FALSE(ran);
}

TEST_F(MainMessageLoopQtTest, RunOnLoopThreadRunsNowThereElsePosts) {
  std::string order;
  // No loop: at once.
  platform::RunOnLoopThread([&] { order += "a"; });
  auto loop = std::make_unique<MainMessageLoopQt>();
  std::thread other;
  loop->PostTask([&] {
    // On the loop thread: at once, before this task goes on.
    platform::RunOnLoopThread([&] { order += "b"; });
    order += "c";
    loop->PostTask([&] { order += "d"; });
    other = std::thread([&] {
      // From another thread: posted, after what is queued already.
      platform::RunOnLoopThread([&] {
        EXPECT_TRUE(loop->OnLoopThread());
        order += "e";
        loop->Quit();
      });
    });
  });
  EXPECT_EQ(loop->Run(), 0);
  other.join();
  EXPECT_EQ(order, "abcde");
}

}  // namespace
