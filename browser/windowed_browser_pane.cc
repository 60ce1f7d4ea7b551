/*
 * Wraps a QWebEngineView widget and the BrowserPage it owns behind the BrowserPane interface, and
 * relays the page's signals as pane signals. CreateBrowser and GetPopupConfig both build the pair
 * through MakeView. Each then reaches Created, which connects the page and calls BrowserCreated:
 * CreateBrowser does so at once, and a popup does so later from a task posted to the loop thread.
 * view_ and page_ are QPointers, so they read null once Qt deletes the widget or page, and most
 * methods then do nothing. DestroyBrowser deletes the view together with its page, then tells the
 * handler and the window.
 */
#include "browser/windowed_browser_pane.h"

#include <QWebEngineFindTextResult>

#include <QWebEngineFullScreenRequest>
#include <QWebEngineHistory>
#include <QWebEngineLoadingInfo>
#include <QWebEngineNewWindowRequest>
#include <QWebEngineView>

#include "browser/browser_event_handler.h"
#include "browser/browser_page.h"
#include "browser/page_address.h"
#include "browser/page_policy.h"
#include "platform/main_message_loop.h"

// handler_ is const, so the one handler made here serves every page this pane makes, including a
// popup's.
WindowedBrowserPane::WindowedBrowserPane(
    std::shared_ptr<const PagePolicy> policy,
    bool cursorChangeDisabled,
    bridge::WindowOpener& windows)
    : handler_(new BrowserEventHandler(std::move(policy),
                                       cursorChangeDisabled,
                                       windows,
                                       this)) {
  // Region changes come from the handler, not from the page, so they are relayed here once rather
  // than in Created.
  connect(handler_, &BrowserEventHandler::draggableRegionChanged, this,
          &BrowserPane::draggableRegionChanged);
}

// If DestroyBrowser already ran or Qt deleted the view, view_ reads null and the delete does
// nothing.
WindowedBrowserPane::~WindowedBrowserPane() {
  // The page goes before the handler wired to it.
  delete view_.data();
}

// The page is a child of the view, so deleting view_ later also deletes the page. The new view
// replaces whatever view_ held before.
BrowserPage* WindowedBrowserPane::MakeView(QWidget* parent,
                                           QWebEngineProfile* profile) {
  auto* view = new QWebEngineView(parent);
  auto* page = new BrowserPage(profile, handler_->policy(), view);
  view->setPage(page);
  view_ = view;
  return page;
}

void WindowedBrowserPane::CreateBrowser(QWidget* parent,
                                        const QRect& rect,
                                        const BrowserSettings& /*settings*/,
                                        QWebEngineProfile* profile) {
  // Created runs before load so that the urlChanged and loadingChanged signals of the first load
  // reach their connections.
  BrowserPage* page = MakeView(parent, profile);
  view_->setGeometry(rect);
  Created(page);
  page->load(PageAddressToUrl(handler_->policy()->startAddress()));
  view_->show();
}

void WindowedBrowserPane::GetPopupConfig(QWidget* tempWindow,
                                         QWebEngineProfile* profile,
                                         QWebEngineNewWindowRequest& request) {
  BrowserPage* page = MakeView(tempWindow, profile);
  // Zero size keeps the page unseen inside the temporary window until ShowPopup moves it and gives
  // it its real bounds.
  view_->setGeometry(0, 0, 0, 0);
  request.openIn(page);
  // The engine reports the new page later, as it would for any page; the
  // root window makes its own window then.
  auto created = [pane = QPointer<WindowedBrowserPane>(this),
                  page = QPointer<BrowserPage>(page)] {
    // Either object may be gone by the time the posted task runs; QPointer then reads null and the
    // page is never wired.
    if (pane && page)
      pane->Created(page);
  };
  platform::PostToLoopThread(std::move(created));
}

void WindowedBrowserPane::Created(BrowserPage* page) {
  page_ = page;
  handler_->OnAfterCreated(page, view_);
  // A URL change can change history, so the back and forward flags are sent again with the page's
  // current loading state.
  connect(page, &QWebEnginePage::urlChanged, this, [this](const QUrl& url) {
    emit addressChanged(url.toString());
    if (page_)
      NotifyLoadingState(page_->isLoading());
  });
  connect(page, &QWebEnginePage::titleChanged, this,
          &BrowserPane::titleChanged);
  connect(page, &QWebEnginePage::loadingChanged, this,
          [this](const QWebEngineLoadingInfo& info) {
            // Only LoadStartedStatus counts as loading; succeeded, stopped and failed all report
            // false.
            NotifyLoadingState(info.status() ==
                               QWebEngineLoadingInfo::LoadStartedStatus);
          });
  connect(page, &QWebEnginePage::fullScreenRequested, this,
          [this](QWebEngineFullScreenRequest request) {
            emit fullscreenChanged(request.toggleOn());
          });
  connect(page, &QWebEnginePage::windowCloseRequested, this,
          &WindowedBrowserPane::BrowserClosing);
  connect(page, &QWebEnginePage::findTextFinished, this,
          [this](const QWebEngineFindTextResult& result) {
            emit findFinished(result.activeMatch(), result.numberOfMatches());
          });
  connect(page, &QWebEnginePage::newWindowRequested, this,
          &BrowserPane::newWindowRequested);
  BrowserCreated();
}

// canGoBack and canGoForward are read from the history when the signal is sent, not stored.
void WindowedBrowserPane::NotifyLoadingState(bool isLoading) {
  if (page_)
    emit loadingStateChanged(isLoading, page_->history()->canGoBack(),
                             page_->history()->canGoForward());
}

// Moves the popup's view out of the temporary window into its root window.
void WindowedBrowserPane::ShowPopup(QWidget* parent, const QRect& rect) {
  if (!view_)
    return;
  view_->setParent(parent);
  view_->setGeometry(rect);
  view_->show();
}

// Calls show only when the view is hidden.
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

// SetFocus(false) does nothing; focus is only ever given, never taken.
void WindowedBrowserPane::SetFocus(bool focus) {
  if (view_ && focus)
    view_->setFocus();
}

QWidget* WindowedBrowserPane::GetWindowHandle() {
  // Returns null whenever HasBrowser is false, even if a view exists.
  return HasBrowser() ? view_.data() : nullptr;
}

void WindowedBrowserPane::SetZoomFactor(double factor) {
  if (view_)
    view_->setZoomFactor(factor);
}

void WindowedBrowserPane::FindText(const QString& text, bool backward) {
  if (page_) {
    // Empty flags search forward.
    page_->findText(text, backward ? QWebEnginePage::FindBackward
                                   : QWebEnginePage::FindFlags());
  }
}

QWebEnginePage* WindowedBrowserPane::GetPage() {
  return page_.data();
}

void WindowedBrowserPane::TriggerAction(QWebEnginePage::WebAction action) {
  if (page_)
    page_->triggerAction(action);
}

void WindowedBrowserPane::Load(const QUrl& url) {
  if (page_)
    page_->load(url);
}

void WindowedBrowserPane::DestroyBrowser() {
  // Returning early when both are null means a second call does not call OnBeforeClose or
  // BrowserClosed again.
  if (!view_ && !page_)
    return;
  QWebEngineView* view = view_.data();
  // view_ is cleared before the delete, so code that runs during the deletion already finds no
  // view.
  view_ = nullptr;
  // Deleting the view deletes its page.
  delete view;
  page_ = nullptr;
  // The handler and the window hear of the close only after the view and page are gone.
  handler_->OnBeforeClose();
  BrowserClosed();
}
