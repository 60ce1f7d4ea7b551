#include "platform/notifier.h"

#include <atomic>
#include <cstdio>
#include <string>

namespace platform {
namespace {
std::atomic<Notifier*> installedNotifier{nullptr};
thread_local HeldMessages* currentHolder = nullptr;
}  // namespace

void SetNotifier(Notifier* notifier) {
  installedNotifier.store(notifier);
}

void ShowMessageBox(std::string_view text, std::string_view caption) {
  std::string line;
  line.append(caption).append(": ").append(text).append("\n");
  std::fwrite(line.data(), 1, line.size(), stderr);
  std::fflush(stderr);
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
