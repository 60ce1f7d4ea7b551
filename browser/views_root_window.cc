#include "browser/views_root_window.h"

void ViewsRootWindow::BuildControls(QMainWindow* window, QVBoxLayout* layout) {
  // This kind always has its controls, sized by their text.
  withControls_ = true;
  AddToolbar(window, layout, false, 0,
             ScaledSize(kToolbarHeight, ScreenScaleFactor()), nullptr);
}

Qt::WindowFlags ViewsRootWindow::WindowFlags() const {
  Qt::WindowFlags flags = Qt::Window;
  if (settings_.hideFrame)
    flags |= Qt::FramelessWindowHint;
  return flags;
}
