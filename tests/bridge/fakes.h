/*
 * Test doubles for the bridge handler. EffectLog gathers lines from any thread under a mutex and
 * hands them back joined, clearing as it goes. FakeWindows writes each window request into that
 * same log, so window effects and operation effects come back in one ordered string. FakeCallback
 * records every Success and Failure, failures as "failure CODE MESSAGE", and wakes threads waiting
 * for the first answer. FakeFrame only reports the URL it was built with.
 */
#ifndef TESTS_BRIDGE_FAKES_H_
#define TESTS_BRIDGE_FAKES_H_

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "bridge/page_frame.h"
#include "bridge/query_callback.h"
#include "bridge/window_opener.h"

namespace bridge {

// Lines written from any thread, read back joined with "; ".
class EffectLog {
 public:
  void Add(std::string line) {
    std::lock_guard lock(mutex_);
    lines_.push_back(std::move(line));
  }
  // Clears what it returns, so each check sees only lines added since the previous Take; an empty
  // log gives "".
  std::string Take() {
    std::lock_guard lock(mutex_);
    std::string joined;
    for (const std::string& line : lines_)
      joined += (joined.empty() ? "" : "; ") + line;
    lines_.clear();
    return joined;
  }

 private:
  std::mutex mutex_;
  std::vector<std::string> lines_;
};

class FakeCallback : public QueryCallback {
 public:
  void Success(const std::string& response) override { Record(response); }
  void Failure(int errorCode, const std::string& errorMessage) override {
    Record("failure " + std::to_string(errorCode) + " " + errorMessage);
  }

  // Blocks until the first answer has come; "" and a failure after 30 s.
  std::string WaitForAnswer() {
    std::unique_lock lock(mutex_);
    // The predicate form returns at once if an answer was recorded before the wait and ignores
    // spurious wakeups; later answers are left for answers() to show.
    if (!answered_.wait_for(lock, std::chrono::seconds(30),
                            [this] { return !answers_.empty(); })) {
      ADD_FAILURE() << "no answer within 30 s";
      return {};
    }
    return answers_.front();
  }
  // The first answer, or a note that none came within `limit`.
  std::string WaitForAnswerWithin(std::chrono::milliseconds limit) {
    std::unique_lock lock(mutex_);
    // seconds(5) converts to 5000 ms, so a missing answer reads "(no answer within 5000 ms)" and
    // shows as a mismatch in the caller's comparison.
    if (!answered_.wait_for(lock, limit, [this] { return !answers_.empty(); }))
      return "(no answer within " + std::to_string(limit.count()) + " ms)";
    return answers_.front();
  }
  std::vector<std::string> answers() {
    std::lock_guard lock(mutex_);
    return answers_;
  }

 private:
  void Record(std::string answer) {
    std::lock_guard lock(mutex_);
    answers_.push_back(std::move(answer));
    // Wakes every thread waiting on answered_, after the answer is stored under the lock.
    answered_.notify_all();
  }

  std::mutex mutex_;
  std::condition_variable answered_;
  std::vector<std::string> answers_;
};

class FakeFrame : public PageFrame {
 public:
  explicit FakeFrame(std::string url) : url_(std::move(url)) {}
  void ExecuteJavaScript(const std::string&) override {}
  std::string GetUrl() const override { return url_; }

 private:
  const std::string url_;
};

class FakeWindows : public WindowOpener {
 public:
  // Keeps a reference, so the log must outlive this fake.
  explicit FakeWindows(EffectLog& log) : log_(log) {}
  void OpenRootWindow(const std::string& address, bool offscreen) override {
    log_.Add("open(" + address + (offscreen ? ",offscreen)" : ",windowed)"));
  }
  void CloseBrowser(const std::shared_ptr<PageFrame>& frame) override {
    log_.Add("close(" + frame->GetUrl() + ")");
  }
  void ShowStartPage() override { log_.Add("showStartPage()"); }

 private:
  EffectLog& log_;
};

}  // namespace bridge

#endif  // TESTS_BRIDGE_FAKES_H_
