#ifndef BROWSER_VIEWS_ROOT_WINDOW_H_
#define BROWSER_VIEWS_ROOT_WINDOW_H_

#include "browser/root_window_qt.h"

// The window kind used with "use-views": a toolbar of its own (Back,
// Forward, Reload, address field) on every window, and no frame with
// "hide-frame".
class ViewsRootWindow : public RootWindowQt {
 public:
  using RootWindowQt::RootWindowQt;

 protected:
  void BuildControls(QMainWindow* window, QVBoxLayout* layout) override;
  Qt::WindowFlags WindowFlags() const override;
};

#endif  // BROWSER_VIEWS_ROOT_WINDOW_H_
