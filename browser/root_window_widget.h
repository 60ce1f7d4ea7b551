#ifndef BROWSER_ROOT_WINDOW_WIDGET_H_
#define BROWSER_ROOT_WINDOW_WIDGET_H_

#include <QMainWindow>

// The native top-level window of a root window. Closing is only asked
// for: the root window decides (closeRequested) and destroys it itself.
class RootWindowWidget : public QMainWindow {
  Q_OBJECT

 public:
  explicit RootWindowWidget(Qt::WindowFlags flags);

 signals:
  void closeRequested();
  void minimizedChanged(bool minimized);

 protected:
  void closeEvent(QCloseEvent* event) override;
  void changeEvent(QEvent* event) override;
};

#endif  // BROWSER_ROOT_WINDOW_WIDGET_H_
