#ifndef BROWSER_WINDOW_MANAGER_H_
#define BROWSER_WINDOW_MANAGER_H_

#include <QIcon>
#include <memory>
#include <optional>
#include <set>
#include <string>

#include "bridge/window_opener.h"
#include "browser/root_window.h"

class QWebEngineProfile;
class TempWindowQt;

// Owns every top-level window and ends the main loop when the last is gone.
class WindowManager : public RootWindowOwner, public bridge::WindowOpener {
 public:
  WindowManager(bool quitWhenLastClosed, QWebEngineProfile* globalProfile);
  ~WindowManager() override;

  // An empty address opens the start address. Ordinary windows never get
  // controls; `withControls` is accepted for the callers' sake.
  std::shared_ptr<RootWindow> OpenRootWindow(bool withControls,
                                             bool offscreen,
                                             const WindowBounds& bounds,
                                             const std::string& address);
  // A window for the page `request` asks for.
  std::shared_ptr<RootWindow> OpenPopupWindow(
      bool withControls,
      bool offscreen,
      QWebEngineNewWindowRequest& request);
  void CloseAllWindows(bool force);

  // RootWindowOwner.
  std::shared_ptr<QWebEngineProfile> RequestContextFor(
      RootWindow* window) override;
  QIcon DefaultWindowIcon() override;
  void TestRequested(RootWindow* window, int testId) override;
  void ExitRequested(RootWindow* window) override;
  void RootWindowDestroyed(RootWindow* window) override;

  // bridge::WindowOpener.
  void OpenRootWindow(const std::string& address, bool offscreen) override;
  void CloseBrowser(const std::shared_ptr<bridge::PageFrame>& frame) override;

  size_t WindowCount() const { return windows_.size(); }

  // The cache folder of a per-browser context: the "cache-path" value, with
  // the time in seconds appended unless the cache is shared.
  static std::string PerBrowserCachePath(const std::string& cachePath,
                                         bool sharedCache,
                                         long long nowSeconds);

 private:
  void CloseWindowsNow(bool force);
  std::shared_ptr<RootWindow> CreateRootWindow();
  void Register(std::shared_ptr<RootWindow> window);

  const bool quitWhenLastClosed_;
  const bool contextPerBrowser_;
  const bool sharedCache_;
  std::set<std::shared_ptr<RootWindow>> windows_;
  std::unique_ptr<TempWindowQt> tempWindow_;
  QWebEngineProfile* const globalProfile_;
  std::shared_ptr<QWebEngineProfile> sharedContext_;
  std::optional<QIcon> defaultIcon_;
};

#endif  // BROWSER_WINDOW_MANAGER_H_
