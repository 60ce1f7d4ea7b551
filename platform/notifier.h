#ifndef PLATFORM_NOTIFIER_H_
#define PLATFORM_NOTIFIER_H_

#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace platform {

// Shows message boxes for the core. The browser side installs one that shows
// a modal box on the GUI thread; callers on other threads wait until the box
// is closed.
class Notifier {
 public:
  virtual ~Notifier() = default;
  virtual void ShowMessage(std::string_view text, std::string_view caption) = 0;
};

// Installs the process-wide notifier (null removes it). Not owned.
void SetNotifier(Notifier* notifier);

// Logs "caption: text" (LogMessage), so that users and tests see what was
// shown, then shows the box and returns once it is closed. While a
// HeldMessages lives on the calling thread the box waits for its end.
void ShowMessageBox(std::string_view text, std::string_view caption);

// A box waits for the GUI thread, and a lock held meanwhile can stall that
// thread for good. Boxes asked for on this thread while one of these lives
// are logged at once and shown when it ends: declare it before the locks
// of a scope, so that it ends after they are released.
class HeldMessages {
 public:
  HeldMessages();
  ~HeldMessages();
  HeldMessages(const HeldMessages&) = delete;
  HeldMessages& operator=(const HeldMessages&) = delete;

 private:
  friend void ShowMessageBox(std::string_view, std::string_view);

  HeldMessages* const outer_;
  std::vector<std::pair<std::string, std::string>> held_;
};

}  // namespace platform

#endif  // PLATFORM_NOTIFIER_H_
