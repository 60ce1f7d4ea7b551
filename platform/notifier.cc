/*
 * Every message box is logged first, then either kept by the innermost HeldMessages living on the
 * calling thread or handed straight to the installed notifier. Holders form a per-thread stack
 * through outer_. When a holder ends, it passes its kept messages to the holder outside it, and
 * only the outermost shows them.
 */
#include "platform/notifier.h"

#include <atomic>
#include <string>

#include "platform/message_log.h"

namespace platform {
namespace {
std::atomic<Notifier*> installedNotifier{nullptr};
thread_local HeldMessages* currentHolder = nullptr;
}  // namespace

void SetNotifier(Notifier* notifier) {
  installedNotifier.store(notifier);
}

void ShowMessageBox(std::string_view text, std::string_view caption) {
  LogMessage("%.*s: %.*s", static_cast<int>(caption.size()), caption.data(),
             static_cast<int>(text.size()), text.data());
  // A holder anywhere on this thread's stack delays the box, so a caller holding locks returns
  // without waiting for the GUI thread.
  if (HeldMessages* holder = currentHolder) {
    holder->held_.emplace_back(text, caption);
    return;
  }
  if (Notifier* notifier = installedNotifier.load())
    notifier->ShowMessage(text, caption);
}

HeldMessages::HeldMessages() : outer_(currentHolder) {
  currentHolder = this;
}

HeldMessages::~HeldMessages() {
  // Popped before the loop, so this holder no longer catches messages. Kept messages move outward
  // in their original order.
  currentHolder = outer_;
  for (const auto& [text, caption] : held_) {
    if (outer_) {
      outer_->held_.emplace_back(text, caption);
    } else if (Notifier* notifier = installedNotifier.load()) {
      notifier->ShowMessage(text, caption);
    }
  }
}

}  // namespace platform
