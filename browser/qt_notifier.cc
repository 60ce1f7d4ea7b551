/*
 * Shows message boxes on behalf of the platform notifier, registering itself in the constructor
 * and unregistering in the destructor. A caller on the GUI thread gets its box at once. A caller
 * on another thread queues its box, posts ShowQueuedBoxes to the loop if no drain is running, and
 * blocks on the condition variable until its box is closed or the loop stops. Before any
 * application exists, a temporary QApplication is built just for the box.
 */
#include "browser/qt_notifier.h"

#include <QApplication>
#include <QMessageBox>
#include <QString>
#include <QThread>
#include <memory>

#include "browser/program_switches.h"
#include "platform/main_message_loop.h"

namespace {

void ExecMessageBox(const QString& text, const QString& caption) {
  QMessageBox box(QMessageBox::NoIcon, caption, text, QMessageBox::Ok);
  box.exec();
}

}  // namespace

QtNotifier::QtNotifier() {
  platform::SetNotifier(this);
}

QtNotifier::~QtNotifier() {
  platform::SetNotifier(nullptr);
  // Clearing the running flag wakes any worker still waiting, so none stays blocked past
  // destruction.
  SetLoopRunning(false);
}

void QtNotifier::SetLoopRunning(bool running) {
  std::lock_guard<std::mutex> guard(lock_);
  loopRunning_ = running;
  changed_.notify_all();
}

void QtNotifier::ShowMessage(std::string_view text, std::string_view caption) {
  const QString qtText = QString::fromUtf8(text.data(), text.size());
  const QString qtCaption = QString::fromUtf8(caption.data(), caption.size());

  if (!QCoreApplication::instance()) {
    // A failure before the application exists (the data folder): bring up
    // just enough of Qt to show the box.
    if (!HasDisplay())
      return;
    // These are static because QApplication keeps references to argc and argv while it lives.
    static int argc = 1;
    static char name[] = "VARNOZuvizuv";
    static char* argv[] = {name, nullptr};
    QApplication application(argc, argv);
    ExecMessageBox(qtText, qtCaption);
    return;
  }
  if (QThread::currentThread() == QCoreApplication::instance()->thread()) {
    ExecMessageBox(qtText, qtCaption);
    return;
  }

  auto box = std::make_shared<Box>(Box{qtText, qtCaption});
  std::unique_lock<std::mutex> guard(lock_);
  // Once the loop has stopped, the box is not shown, so the caller never waits on a loop that will
  // not run.
  if (!loopRunning_)
    return;
  queued_.push_back(box);
  // `showing_` keeps a single drain posted at a time; later boxes join the queue it is already
  // working through.
  if (!showing_) {
    showing_ = true;
    platform::PostToLoopThread([this] { ShowQueuedBoxes(); });
  }
  // The worker waits for its box; the GUI thread never waits for it.
  changed_.wait(guard, [&] { return box->closed || !loopRunning_; });
}

void QtNotifier::ShowQueuedBoxes() {
  while (true) {
    std::shared_ptr<Box> box;
    {
      std::lock_guard<std::mutex> guard(lock_);
      if (queued_.empty() || !loopRunning_) {
        queued_.clear();
        showing_ = false;
        return;
      }
      box = queued_.front();
      queued_.pop_front();
    }
    // The box runs outside the lock so other threads can queue meanwhile.
    ExecMessageBox(box->text, box->caption);
    std::lock_guard<std::mutex> guard(lock_);
    box->closed = true;
    changed_.notify_all();
  }
}
