#ifndef BROWSER_ROOT_WINDOW_H_
#define BROWSER_ROOT_WINDOW_H_

#include <QIcon>
#include <memory>
#include <string>

#include "browser/engine_settings.h"

class BrowserPage;
class QWebEngineNewWindowRequest;
class QWebEngineProfile;
class QWidget;
class RootWindow;

// A rectangle in screen pixels; no width or no height means "default".
struct WindowBounds {
  int x = 0;
  int y = 0;
  int width = 0;
  int height = 0;
  bool IsEmpty() const { return width <= 0 || height <= 0; }
};

// How a root window talks back to whoever owns it.
class RootWindowOwner {
 public:
  virtual ~RootWindowOwner() = default;
  // The profile (request context) a new browser of `window` uses.
  virtual std::shared_ptr<QWebEngineProfile> RequestContextFor(
      RootWindow* window) = 0;
  virtual QIcon DefaultWindowIcon() = 0;
  virtual void TestRequested(RootWindow* window, int testId) = 0;
  virtual void ExitRequested(RootWindow* window) = 0;
  // Called once both the window and its page are gone.
  virtual void RootWindowDestroyed(RootWindow* window) = 0;
};

// A top-level window hosting one page.
class RootWindow : public std::enable_shared_from_this<RootWindow> {
 public:
  enum class ShowMode { kNormal = 0, kMinimized = 1, kMaximized = 2 };

  virtual ~RootWindow() = default;

  virtual void Initialize(RootWindowOwner* owner,
                          bool offscreen,
                          const WindowBounds& bounds,
                          const BrowserSettings& settings,
                          const std::string& address) = 0;
  // A window for a page the engine opens on another page's behalf; the
  // request is answered with the new page before this returns.
  virtual void InitializeAsPopup(RootWindowOwner* owner,
                                 bool withControls,
                                 bool offscreen,
                                 QWebEngineNewWindowRequest& request,
                                 const BrowserSettings& settings) = 0;
  virtual void Show(ShowMode mode) = 0;
  virtual void Hide() = 0;
  virtual void SetBounds(int x, int y, int width, int height) = 0;
  // `force` destroys the window at once; otherwise the user is asked.
  virtual void Close(bool force) = 0;
  virtual void SetDeviceScaleFactor(float factor) = 0;
  virtual float GetDeviceScaleFactor() = 0;
  virtual BrowserPage* GetBrowser() = 0;
  virtual QWidget* GetWindowHandle() = 0;
};

#endif  // BROWSER_ROOT_WINDOW_H_
