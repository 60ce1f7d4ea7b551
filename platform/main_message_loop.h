#ifndef PLATFORM_MAIN_MESSAGE_LOOP_H_
#define PLATFORM_MAIN_MESSAGE_LOOP_H_

#include <functional>
#include <mutex>
#include <thread>
#include <utility>

namespace platform {

// The main thread's loop. It is the one way for any thread to get work onto
// the GUI thread. One instance per process, registered by construction.
//
// Once Run has returned the loop has ended: a task posted from then on is
// released unrun on the posting thread, and the loop's own implementation is
// never called again, so that a worker answering late cannot reach windows
// being torn down nor a loop being destroyed.
class MainMessageLoop {
 public:
  using Task = std::function<void()>;

  MainMessageLoop();
  virtual ~MainMessageLoop();
  MainMessageLoop(const MainMessageLoop&) = delete;
  MainMessageLoop& operator=(const MainMessageLoop&) = delete;

  // The registered loop, or null. Threads other than the loop's post through
  // RunOnLoopThread or PostToLoopThread, which hold the loop while they post.
  static MainMessageLoop* Instance();

  // Runs until Quit; returns the exit code. The loop has ended afterwards.
  int Run();
  // Makes Run return; callable from any thread, also before Run.
  virtual void Quit() = 0;
  // Runs `task` on the loop thread, in posting order. Tasks posted before Run
  // run once it starts; tasks still queued when the loop ends, and tasks
  // posted after that, are released without running.
  void PostTask(Task task);
  // True on the thread that PostTask targets: the one that made the loop.
  bool OnLoopThread() const;

  // Binds `function` to copies of `args` and posts it.
  template <typename Function, typename... Args>
  void PostClosure(Function&& function, Args&&... args) {
    PostTask([function = std::forward<Function>(function),
              ... args = std::forward<Args>(args)]() mutable {
      std::invoke(function, args...);
    });
  }

 protected:
  virtual int RunLoop() = 0;
  // Queues `task` for the loop thread; never called once the loop has ended.
  virtual void PostToLoop(Task task) = 0;
  // Ends the loop for posters. Derived destructors call it first, so that no
  // post reaches them while they are destroyed.
  void End();

 private:
  const std::thread::id loopThread_;
  std::mutex postMutex_;
  bool ended_ = false;
};

// Runs `task` on the loop thread: at once when called there (also during
// shutdown, which closes windows there), else posted. Before any loop is made
// it runs at once (no window or page exists yet for it to touch); from
// another thread once the loop has ended, or has gone, it is released unrun.
void RunOnLoopThread(MainMessageLoop::Task task);

// Posts `task` to the loop thread, also from the loop thread itself, to run
// after what is queued. Before any loop is made it runs at once; once the
// loop has ended, or has gone, it is released unrun.
void PostToLoopThread(MainMessageLoop::Task task);

}  // namespace platform

#endif  // PLATFORM_MAIN_MESSAGE_LOOP_H_
