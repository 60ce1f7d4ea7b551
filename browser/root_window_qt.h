#ifndef BROWSER_ROOT_WINDOW_QT_H_
#define BROWSER_ROOT_WINDOW_QT_H_

#include <QPointer>
#include <memory>
#include <string>

#include "browser/root_window.h"

class BrowserEventHandler;
class BrowserPage;
class QWebEngineProfile;
class QWebEngineView;
class QWidget;

// A top-level Qt window whose whole client area is the page.
class RootWindowQt : public RootWindow {
 public:
  explicit RootWindowQt(QWebEngineProfile* profile);
  ~RootWindowQt() override;

  void Initialize(RootWindowOwner* owner,
                  bool offscreen,
                  const WindowBounds& bounds,
                  const BrowserSettings& settings,
                  const std::string& address) override;
  void Show(ShowMode mode) override;
  void Hide() override;
  void SetBounds(int x, int y, int width, int height) override;
  void Close(bool force) override;

 private:
  void OnWindowDestroyed();

  QWebEngineProfile* const profile_;
  RootWindowOwner* owner_ = nullptr;
  QPointer<QWidget> window_;
  QPointer<QWebEngineView> view_;
  QPointer<BrowserPage> page_;
  std::unique_ptr<BrowserEventHandler> handler_;
};

#endif  // BROWSER_ROOT_WINDOW_QT_H_
