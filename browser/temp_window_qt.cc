/*
 * Keeps one hidden 1×1 top-level widget alive and makes it reachable through a static pointer set
 * by the constructor and cleared by the destructor.
 */
#include "browser/temp_window_qt.h"

#include <QWidget>

#include "browser/check.h"

namespace {
TempWindowQt* instance = nullptr;
}  // namespace

TempWindowQt::TempWindowQt() {
  instance = this;
  window_ = std::make_unique<QWidget>(nullptr, Qt::Window);
  VARNO_CHECK(window_, "browser/temp_window_qt");
  window_->setGeometry(0, 0, 1, 1);
  // Never drawn on screen, though it is a real window.
  window_->setAttribute(Qt::WA_DontShowOnScreen);
}

TempWindowQt::~TempWindowQt() {
  instance = nullptr;
}

QWidget* TempWindowQt::GetWindowHandle() {
  return instance ? instance->window_.get() : nullptr;
}
