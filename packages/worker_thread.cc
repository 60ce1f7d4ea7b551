#include "packages/worker_thread.h"

#include <sys/resource.h>
#include <unistd.h>

#include <cerrno>

namespace packages {
namespace {

// Two nice levels above the thread's current one; without the right to do
// so the thread keeps its priority.
void RaisePriority() {
  const pid_t self = gettid();
  errno = 0;
  const int current = getpriority(PRIO_PROCESS, static_cast<id_t>(self));
  if (errno == 0)
    setpriority(PRIO_PROCESS, static_cast<id_t>(self), current - 2);
}

}  // namespace

WorkerThread::~WorkerThread() {
  Stop(true);
}

bool WorkerThread::Start() {
  std::lock_guard lock(threadMutex_);
  keepRunning_ = false;
  Join();
  // Set here rather than in the thread, so that a Stop right after Start is
  // not lost.
  keepRunning_ = true;
  try {
    thread_ = std::thread([this] {
      RaisePriority();
      try {
        Run();
      } catch (...) {
        // Run reports its own failures; nothing may leave the thread.
      }
      keepRunning_ = false;
    });
  } catch (...) {
    keepRunning_ = false;
    return false;
  }
  return true;
}

void WorkerThread::Stop(bool wait) {
  keepRunning_ = false;
  if (!wait)
    return;
  std::lock_guard lock(threadMutex_);
  Join();
}

bool WorkerThread::HasThread() {
  std::lock_guard lock(threadMutex_);
  return thread_.joinable();
}

void WorkerThread::Join() {
  if (!thread_.joinable())
    return;
  // The thread cannot wait for itself; it ends on its own.
  if (thread_.get_id() == std::this_thread::get_id())
    thread_.detach();
  else
    thread_.join();
}

}  // namespace packages
