#ifndef PLATFORM_NOTIFIER_H_
#define PLATFORM_NOTIFIER_H_

#include <string_view>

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

// Writes "caption: text" to standard error, so that users and tests see what
// was shown, then shows the box and returns once it is closed.
void ShowMessageBox(std::string_view text, std::string_view caption);

}  // namespace platform

#endif  // PLATFORM_NOTIFIER_H_
