#ifndef BROWSER_QT_NOTIFIER_H_
#define BROWSER_QT_NOTIFIER_H_

#include <QString>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <string_view>

#include "platform/notifier.h"

// Message boxes as modal Qt dialogs without a parent. Another thread's box
// is shown on the GUI thread while the caller waits; boxes of several
// threads come one after the other, never on top of each other. Once the
// loop has stopped, such boxes are only logged, so that no thread waits on
// a loop that will not run again.
class QtNotifier : public platform::Notifier {
 public:
  QtNotifier();
  ~QtNotifier() override;

  void ShowMessage(std::string_view text, std::string_view caption) override;

  // Called when the loop starts and after it ends.
  void SetLoopRunning(bool running);

 private:
  struct Box {
    QString text;
    QString caption;
    bool closed = false;
  };

  // GUI thread: shows the queued boxes in turn until none is left.
  void ShowQueuedBoxes();

  std::mutex lock_;
  std::condition_variable changed_;
  bool loopRunning_ = false;
  std::deque<std::shared_ptr<Box>> queued_;
  bool showing_ = false;
};

#endif  // BROWSER_QT_NOTIFIER_H_
