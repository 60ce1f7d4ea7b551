#include "browser/qt_notifier.h"

#include <QApplication>
#include <QMessageBox>
#include <QString>
#include <QThread>
#include <cstdlib>
#include <memory>

#include "platform/main_message_loop.h"

namespace {

void ExecMessageBox(const QString& text, const QString& caption) {
  QMessageBox box(QMessageBox::NoIcon, caption, text, QMessageBox::Ok);
  box.exec();
}

bool HasDisplay() {
  return getenv("DISPLAY") || getenv("WAYLAND_DISPLAY") ||
         getenv("QT_QPA_PLATFORM");
}

}  // namespace

QtNotifier::QtNotifier() {
  platform::SetNotifier(this);
}

QtNotifier::~QtNotifier() {
  platform::SetNotifier(nullptr);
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

  platform::MainMessageLoop* loop = platform::MainMessageLoop::Instance();
  struct Shown {
    bool done = false;
  };
  auto shown = std::make_shared<Shown>();
  {
    std::lock_guard<std::mutex> guard(lock_);
    if (!loop || !loopRunning_)
      return;
  }
  loop->PostTask([this, shown, qtText, qtCaption] {
    ExecMessageBox(qtText, qtCaption);
    std::lock_guard<std::mutex> guard(lock_);
    shown->done = true;
    changed_.notify_all();
  });
  std::unique_lock<std::mutex> guard(lock_);
  changed_.wait(guard, [&] { return shown->done || !loopRunning_; });
}
