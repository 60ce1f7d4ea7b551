/*
 * Keeps root windows alive through a set of shared pointers and makes each as a Views or plain
 * window after the settings. Windows enter the set through a task on the loop thread and leave it
 * in RootWindowDestroyed; an empty set quits the main loop when quitWhenLastClosed_ is set.
 * Profiles come new per request with per-browser contexts, otherwise as one wrapper around the
 * engine-wide profile. The start-page window is remembered so ShowStartPage can raise or reopen
 * it.
 */
#include "browser/window_manager.h"

#include <QWebEnginePage>
#include <QWebEngineProfile>
#include <QWebEngineSettings>
#include <ctime>
#include <vector>

#include "browser/download_offer.h"
#include "browser/page_frame_qt.h"
#include "browser/temp_window_qt.h"
#include "browser/views_root_window.h"
#include "platform/main_message_loop.h"

namespace {

constexpr char kCloseAllQuestion[] =
    "Stai chiudendo tutte le finestre. Confermi?\n"
    "You're closing all windows. Confirm?";

// Every context the windows use behaves the same: PDF always shows and
// downloads are offered into the Documents folder.
void PrepareProfile(QWebEngineProfile* profile) {
  // Set on the profile's settings, so every page of that profile inherits them.
  profile->settings()->setAttribute(QWebEngineSettings::PluginsEnabled, true);
  profile->settings()->setAttribute(QWebEngineSettings::PdfViewerEnabled, true);
  // With the profile as context, the connection ends with the profile.
  QObject::connect(profile, &QWebEngineProfile::downloadRequested, profile,
                   &OfferDownload);
}

}  // namespace

WindowManager::WindowManager(bool quitWhenLastClosed,
                             QWebEngineProfile* globalProfile,
                             WindowSettings settings)
    : quitWhenLastClosed_(quitWhenLastClosed),
      settings_(std::move(settings)),
      tempWindow_(std::make_unique<TempWindowQt>()),
      globalProfile_(globalProfile) {}

WindowManager::~WindowManager() {
  // Pages go before the profiles they use.
  const std::vector<std::shared_ptr<RootWindowQt>> windows(windows_.begin(),
                                                           windows_.end());
  for (const auto& window : windows)
    window->Close(true);
  // The last shared pointers go here, before the shared profile and the hidden window.
  windows_.clear();
  sharedContext_.reset();
  tempWindow_.reset();
}

std::shared_ptr<RootWindowQt> WindowManager::CreateRootWindow() {
  if (settings_.views)
    return std::make_shared<ViewsRootWindow>(*this, settings_);
  return std::make_shared<RootWindowQt>(*this, settings_);
}

std::shared_ptr<RootWindowQt> WindowManager::OpenRootWindow(
    bool offscreen,
    const WindowBounds& bounds,
    const std::string& address) {
  auto window = CreateRootWindow();
  // An empty address, such as PrepareStartPage's empty result, becomes settings_.startAddress.
  window->Initialize(offscreen, bounds,
                     address.empty() ? settings_.startAddress : address);
  // Registration is a loop-thread task, so the window may not be in windows_ yet on return.
  Register(window);
  // Only the first window ever opened here becomes the start window; later ones replace it only
  // through ShowStartPage.
  if (!startOpened_) {
    startOpened_ = true;
    startWindow_ = window;
  }
  return window;
}

void WindowManager::OpenPopupWindow(bool offscreen,
                                    QWebEngineNewWindowRequest& request) {
  auto window = CreateRootWindow();
  window->InitializeAsPopup(true, offscreen, request);
  Register(window);
}

void WindowManager::Register(std::shared_ptr<RootWindowQt> window) {
  // The task captures this, so the manager must outlive it.
  platform::RunOnLoopThread(
      [this, window = std::move(window)] { windows_.insert(window); });
}

std::string WindowManager::PerBrowserCachePath(const std::string& cachePath,
                                               bool sharedCache,
                                               long long nowSeconds) {
  // E.g. "/c/cache" at time 100 gives "/c/cache100"; an empty path or a shared cache returns the
  // path unchanged.
  if (cachePath.empty() || sharedCache)
    return cachePath;
  return cachePath + std::to_string(nowSeconds);
}

std::shared_ptr<QWebEngineProfile> WindowManager::RequestContextFor() {
  if (settings_.contextPerBrowser) {
    const std::string path =
        PerBrowserCachePath(settings_.cachePath, settings_.sharedCache,
                            static_cast<long long>(std::time(nullptr)));
    std::shared_ptr<QWebEngineProfile> profile;
    if (path.empty()) {
      // No cache folder: nothing is kept on disk.
      profile = std::make_shared<QWebEngineProfile>();
    } else {
      // Shared by every call, so named profiles are context-1, context-2 and so on.
      static int counter = 0;
      profile = std::make_shared<QWebEngineProfile>(
          QStringLiteral("context-%1").arg(++counter));
      profile->setCachePath(QString::fromStdString(path));
      profile->setPersistentStoragePath(QString::fromStdString(path));
    }
    PrepareProfile(profile.get());
    return profile;
  }
  // Made once, then returned to every caller.
  if (!sharedContext_) {
    // The engine-wide profile, which outlives the manager.
    sharedContext_ = std::shared_ptr<QWebEngineProfile>(
        globalProfile_, [](QWebEngineProfile*) {});
    if (globalProfile_)
      PrepareProfile(globalProfile_);
  }
  return sharedContext_;
}

void WindowManager::RootWindowDestroyed(RootWindowQt* window) {
  // Found by raw pointer, since the set is ordered by shared pointer; an unknown window changes
  // nothing.
  for (auto it = windows_.begin(); it != windows_.end(); ++it) {
    if (it->get() == window) {
      windows_.erase(it);
      break;
    }
  }
  if (quitWhenLastClosed_ && windows_.empty()) {
    // Without a loop instance nothing quits.
    if (auto* loop = platform::MainMessageLoop::Instance())
      loop->Quit();
  }
}

void WindowManager::OpenRootWindow(const std::string& address, bool offscreen) {
  OpenRootWindow(offscreen, WindowBounds{}, address);
}

void WindowManager::ShowStartPage() {
  // Whoever still holds the closed window's object, it is no window.
  if (const auto window = startWindow_.lock(); window && window->IsOpen()) {
    window->Raise();
    return;
  }
  auto window = CreateRootWindow();
  // It is the page told when windows close, as the first page was.
  window->TakeFirstBrowserRole();
  window->Initialize(false, WindowBounds{}, settings_.startAddress);
  Register(window);
  startWindow_ = window;
}

void WindowManager::CloseAllWindows() {
  // closingAll_ stops a second question while the first box is up; with no windows nothing is
  // asked.
  if (closingAll_ || windows_.empty())
    return;
  closingAll_ = true;
  const bool yes = RootWindowQt::ConfirmClosing(kCloseAllQuestion);
  // Cleared before acting on the answer, so a later request asks again.
  closingAll_ = false;
  if (!yes)
    return;
  // One answer for all: each goes without asking again. A copy, since
  // windows leave the set as they go.
  const auto windows = windows_;
  for (const auto& window : windows)
    window->Close(true);
}

void WindowManager::CloseBrowser(
    const std::shared_ptr<bridge::PageFrame>& frame) {
  // Every frame the bridge sees is one of ours.
  if (auto* pageFrame = static_cast<PageFrameQt*>(frame.get()))
    pageFrame->RequestClose();
}
