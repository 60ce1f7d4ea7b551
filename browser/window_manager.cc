#include "browser/window_manager.h"

#include <QWebEnginePage>
#include <QWebEngineProfile>
#include <QWebEngineSettings>
#include <ctime>
#include <vector>

#include "browser/browser_event_handler.h"
#include "browser/command_line.h"
#include "browser/main_context.h"
#include "browser/page_frame_qt.h"
#include "browser/root_window_qt.h"
#include "browser/temp_window_qt.h"
#include "platform/main_message_loop.h"
#include "resources/program_icon.h"

namespace {

// Every context the windows use behaves the same: PDF always shows and
// downloads are offered into the Documents folder.
void PrepareProfile(QWebEngineProfile* profile) {
  profile->settings()->setAttribute(QWebEngineSettings::PluginsEnabled, true);
  profile->settings()->setAttribute(QWebEngineSettings::PdfViewerEnabled,
                                    true);
  QObject::connect(profile, &QWebEngineProfile::downloadRequested, profile,
                   &BrowserEventHandler::OnBeforeDownload);
}

}  // namespace

WindowManager::WindowManager(bool quitWhenLastClosed,
                             QWebEngineProfile* globalProfile)
    : quitWhenLastClosed_(quitWhenLastClosed),
      contextPerBrowser_(CommandLine::ForCurrentProcess().HasSwitch(
          "request-context-per-browser")),
      sharedCache_(CommandLine::ForCurrentProcess().HasSwitch(
          "request-context-shared-cache")),
      tempWindow_(std::make_unique<TempWindowQt>()),
      globalProfile_(globalProfile) {}

WindowManager::~WindowManager() {
  // Pages go before the profiles they use.
  const std::vector<std::shared_ptr<RootWindow>> windows(windows_.begin(),
                                                         windows_.end());
  for (const auto& window : windows)
    window->Close(true);
  windows_.clear();
  defaultIcon_.reset();
  sharedContext_.reset();
  tempWindow_.reset();
}

std::shared_ptr<RootWindow> WindowManager::CreateRootWindow() {
  MainContext* context = MainContext::Instance();
  if (context && context->ViewsEnabled())
    return std::make_shared<ViewsRootWindow>();
  return std::make_shared<RootWindowQt>();
}

std::shared_ptr<RootWindow> WindowManager::OpenRootWindow(
    bool /*withControls*/,
    bool offscreen,
    const WindowBounds& bounds,
    const std::string& address) {
  MainContext* context = MainContext::Instance();
  BrowserSettings settings;
  if (context)
    context->FillBrowserSettings(settings);
  auto window = CreateRootWindow();
  window->Initialize(this, offscreen, bounds, settings,
                     address.empty() && context ? context->StartAddress()
                                                : address);
  Register(window);
  return window;
}

std::shared_ptr<RootWindow> WindowManager::OpenPopupWindow(
    bool withControls,
    bool offscreen,
    QWebEngineNewWindowRequest& request) {
  BrowserSettings settings;
  if (MainContext* context = MainContext::Instance())
    context->FillBrowserSettings(settings);
  auto window = CreateRootWindow();
  window->InitializeAsPopup(this, withControls, offscreen, request, settings);
  Register(window);
  return window;
}

void WindowManager::Register(std::shared_ptr<RootWindow> window) {
  platform::RunOnLoopThread(
      [this, window = std::move(window)] { windows_.insert(window); });
}

void WindowManager::CloseAllWindows(bool force) {
  platform::RunOnLoopThread([this, force] { CloseWindowsNow(force); });
}

void WindowManager::CloseWindowsNow(bool force) {
  // Closing may call back into RootWindowDestroyed; walk a copy.
  const std::vector<std::shared_ptr<RootWindow>> windows(windows_.begin(),
                                                         windows_.end());
  for (const auto& window : windows)
    window->Close(force);
}

std::string WindowManager::PerBrowserCachePath(const std::string& cachePath,
                                               bool sharedCache,
                                               long long nowSeconds) {
  if (cachePath.empty() || sharedCache)
    return cachePath;
  return cachePath + std::to_string(nowSeconds);
}

std::shared_ptr<QWebEngineProfile> WindowManager::RequestContextFor(
    RootWindow* /*window*/) {
  if (contextPerBrowser_) {
    const std::string path = PerBrowserCachePath(
        CommandLine::ForCurrentProcess().GetSwitchValue("cache-path"),
        sharedCache_, static_cast<long long>(std::time(nullptr)));
    std::shared_ptr<QWebEngineProfile> profile;
    if (path.empty()) {
      // No cache folder: nothing is kept on disk.
      profile = std::make_shared<QWebEngineProfile>();
    } else {
      static int counter = 0;
      profile = std::make_shared<QWebEngineProfile>(
          QStringLiteral("context-%1").arg(++counter));
      profile->setCachePath(QString::fromStdString(path));
      profile->setPersistentStoragePath(QString::fromStdString(path));
    }
    PrepareProfile(profile.get());
    return profile;
  }
  if (!sharedContext_) {
    // The engine-wide profile, which outlives the manager.
    sharedContext_ = std::shared_ptr<QWebEngineProfile>(
        globalProfile_, [](QWebEngineProfile*) {});
    if (globalProfile_)
      PrepareProfile(globalProfile_);
  }
  return sharedContext_;
}

QIcon WindowManager::DefaultWindowIcon() {
  if (!defaultIcon_)
    defaultIcon_ = ProgramIcon();
  return *defaultIcon_;
}

void WindowManager::TestRequested(RootWindow* /*window*/, int /*testId*/) {}

void WindowManager::ExitRequested(RootWindow* /*window*/) {
  CloseAllWindows(false);
}

void WindowManager::RootWindowDestroyed(RootWindow* window) {
  for (auto it = windows_.begin(); it != windows_.end(); ++it) {
    if (it->get() == window) {
      windows_.erase(it);
      break;
    }
  }
  if (quitWhenLastClosed_ && windows_.empty()) {
    if (auto* loop = platform::MainMessageLoop::Instance())
      loop->Quit();
  }
}

void WindowManager::OpenRootWindow(const std::string& address,
                                   bool offscreen) {
  OpenRootWindow(false, offscreen, WindowBounds{}, address);
}

void WindowManager::CloseBrowser(
    const std::shared_ptr<bridge::PageFrame>& frame) {
  // Every frame the bridge sees is one of ours.
  if (auto* pageFrame = static_cast<PageFrameQt*>(frame.get()))
    pageFrame->RequestClose();
}
