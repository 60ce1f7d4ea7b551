#include "browser/temp_window_qt.h"

#include <QWidget>

#include "browser/check.h"

namespace {
TempWindowQt* instance = nullptr;
QWidget* instanceWindow = nullptr;
}  // namespace

TempWindowQt::TempWindowQt() {
  instance = this;
  window_ = std::make_unique<QWidget>(nullptr, Qt::Window);
  window_->setGeometry(0, 0, 1, 1);
  window_->setAttribute(Qt::WA_DontShowOnScreen);
  QWidget* hwnd_ = window_.get();
  VARNO_CHECK(hwnd_, "browser/temp_window_qt");
  instanceWindow = hwnd_;
}

TempWindowQt::~TempWindowQt() {
  instance = nullptr;
  instanceWindow = nullptr;
}

QWidget* TempWindowQt::GetWindowHandle() {
  return instance ? instanceWindow : nullptr;
}
