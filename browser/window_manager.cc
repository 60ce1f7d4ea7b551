#include "browser/window_manager.h"

#include <vector>

#include <QWebEnginePage>

#include "browser/main_context.h"
#include "browser/page_frame_qt.h"
#include "browser/root_window_qt.h"
#include "platform/main_message_loop.h"

WindowManager::WindowManager(bool quitWhenLastClosed,
                             QWebEngineProfile* globalProfile)
    : quitWhenLastClosed_(quitWhenLastClosed), globalProfile_(globalProfile) {}

WindowManager::~WindowManager() {
  // Pages go before the profile that their owner deletes next.
  CloseAllWindows(true);
  windows_.clear();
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
  auto window = std::make_shared<RootWindowQt>(globalProfile_);
  window->Initialize(this, offscreen, bounds, settings,
                     address.empty() && context ? context->StartAddress()
                                                : address);
  windows_.insert(window);
  window->Show(RootWindow::ShowMode::kNormal);
  return window;
}

void WindowManager::CloseAllWindows(bool force) {
  auto* loop = platform::MainMessageLoop::Instance();
  if (loop && !loop->OnLoopThread()) {
    loop->PostClosure(&WindowManager::CloseAllWindows, this, force);
    return;
  }
  // Closing may call back into RootWindowDestroyed; walk a copy.
  const std::vector<std::shared_ptr<RootWindow>> windows(windows_.begin(),
                                                         windows_.end());
  for (const auto& window : windows)
    window->Close(force);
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
  auto* pageFrame = static_cast<PageFrameQt*>(frame.get());
  if (QWebEnginePage* page = pageFrame ? pageFrame->page() : nullptr)
    page->triggerAction(QWebEnginePage::RequestClose);
}
