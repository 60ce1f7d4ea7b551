/*
 * Runs the platform main loop on Qt's event loop. Tasks posted before RunLoop wait in pending_.
 * RunLoop then creates receiver_, hands the waiting tasks to Qt in posting order and calls
 * QCoreApplication::exec. While receiver_ exists, PostToLoop queues each task on Qt directly.
 * lock_ guards receiver_ and pending_ against posts from other threads.
 */
#include "browser/main_message_loop_qt.h"

#include <QCoreApplication>
#include <QObject>

MainMessageLoopQt::MainMessageLoopQt() = default;

MainMessageLoopQt::~MainMessageLoopQt() {
  End();
  std::lock_guard<std::mutex> guard(lock_);
  receiver_.reset();
  pending_.clear();
}

int MainMessageLoopQt::RunLoop() {
  {
    std::lock_guard<std::mutex> guard(lock_);
    receiver_ = std::make_unique<QObject>();
    // The flush runs under lock_, so a post from another thread waits until every earlier task is
    // queued and cannot overtake them.
    while (!pending_.empty()) {
      PostToQtLocked(std::move(pending_.front()));
      pending_.pop_front();
    }
  }
  const int result = QCoreApplication::exec();
  std::lock_guard<std::mutex> guard(lock_);
  receiver_.reset();
  return result;
}

void MainMessageLoopQt::Quit() {
  // As a task, so that a Quit before Run still ends the loop once it runs.
  PostTask([] { QCoreApplication::exit(0); });
}

void MainMessageLoopQt::PostToLoop(Task task) {
  std::lock_guard<std::mutex> guard(lock_);
  // A non-null receiver_ means RunLoop is between its flush and the end of exec, so Qt can take
  // the task at once.
  if (receiver_)
    PostToQtLocked(std::move(task));
  else
    pending_.push_back(std::move(task));
}

void MainMessageLoopQt::PostToQtLocked(Task task) {
  QMetaObject::invokeMethod(receiver_.get(), std::move(task),
                            Qt::QueuedConnection);
}
