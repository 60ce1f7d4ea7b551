#ifndef BROWSER_WINDOW_MANAGER_H_
#define BROWSER_WINDOW_MANAGER_H_

#include <memory>
#include <set>
#include <string>

#include "bridge/window_opener.h"
#include "browser/root_window.h"

class QWebEngineProfile;

// Owns every top-level window and ends the main loop when the last is gone.
class WindowManager : public RootWindowOwner, public bridge::WindowOpener {
 public:
  WindowManager(bool quitWhenLastClosed, QWebEngineProfile* globalProfile);
  ~WindowManager() override;

  // An empty address opens the start address.
  std::shared_ptr<RootWindow> OpenRootWindow(bool withControls,
                                             bool offscreen,
                                             const WindowBounds& bounds,
                                             const std::string& address);
  void CloseAllWindows(bool force);

  void RootWindowDestroyed(RootWindow* window) override;

  // For the bridge.
  void OpenRootWindow(const std::string& address, bool offscreen) override;
  void CloseBrowser(const std::shared_ptr<bridge::PageFrame>& frame) override;

  size_t WindowCount() const { return windows_.size(); }

 private:
  const bool quitWhenLastClosed_;
  QWebEngineProfile* const globalProfile_;
  std::set<std::shared_ptr<RootWindow>> windows_;
};

#endif  // BROWSER_WINDOW_MANAGER_H_
