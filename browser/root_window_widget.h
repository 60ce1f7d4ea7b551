#ifndef BROWSER_ROOT_WINDOW_WIDGET_H_
#define BROWSER_ROOT_WINDOW_WIDGET_H_

#include <QMainWindow>
#include <functional>

class QKeyEvent;

// The native top-level window of a root window. Closing is only asked
// for: the root window decides (closeRequested) and destroys it itself.
class RootWindowWidget : public QMainWindow {
  Q_OBJECT

 public:
  explicit RootWindowWidget(Qt::WindowFlags flags);

  // Keys the page did not handle come back here from the view; true when
  // the window acted on one.
  void SetKeyHandler(std::function<bool(QKeyEvent*)> handler) {
    keyHandler_ = std::move(handler);
  }

 signals:
  void closeRequested();
  void minimizedChanged(bool minimized);

 protected:
  void closeEvent(QCloseEvent* event) override;
  void changeEvent(QEvent* event) override;
  void keyPressEvent(QKeyEvent* event) override;

 private:
  std::function<bool(QKeyEvent*)> keyHandler_;
};

#endif  // BROWSER_ROOT_WINDOW_WIDGET_H_
