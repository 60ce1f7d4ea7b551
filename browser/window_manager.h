#ifndef BROWSER_WINDOW_MANAGER_H_
#define BROWSER_WINDOW_MANAGER_H_

#include <memory>
#include <set>
#include <string>

#include "browser/engine_settings.h"
#include "browser/root_window_owner.h"
#include "browser/root_window_qt.h"

class QWebEngineNewWindowRequest;
class QWebEngineProfile;
class TempWindowQt;

// Owns every top-level window and ends the main loop when the last is gone.
class WindowManager : public RootWindowOwner {
 public:
  WindowManager(bool quitWhenLastClosed,
                QWebEngineProfile* globalProfile,
                WindowSettings settings);
  ~WindowManager() override;

  // An empty address opens the start address. Ordinary windows have no
  // controls.
  std::shared_ptr<RootWindowQt> OpenRootWindow(bool offscreen,
                                               const WindowBounds& bounds,
                                               const std::string& address);

  // RootWindowOwner.
  std::shared_ptr<QWebEngineProfile> RequestContextFor() override;
  void OpenPopupWindow(bool offscreen,
                       QWebEngineNewWindowRequest& request) override;
  void RootWindowDestroyed(RootWindowQt* window) override;
  void CloseAllWindows() override;

  // bridge::WindowOpener.
  void OpenRootWindow(const std::string& address, bool offscreen) override;
  void CloseBrowser(const std::shared_ptr<bridge::PageFrame>& frame) override;
  void ShowStartPage() override;

  // The cache folder of a per-browser context: the "cache-path" value, with
  // the time in seconds appended unless the cache is shared.
  static std::string PerBrowserCachePath(const std::string& cachePath,
                                         bool sharedCache,
                                         long long nowSeconds);

 private:
  std::shared_ptr<RootWindowQt> CreateRootWindow();
  void Register(std::shared_ptr<RootWindowQt> window);

  const bool quitWhenLastClosed_;
  const WindowSettings settings_;
  std::set<std::shared_ptr<RootWindowQt>> windows_;
  std::unique_ptr<TempWindowQt> tempWindow_;
  QWebEngineProfile* const globalProfile_;
  std::shared_ptr<QWebEngineProfile> sharedContext_;
  // The window of the start page: the first one opened, or the one that
  // brought it back.
  std::weak_ptr<RootWindowQt> startWindow_;
  bool startOpened_ = false;
  bool closingAll_ = false;
};

#endif  // BROWSER_WINDOW_MANAGER_H_
