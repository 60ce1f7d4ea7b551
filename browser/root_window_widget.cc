/*
 * Turns a native close into closeRequested, reports every window state change as minimizedChanged,
 * and lets the key handler take keys first.
 */
#include "browser/root_window_widget.h"

#include <QCloseEvent>
#include <QKeyEvent>

RootWindowWidget::RootWindowWidget(Qt::WindowFlags flags)
    : QMainWindow(nullptr, flags) {}

void RootWindowWidget::closeEvent(QCloseEvent* event) {
  // Ignored, so the window stays until its owner destroys it.
  event->ignore();
  emit closeRequested();
}

void RootWindowWidget::changeEvent(QEvent* event) {
  if (event->type() == QEvent::WindowStateChange)
    emit minimizedChanged(isMinimized());
  QMainWindow::changeEvent(event);
}

void RootWindowWidget::keyPressEvent(QKeyEvent* event) {
  if (keyHandler_ && keyHandler_(event)) {
    event->accept();
    return;
  }
  QMainWindow::keyPressEvent(event);
}
