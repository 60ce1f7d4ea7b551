#include "platform/main_message_loop.h"

#include <atomic>

namespace platform {
namespace {
std::atomic<MainMessageLoop*> instance{nullptr};
}  // namespace

MainMessageLoop::MainMessageLoop() {
  instance.store(this);
}

MainMessageLoop::~MainMessageLoop() {
  instance.store(nullptr);
}

MainMessageLoop* MainMessageLoop::Instance() {
  return instance.load();
}

}  // namespace platform
