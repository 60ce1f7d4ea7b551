#ifndef PACKAGES_WORKER_THREAD_H_
#define PACKAGES_WORKER_THREAD_H_

#include <atomic>
#include <mutex>
#include <thread>

namespace packages {

// A restartable background thread that runs Run once per Start, at a raised
// priority where the process may raise it. Run asks IsRunning to learn
// whether it should stop early.
class WorkerThread {
 public:
  WorkerThread() = default;
  // Derived classes stop the thread in their own destructor, before their
  // part of the object goes.
  virtual ~WorkerThread();
  WorkerThread(const WorkerThread&) = delete;
  WorkerThread& operator=(const WorkerThread&) = delete;

  // Starts a new thread that runs Run. A thread from an earlier
  // Start is asked to stop and waited for first. False when no thread could
  // be started.
  bool Start();

  // Asks the thread to stop; with `wait`, returns once it has ended. Run
  // itself may call Stop(false).
  void Stop(bool wait);

  // True from Start until Run returns or Stop asks it to end.
  bool IsRunning() const { return keepRunning_.load(); }

  // True while a started thread has not been waited for.
  bool HasThread();

 protected:
  virtual void Run() = 0;

 private:
  void Join();

  std::atomic<bool> keepRunning_{false};
  std::mutex threadMutex_;
  std::thread thread_;
};

}  // namespace packages

#endif  // PACKAGES_WORKER_THREAD_H_
