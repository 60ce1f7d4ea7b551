/*
 * Implements the pane that shows a page in a QWebEngineView child widget and forwards browser
 * events to its owner. The view owns the page, and the pane keeps both as guarded pointers. Its
 * event handler is shared with the page and with posted popup work, and is detached when the pane
 * or the browser goes. A popup gets its view first, with zero size; it is wired to the handler
 * from a posted task and then placed by ShowPopup.
 */
#include "browser/browser_pane.h"

#include <QWebEngineNewWindowRequest>
#include <QWebEngineView>

#include "browser/browser_event_handler.h"
#include "browser/browser_page.h"
#include "browser/page_address.h"
#include "platform/main_message_loop.h"

BrowserPane::BrowserPane(BrowserPaneOwner* owner) : owner_(owner) {}

BrowserPane::~BrowserPane() {
  // Detached so the handler, which may outlive the pane through its other shared owners, stops
  // calling back into a pane being destroyed.
  if (handler_)
    handler_->DetachDelegate();
}

void BrowserPane::BrowserCreated(BrowserPage* browser) {
  browser_ = browser;
  owner_->BrowserCreated(browser);
}

void BrowserPane::BrowserClosing(BrowserPage* /*browser*/) {
  closing_ = true;
}

void BrowserPane::BrowserClosed(BrowserPage* /*browser*/) {
  browser_ = nullptr;
  if (handler_) {
    handler_->DetachDelegate();
    handler_.reset();
  }
  // May delete this pane; nothing may follow.
  owner_->PaneDestroyed();
}

void BrowserPane::RequestClose() {
  if (browser_)
    browser_->triggerAction(QWebEnginePage::RequestClose);
}

void BrowserPane::AddressChanged(const std::string& address) {
  owner_->AddressChanged(address);
}

void BrowserPane::TitleChanged(const std::string& title) {
  owner_->TitleChanged(title);
}

void BrowserPane::FullscreenChanged(bool fullscreen) {
  owner_->FullscreenChanged(fullscreen);
}

void BrowserPane::LoadingStateChanged(bool isLoading,
                                      bool canGoBack,
                                      bool canGoForward) {
  owner_->LoadingStateChanged(isLoading, canGoBack, canGoForward);
}

void BrowserPane::DraggableRegionsChanged(
    const std::vector<DraggableRegion>& regions) {
  owner_->DraggableRegionsChanged(regions);
}

WindowedBrowserPane::WindowedBrowserPane(BrowserPaneOwner* owner,
                                         const std::string& startAddress)
    : BrowserPane(owner) {
  handler_ = std::make_shared<WindowedEventHandler>(this, startAddress);
}

WindowedBrowserPane::~WindowedBrowserPane() {
  // view_ is a guarded pointer, so a view already deleted by DestroyBrowser or by its parent reads
  // null here and nothing is deleted twice.
  delete view_.data();
}

BrowserPage* WindowedBrowserPane::MakeView(QWidget* parent,
                                           QWebEngineProfile* profile) {
  auto* view = new QWebEngineView(parent);
  auto* page = new BrowserPage(profile, handler_, view);
  view->setPage(page);
  view_ = view;
  return page;
}

void WindowedBrowserPane::CreateBrowser(QWidget* parent,
                                        const QRect& rect,
                                        const BrowserSettings& /*settings*/,
                                        QWebEngineProfile* profile) {
  BrowserPage* page = MakeView(parent, profile);
  view_->setGeometry(rect);
  handler_->OnAfterCreated(page, view_);
  // The page is wired to the handler before its first load, so queries and navigation events of
  // the start page are already routed.
  page->load(PageAddressToUrl(handler_->startAddress()));
  view_->show();
}

void WindowedBrowserPane::GetPopupConfig(QWidget* tempWindow,
                                         QWebEngineProfile* profile,
                                         QWebEngineNewWindowRequest& request) {
  BrowserPage* page = MakeView(tempWindow, profile);
  // Zero size until ShowPopup moves the view to its real parent and place.
  view_->setGeometry(0, 0, 0, 0);
  request.openIn(page);
  // The engine reports the new browser later, as it would for any browser;
  // the root window makes its own window then.
  QPointer<BrowserPage> guard(page);
  QPointer<QWebEngineView> view(view_);
  // A weak handler reference, so the posted task neither keeps the handler alive nor calls it once
  // the pane has dropped it.
  auto created = [handler = std::weak_ptr<BrowserEventHandler>(handler_),
                  guard, view] {
    auto live = handler.lock();
    if (live && guard)
      live->OnAfterCreated(guard, view);
  };
  // Without a main loop the wiring runs at once, inside this call.
  if (auto* loop = platform::MainMessageLoop::Instance())
    loop->PostTask(std::move(created));
  else
    created();
}

void WindowedBrowserPane::ShowPopup(QWidget* parent, const QRect& rect) {
  if (!view_)
    return;
  view_->setParent(parent);
  view_->setGeometry(rect);
  view_->show();
}

void WindowedBrowserPane::Show() {
  if (view_ && !view_->isVisible())
    view_->show();
}

void WindowedBrowserPane::Hide() {
  // Hidden while the window is minimised: no painting, little memory.
  if (view_)
    view_->hide();
}

void WindowedBrowserPane::SetBounds(const QRect& rect) {
  if (view_)
    view_->setGeometry(rect);
}

void WindowedBrowserPane::SetFocus(bool focus) {
  if (view_ && focus)
    view_->setFocus();
}

QWidget* WindowedBrowserPane::GetWindowHandle() {
  // Null until BrowserCreated has recorded the page, even when a view already exists.
  return browser_ ? view_.data() : nullptr;
}

void WindowedBrowserPane::DestroyBrowser() {
  if (!view_ && !browser_)
    return;
  // view_ is cleared before the delete so any call made meanwhile sees no view, and the local copy
  // keeps the handler alive until it has been told.
  std::shared_ptr<BrowserEventHandler> handler = handler_;
  BrowserPage* page = browser_.data();
  QWebEngineView* view = view_.data();
  view_ = nullptr;
  // Deleting the view deletes its page.
  delete view;
  if (handler)
    handler->OnBeforeClose(page);
}
