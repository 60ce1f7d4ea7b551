#ifndef PLATFORM_MAIN_MESSAGE_LOOP_H_
#define PLATFORM_MAIN_MESSAGE_LOOP_H_

#include <functional>
#include <utility>

namespace platform {

// The main thread's loop. It is the one way for any thread to get work onto
// the GUI thread. One instance per process, registered by construction.
class MainMessageLoop {
 public:
  using Task = std::function<void()>;

  MainMessageLoop();
  virtual ~MainMessageLoop();
  MainMessageLoop(const MainMessageLoop&) = delete;
  MainMessageLoop& operator=(const MainMessageLoop&) = delete;

  // The registered loop, or null.
  static MainMessageLoop* Instance();

  // Runs until Quit; returns the exit code.
  virtual int Run() = 0;
  // Makes Run return; callable from any thread, also before Run.
  virtual void Quit() = 0;
  // Runs `task` on the loop thread, in posting order. Tasks posted before Run
  // run once it starts; tasks still queued when the loop goes are released
  // without running.
  virtual void PostTask(Task task) = 0;
  // True on the thread that PostTask targets.
  virtual bool OnLoopThread() const = 0;

  // Binds `function` to copies of `args` and posts it.
  template <typename Function, typename... Args>
  void PostClosure(Function&& function, Args&&... args) {
    PostTask([function = std::forward<Function>(function),
              ... args = std::forward<Args>(args)]() mutable {
      std::invoke(function, args...);
    });
  }
};

// Runs `task` on the loop thread: at once when called there, else posted.
// With no loop (before it is made, after it has gone) it runs at once; no
// window or page exists then for it to touch.
void RunOnLoopThread(MainMessageLoop::Task task);

}  // namespace platform

#endif  // PLATFORM_MAIN_MESSAGE_LOOP_H_
