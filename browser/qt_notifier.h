#ifndef BROWSER_QT_NOTIFIER_H_
#define BROWSER_QT_NOTIFIER_H_

#include <condition_variable>
#include <mutex>
#include <string_view>

#include "platform/notifier.h"

// Message boxes as modal Qt dialogs without a parent. Another thread's box
// is shown on the GUI thread while the caller waits; once the loop has
// stopped, such boxes are only logged, so that no thread waits on a loop
// that will not run again.
class QtNotifier : public platform::Notifier {
 public:
  QtNotifier();
  ~QtNotifier() override;

  void ShowMessage(std::string_view text, std::string_view caption) override;

  // Called when the loop starts and after it ends.
  void SetLoopRunning(bool running);

 private:
  std::mutex lock_;
  std::condition_variable changed_;
  bool loopRunning_ = false;
};

#endif  // BROWSER_QT_NOTIFIER_H_
