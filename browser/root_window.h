#ifndef BROWSER_ROOT_WINDOW_H_
#define BROWSER_ROOT_WINDOW_H_

#include <memory>
#include <string>

#include "browser/engine_settings.h"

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
  // Called once the window and its page are gone.
  virtual void RootWindowDestroyed(RootWindow* window) = 0;
};

// A top-level window hosting one page.
class RootWindow : public std::enable_shared_from_this<RootWindow> {
 public:
  enum class ShowMode { kNormal, kMinimized, kMaximized };

  virtual ~RootWindow() = default;

  virtual void Initialize(RootWindowOwner* owner,
                          bool offscreen,
                          const WindowBounds& bounds,
                          const BrowserSettings& settings,
                          const std::string& address) = 0;
  virtual void Show(ShowMode mode) = 0;
  virtual void Hide() = 0;
  virtual void SetBounds(int x, int y, int width, int height) = 0;
  // `force` closes without asking and without the page's unload handlers.
  virtual void Close(bool force) = 0;
};

#endif  // BROWSER_ROOT_WINDOW_H_
