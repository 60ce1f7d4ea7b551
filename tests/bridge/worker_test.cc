/*
 * Tests AnswerOnce and StartWorker. AnswerOnce wraps a query callback so that only one answer
 * reaches it. StartWorker runs a body on its own thread and delivers the body's WorkerAnswer to
 * the callback. The tests cover racing answers, a body that throws, references outliving the
 * caller's, and refusal of missing parts.
 */
#include "bridge/worker.h"

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <stdexcept>
#include <thread>
#include <vector>

#include "platform/answer_texts.h"

#include "bridge/query_callback.h"
#include "tests/bridge/fakes.h"

namespace bridge {
namespace {

// Yields in a loop until every shared owner is gone. After 30 s it records a failure instead of
// hanging.
void WaitUntilReleased(const std::weak_ptr<void>& reference) {
  const auto deadline =
      std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (!reference.expired()) {
    if (std::chrono::steady_clock::now() > deadline) {
      ADD_FAILURE() << "still held after 30 s";
      return;
    }
    std::this_thread::yield();
  }
}

TEST(OnceQueryCallbackTest, RacingAnswersDeliverOne) {
  auto inner = std::make_shared<FakeCallback>();
  const auto once = AnswerOnce(inner);
  // Wrapping an already wrapped callback returns the same object, so it is never wrapped twice.
  EXPECT_EQ(AnswerOnce(once), once);
  std::vector<std::thread> threads;
  for (int i = 0; i < 8; ++i) {
    // Eight threads answer at once, half with success and half with failure. The inner fake must
    // still see exactly one answer.
    threads.emplace_back([&once, i] {
      if (i % 2)
        once->Success(std::to_string(i));
      else
        once->Failure(i, "no");
    });
  }
  for (std::thread& thread : threads)
    thread.join();
  EXPECT_EQ(inner->answers().size(), 1u);
}

TEST(WorkerTest, AnswersOnceFromItsOwnThread) {
  auto callback = std::make_shared<FakeCallback>();
  std::promise<std::thread::id> bodyThread;
  ASSERT_TRUE(StartWorker(callback, [&bodyThread] {
    bodyThread.set_value(std::this_thread::get_id());
    return WorkerAnswer("done");
  }));
  EXPECT_EQ(callback->WaitForAnswer(), "done");
  // The body recorded its own thread id, and it differs from the test's, so the body did not run
  // inline.
  EXPECT_NE(bodyThread.get_future().get(), std::this_thread::get_id());
  EXPECT_EQ(callback->answers().size(), 1u);
}

TEST(WorkerTest, BodyThatThrowsIsAnsweredFailed) {
  auto callback = std::make_shared<FakeCallback>();
  ASSERT_TRUE(StartWorker(
      callback, []() -> WorkerAnswer { throw std::runtime_error("lost"); }));
  EXPECT_EQ(callback->WaitForAnswer(), platform::kAnswerFailed);
}

// The caller drops its frame and callback at once, as OnQuery does; the
// worker keeps both alive until it ends, then lets them go unanswered.
TEST(WorkerTest, KeepsReferencesUntilItEnds) {
  auto callback = std::make_shared<FakeCallback>();
  auto frame = std::make_shared<FakeFrame>("file:///page.html");
  const std::weak_ptr<FakeCallback> weakCallback = callback;
  const std::weak_ptr<FakeFrame> weakFrame = frame;
  std::promise<void> go;
  std::promise<std::string> seen;
  // The body blocks on `go` until the test has reset both of its pointers. The URL read afterwards
  // therefore comes from copies held only by the worker.
  ASSERT_TRUE(
      StartWorker(callback, [frame, ready = go.get_future().share(), &seen] {
        ready.wait();
        seen.set_value(frame->GetUrl());
        return WorkerAnswer();
      }));
  frame.reset();
  callback.reset();
  go.set_value();
  auto url = seen.get_future();
  ASSERT_EQ(url.wait_for(std::chrono::seconds(30)), std::future_status::ready);
  EXPECT_EQ(url.get(), "file:///page.html");
  // Both weak pointers must expire once the worker ends, so nothing is left held.
  WaitUntilReleased(weakFrame);
  WaitUntilReleased(weakCallback);
}

TEST(WorkerTest, NothingToRunIsRefused) {
  // A null body or a null callback each make StartWorker return false.
  EXPECT_FALSE(StartWorker(std::make_shared<FakeCallback>(), nullptr));
  EXPECT_FALSE(StartWorker(nullptr, [] { return WorkerAnswer("x"); }));
}

}  // namespace
}  // namespace bridge
