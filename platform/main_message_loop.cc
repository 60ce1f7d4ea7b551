#include "platform/main_message_loop.h"

#include <utility>

namespace platform {
namespace {

// Guards the registered loop against its destruction while a thread posts
// through it. Never destroyed: detached workers may post during exit.
std::mutex& RegistryMutex() {
  static auto* const mutex = new std::mutex;
  return *mutex;
}

MainMessageLoop* instance = nullptr;
// A loop was registered and has gone; posts are dropped until the next.
bool instanceGone = false;

enum class Delivery { kNow, kPosted, kDropped };

// Hands `task` to the registered loop unless it should run here and now.
Delivery Deliver(MainMessageLoop::Task& task, bool runHereOnLoopThread) {
  std::lock_guard lock(RegistryMutex());
  if (!instance)
    return instanceGone ? Delivery::kDropped : Delivery::kNow;
  if (runHereOnLoopThread && instance->OnLoopThread())
    return Delivery::kNow;
  instance->PostTask(std::move(task));
  return Delivery::kPosted;
}

void RunOrPost(MainMessageLoop::Task task, bool runHereOnLoopThread) {
  if (Deliver(task, runHereOnLoopThread) == Delivery::kNow)
    task();
  // A dropped task is released here, outside the lock: what it holds may
  // take locks of its own when it goes.
}

}  // namespace

MainMessageLoop::MainMessageLoop() : loopThread_(std::this_thread::get_id()) {
  std::lock_guard lock(RegistryMutex());
  instance = this;
  instanceGone = false;
}

MainMessageLoop::~MainMessageLoop() {
  End();
  std::lock_guard lock(RegistryMutex());
  if (instance == this) {
    instance = nullptr;
    instanceGone = true;
  }
}

MainMessageLoop* MainMessageLoop::Instance() {
  std::lock_guard lock(RegistryMutex());
  return instance;
}

bool MainMessageLoop::OnLoopThread() const {
  return std::this_thread::get_id() == loopThread_;
}

int MainMessageLoop::Run() {
  const int result = RunLoop();
  End();
  return result;
}

void MainMessageLoop::PostTask(Task task) {
  std::unique_lock lock(postMutex_);
  if (ended_) {
    lock.unlock();
    return;  // `task` is released unrun
  }
  PostToLoop(std::move(task));
}

void MainMessageLoop::End() {
  std::lock_guard lock(postMutex_);
  ended_ = true;
}

void RunOnLoopThread(MainMessageLoop::Task task) {
  RunOrPost(std::move(task), true);
}

void PostToLoopThread(MainMessageLoop::Task task) {
  RunOrPost(std::move(task), false);
}

}  // namespace platform
