/*
 * Tests that ShowMessageBox logs "caption: text" to stderr and then passes the pair to the
 * installed Notifier, that nothing is shown without one, and that inside HeldMessages scopes the
 * message is logged at once but shown only when the outermost scope ends, in order and with no
 * lock of the scope held.
 */
#include "platform/notifier.h"

#include <gtest/gtest.h>

#include <mutex>
#include <string>
#include <vector>

namespace platform {
namespace {

// Keeps each shown message as "caption|text", so tests compare order and content in one vector.
class RecordingNotifier : public Notifier {
 public:
  void ShowMessage(std::string_view text, std::string_view caption) override {
    shown.push_back(std::string(caption) + "|" + std::string(text));
  }
  std::vector<std::string> shown;
};

TEST(NotifierTest, LogsThenShows) {
  RecordingNotifier notifier;
  SetNotifier(&notifier);
  testing::internal::CaptureStderr();
  ShowMessageBox("Impossibile scaricare il file", "Errore");
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            "Errore: Impossibile scaricare il file\n");
  SetNotifier(nullptr);
  ShowMessageBox("not shown", "Warning");
  EXPECT_EQ(notifier.shown,
            std::vector<std::string>{"Errore|Impossibile scaricare il file"});
}

// The box of a scope that holds a lock comes after the lock is released,
// and only once the outermost holder ends.
TEST(NotifierTest, HeldMessagesAreShownAfterTheLocksOfTheirScope) {
  std::mutex lock;
  struct LockCheckingNotifier : RecordingNotifier {
    explicit LockCheckingNotifier(std::mutex& lock) : lock(lock) {}
    void ShowMessage(std::string_view text, std::string_view caption) override {
      // A successful try_lock shows the mutex is free at the moment of showing; it is unlocked at
      // once, so the check leaves the mutex as it found it.
      const bool free = lock.try_lock();
      if (free)
        lock.unlock();
      RecordingNotifier::ShowMessage(text, caption);
      shown.back() += free ? " (lock free)" : " (lock held)";
    }
    std::mutex& lock;
  } notifier(lock);
  SetNotifier(&notifier);
  testing::internal::CaptureStderr();
  {
    HeldMessages outer;
    {
      HeldMessages inner;
      // The guard is declared after inner, so it is destroyed first: the lock is already free when
      // inner ends.
      std::lock_guard guard(lock);
      ShowMessageBox("first", "Error");
      ShowMessageBox("second", "Error");
    }
    // inner is not the outermost scope, so its messages wait for outer.
    EXPECT_TRUE(notifier.shown.empty());
    // Declared after outer, this guard is also released before outer ends and shows all three
    // messages.
    std::lock_guard guard(lock);
    ShowMessageBox("third", "Warning");
  }
  // Logged when asked for, shown in order afterwards.
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            "Error: first\nError: second\nWarning: third\n");
  EXPECT_EQ(notifier.shown,
            (std::vector<std::string>{"Error|first (lock free)",
                                      "Error|second (lock free)",
                                      "Warning|third (lock free)"}));
  // With no scope open, a box is shown at once.
  ShowMessageBox("now", "Error");
  EXPECT_EQ(notifier.shown.back(), "Error|now (lock free)");
  SetNotifier(nullptr);
}

}  // namespace
}  // namespace platform
