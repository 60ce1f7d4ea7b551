#ifndef BROWSER_MAIN_MESSAGE_LOOP_QT_H_
#define BROWSER_MAIN_MESSAGE_LOOP_QT_H_

#include <deque>
#include <memory>
#include <mutex>
#include <thread>

#include "platform/main_message_loop.h"

class QObject;

// The main loop on the Qt event loop. Tasks are queued here until Run starts
// and handed to Qt while it runs, so none is lost or run out of order.
class MainMessageLoopQt : public platform::MainMessageLoop {
 public:
  MainMessageLoopQt();
  ~MainMessageLoopQt() override;

  void Quit() override;

 protected:
  int RunLoop() override;
  void PostToLoop(Task task) override;

 private:
  void PostToQtLocked(Task task);

  std::mutex lock_;
  // Receives posted tasks while Run runs; its death drops what is unrun.
  std::unique_ptr<QObject> receiver_;
  std::deque<Task> pending_;
};

#endif  // BROWSER_MAIN_MESSAGE_LOOP_QT_H_
