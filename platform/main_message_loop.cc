#include "platform/main_message_loop.h"

#include <atomic>
#include <utility>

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

void RunOnLoopThread(MainMessageLoop::Task task) {
  MainMessageLoop* loop = MainMessageLoop::Instance();
  if (loop && !loop->OnLoopThread())
    loop->PostTask(std::move(task));
  else
    task();
}

}  // namespace platform
