#ifndef BROWSER_DEV_TOOLS_WINDOW_H_
#define BROWSER_DEV_TOOLS_WINDOW_H_

#include <QObject>

class QEvent;
class QWebEnginePage;

// With --devtools: F12 in any window of the program opens the engine's
// developer tools for the page that window shows, in a window of their own
// (or raises the one already open). Watches the whole application, so every
// window kind and every popup gets the key without knowing about it.
class DevToolsWindow : public QObject {
 public:
  explicit DevToolsWindow(QObject* parent);

  // Opens or raises the tools of `inspected`; they close with it.
  static void Show(QWebEnginePage* inspected);

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override;
};

#endif  // BROWSER_DEV_TOOLS_WINDOW_H_
