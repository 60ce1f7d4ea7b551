#include "platform/notifier.h"

#include <atomic>
#include <cstdio>
#include <string>

namespace platform {
namespace {
std::atomic<Notifier*> installedNotifier{nullptr};
}  // namespace

void SetNotifier(Notifier* notifier) {
  installedNotifier.store(notifier);
}

void ShowMessageBox(std::string_view text, std::string_view caption) {
  std::string line;
  line.append(caption).append(": ").append(text).append("\n");
  std::fwrite(line.data(), 1, line.size(), stderr);
  std::fflush(stderr);
  if (Notifier* notifier = installedNotifier.load())
    notifier->ShowMessage(text, caption);
}

}  // namespace platform
