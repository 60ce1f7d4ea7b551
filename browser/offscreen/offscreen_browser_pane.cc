/*
 * Drives a root window's page that is rendered off-screen and drawn by OsrWindowQt. The pane owns
 * that window, a QueryRouter that serves the page's bridge queries, and an OffscreenPageHost whose
 * invokable methods the Quick view's handlers call. Those host calls reach the pane only while it
 * is attached. The pane applies PagePolicy to navigations, load failures and renderer crashes, and
 * puts replacement pages in through LoadLater. Once the view exists, the pane sets its settings,
 * bridge, drag-blocking script and Space key filter. Teardown detaches the host, deletes the
 * window and then drops the router.
 */
#include "browser/offscreen/offscreen_browser_pane.h"

#include <QCoreApplication>
#include <QDesktopServices>
#include <QKeyEvent>
#include <QQuickItem>
#include <QQuickWebEngineProfile>
#include <QTimer>
#include <QWebEngineDownloadRequest>
#include <QWebEngineLoadingInfo>
#include <QWebEngineNewWindowRequest>
#include <QWebEngineScript>
#include <QWidget>
#include <utility>

#include "browser/browser_event_handler.h"
#include "browser/download_offer.h"
#include "browser/offscreen/offscreen_geometry.h"
#include "browser/page_address.h"
#include "browser/page_frame_qt.h"
#include "browser/page_policy.h"
#include "browser/query_router.h"
#include "platform/data_folder.h"
#include "platform/main_message_loop.h"
#include "platform/message_log.h"

namespace {

// Dragging out of an off-screen page is not supported: drags never start.
constexpr char kNoDragScript[] =
    "addEventListener('dragstart', (e) => e.preventDefault(), true);";

// Every off-screen page shares one profile, kept beside the windowed
// pages' own in the data folder's cache (two profiles cannot share one
// storage).
QQuickWebEngineProfile* OffscreenProfile() {
  // The QPointer becomes null if the profile, parented to qApp, is deleted; the next call then
  // builds a fresh one.
  static QPointer<QQuickWebEngineProfile> profile;
  if (!profile) {
    profile = new QQuickWebEngineProfile(qApp);
    profile->setStorageName(QStringLiteral("VARNOZuvizuv-offscreen"));
    const QString path =
        QString::fromStdString(platform::DataFolderPath() + "cache/offscreen");
    // Persistent storage and cache share one folder under the data folder's cache.
    profile->setPersistentStoragePath(path);
    profile->setCachePath(path);
  }
  return profile.data();
}

}  // namespace

// qobject_cast yields null for any other request type, and such a request is ignored, as is every
// request after Detach.
void OffscreenPageHost::newWindowRequested(QObject* request) {
  auto* newWindow = qobject_cast<QWebEngineNewWindowRequest*>(request);
  if (pane_ && newWindow)
    emit pane_->newWindowRequested(*newWindow);
}

// With no pane attached every navigation goes ahead; otherwise the pane's policy decides.
bool OffscreenPageHost::navigationAllowed(const QUrl& url, bool isMainFrame) {
  return !pane_ || pane_->OnNavigation(url, isMainFrame);
}

// Geolocation has its own feature; every other permission request is decided as kOther.
bool OffscreenPageHost::grants(bool geolocation) {
  return PagePolicy::Grants(geolocation ? PagePolicy::Feature::kGeolocation
                                        : PagePolicy::Feature::kOther);
}

void OffscreenPageHost::consoleMessage(const QString& message,
                                       int line,
                                       const QString& source) {
  if (pane_)
    pane_->policy_->LogConsoleMessage(message, line, source);
}

void OffscreenPageHost::loadingChanged(const QUrl& url,
                                       int status,
                                       int errorDomain,
                                       int errorCode,
                                       const QString& errorText) {
  if (pane_)
    pane_->OnLoadingChanged(url, status, errorDomain, errorCode, errorText);
}

void OffscreenPageHost::renderProcessTerminated() {
  if (pane_)
    pane_->OnRenderProcessTerminated();
}

void OffscreenPageHost::windowCloseRequested() {
  // The root window closes without asking again.
  if (pane_)
    pane_->BrowserClosing();
}

// No pane is needed here, so downloads are still offered after Detach.
void OffscreenPageHost::downloadRequested(QObject* download) {
  // The Quick request is a widget-side one underneath.
  if (auto* request = qobject_cast<QWebEngineDownloadRequest*>(download))
    OfferDownload(request);
}

void OffscreenPageHost::urlChanged(const QUrl& url) {
  if (pane_)
    pane_->OnUrlChanged(url);
}

void OffscreenPageHost::titleChanged(const QString& title) {
  if (pane_)
    emit pane_->titleChanged(title);
}

void OffscreenPageHost::fullScreenChanged(bool on) {
  if (pane_)
    emit pane_->fullscreenChanged(on);
}

void OffscreenPageHost::findTextFinished(int activeMatch, int matches) {
  if (pane_)
    emit pane_->findFinished(activeMatch, matches);
}

// host_ points back at this pane from the start. Settings, bridge and key filter wait for
// AttachView, because the view does not exist until CreateBrowser.
OffscreenBrowserPane::OffscreenBrowserPane(
    std::shared_ptr<const PagePolicy> policy,
    const OffscreenSettings& options,
    int frameRate,
    bool cursorChangeDisabled,
    bridge::WindowOpener& windows)
    : policy_(std::move(policy)),
      frameRate_(frameRate),
      windows_(windows),
      offscreenWindow_(new OsrWindowQt(this, options)),
      host_(std::make_unique<OffscreenPageHost>(this)) {
  offscreenWindow_->SetCursorChangeDisabled(cursorChangeDisabled);
}

// Detaching first means any host call made while the window is being deleted finds no pane.
OffscreenBrowserPane::~OffscreenBrowserPane() {
  host_->Detach();
  // The page goes before the router that serves it.
  delete offscreenWindow_.data();
  router_.reset();
}

// Yields null once the window is deleted, which turns every View-based method into a no-op.
QQuickItem* OffscreenBrowserPane::View() const {
  return offscreenWindow_ ? offscreenWindow_->view() : nullptr;
}

void OffscreenBrowserPane::AttachView() {
  QQuickItem* view = View();
  if (!view)
    return;
  // The settings of windowed pages; load errors get our own page.
  if (auto* settings = view->property("settings").value<QObject*>()) {
    // Turning errorPageEnabled off leaves load failures to OnLoadingChanged, which loads the
    // policy's own error page.
    for (const auto& [name, on] :
         {std::pair{"errorPageEnabled", false}, {"pluginsEnabled", true},
          {"pdfViewerEnabled", true}, {"fullScreenSupportEnabled", true},
          {"javascriptCanOpenWindows", true},
          {"localContentCanAccessRemoteUrls", true},
          {"localContentCanAccessFileUrls", true}}) {
      settings->setProperty(name, on);
    }
  }
  // Each attach builds a new router; assigning it destroys the one from any earlier attach.
  router_ = std::make_unique<QueryRouter>(windows_);
  channel_ = router_->AttachView(view);
  // Without a channel there are no draggable regions, and the key filter below treats every Space
  // as outside an editable field.
  if (!channel_) {
    platform::LogMessage("The off-screen page has no bridge.");
  } else {
    // Region text from the page is parsed by BrowserEventHandler and re-emitted as
    // draggableRegionChanged.
    connect(channel_, &PageQueryChannel::regionsChanged, this,
            [this](const QString& text) {
              emit draggableRegionChanged(
                  BrowserEventHandler::DraggableRegionFrom(text));
            });
  }
  if (auto* scripts = view->property("userScripts").value<QObject*>()) {
    // The script is injected at document creation, in the application world and in subframes, so
    // each document blocks dragstart before its own scripts run. It is inserted through
    // invokeMethod because userScripts is reached only as a QObject property.
    QWebEngineScript noDrag;
    noDrag.setName(QStringLiteral("noDrag"));
    noDrag.setSourceCode(QString::fromLatin1(kNoDragScript));
    noDrag.setInjectionPoint(QWebEngineScript::DocumentCreation);
    noDrag.setWorldId(QWebEngineScript::ApplicationWorld);
    noDrag.setRunsOnSubFrames(true);
    QMetaObject::invokeMethod(scripts, "insert",
                              Q_ARG(QWebEngineScript, noDrag));
  }
  // Space outside editable fields would scroll the page, as in windowed
  // pages.
  QPointer<PageQueryChannel> channel = channel_;
  // The channel is captured as a QPointer, so once the channel is deleted it counts as having no
  // editable focus. The filter then matches every Space.
  offscreenWindow_->SetKeyFilter([channel](QKeyEvent* event) {
    return event->key() == Qt::Key_Space &&
           !(channel && channel->editableFocus());
  });
}

// The given settings and profile are ignored, because every off-screen page uses OffscreenProfile.
// The order is create, attach, report creation, then load the policy's start address.
void OffscreenBrowserPane::CreateBrowser(QWidget* parent,
                                         const QRect& rect,
                                         const BrowserSettings& /*settings*/,
                                         QWebEngineProfile* /*profile*/) {
  if (!offscreenWindow_)
    return;
  offscreenWindow_->CreateBrowser(parent, rect, frameRate_, host_.get(),
                                  OffscreenProfile(), QUrl());
  AttachView();
  BrowserCreated();
  Load(PageAddressToUrl(policy_->startAddress()));
}

// The popup's view is created at 1x1 in the temporary window and then adopts the engine's
// new-window request, so it shows the page the opener asked for. BrowserCreated is posted to the
// loop thread and skipped if the pane or its window has gone by then.
void OffscreenBrowserPane::GetPopupConfig(
    QWidget* tempWindow,
    QWebEngineProfile* /*profile*/,
    QWebEngineNewWindowRequest& request) {
  if (!offscreenWindow_)
    return;
  offscreenWindow_->CreateBrowser(tempWindow, QRect(0, 0, 1, 1), frameRate_,
                                  host_.get(), OffscreenProfile(), QUrl());
  AttachView();
  if (QQuickItem* view = View()) {
    QMetaObject::invokeMethod(
        view, "adopt",
        Q_ARG(QVariant, QVariant::fromValue<QObject*>(&request)));
  }
  // As with windowed popups, the root window makes its own window once the
  // page is reported.
  platform::PostToLoopThread([pane = QPointer<OffscreenBrowserPane>(this)] {
    if (pane && pane->offscreenWindow_)
      pane->BrowserCreated();
  });
}

void OffscreenBrowserPane::ShowPopup(QWidget* parent, const QRect& rect) {
  if (offscreenWindow_)
    offscreenWindow_->ShowPopup(parent, rect);
}

void OffscreenBrowserPane::Show() {
  if (offscreenWindow_)
    offscreenWindow_->Show();
}

void OffscreenBrowserPane::Hide() {
  if (offscreenWindow_)
    offscreenWindow_->Hide();
}

void OffscreenBrowserPane::SetBounds(const QRect& rect) {
  if (offscreenWindow_)
    offscreenWindow_->SetBounds(rect);
}

// Only gaining focus is passed on; a request to lose focus does nothing.
void OffscreenBrowserPane::SetFocus(bool focus) {
  if (focus && offscreenWindow_)
    offscreenWindow_->SetFocus();
}

// Equal or out-of-range factors return early: 5.0 keeps the current factor, while 2.0 is stored
// and forwarded. The factor is stored even with no window, so GetDeviceScaleFactor can return it.
void OffscreenBrowserPane::SetDeviceScaleFactor(float factor) {
  if (factor == scaleFactor_ || !offscreen::AcceptableScaleFactor(factor))
    return;
  scaleFactor_ = factor;
  if (offscreenWindow_)
    offscreenWindow_->SetDeviceScaleFactor(factor);
}

// While a window exists its own factor wins over the stored one.
float OffscreenBrowserPane::GetDeviceScaleFactor() {
  return offscreenWindow_ ? offscreenWindow_->deviceScaleFactor()
                          : scaleFactor_;
}

// Null until a browser exists. nativeWindow_ comes from OnOsrWindowCreated and becomes null if
// that widget is deleted.
QWidget* OffscreenBrowserPane::GetWindowHandle() {
  return HasBrowser() ? nativeWindow_.data() : nullptr;
}

void OffscreenBrowserPane::OnOsrWindowCreated(QWidget* window) {
  nativeWindow_ = window;
}

void OffscreenBrowserPane::TriggerAction(QWebEnginePage::WebAction action) {
  QQuickItem* view = View();
  if (!view)
    return;
  // The Quick view numbers its actions as the widget page does.
  QMetaObject::invokeMethod(view, "triggerAction",
                            Q_ARG(QVariant, static_cast<int>(action)));
}

void OffscreenBrowserPane::SetZoomFactor(double factor) {
  if (QQuickItem* view = View())
    view->setProperty("zoomFactor", factor);
}

void OffscreenBrowserPane::FindText(const QString& text, bool backward) {
  if (QQuickItem* view = View()) {
    QMetaObject::invokeMethod(view, "find", Q_ARG(QVariant, text),
                              Q_ARG(QVariant, backward));
  }
}

void OffscreenBrowserPane::Load(const QUrl& url) {
  if (QQuickItem* view = View())
    view->setProperty("url", url);
}

// The zero-delay timer is bound to this pane, so the load is dropped if the pane is destroyed
// first.
void OffscreenBrowserPane::LoadLater(const QUrl& url) {
  // After the engine's own error document, which would cancel this load.
  QTimer::singleShot(0, this, [this, url] { Load(url); });
}

// The order matters. The host is detached, the router is told the current document is leaving, the
// window and page are deleted, and then the router goes. BrowserClosed comes last because it may
// destroy the pane.
void OffscreenBrowserPane::DestroyBrowser() {
  if (!offscreenWindow_)
    return;
  host_->Detach();
  if (router_ && View())
    router_->OnBeforeBrowse(View());
  // The window goes first, with the page inside it.
  delete offscreenWindow_.data();
  router_.reset();
  // Nothing may follow: the pane may be gone.
  BrowserClosed();
}

// The frame learns the new URL before addressChanged is emitted. The loading state, with back and
// forward availability, is then re-read from the view.
void OffscreenBrowserPane::OnUrlChanged(const QUrl& url) {
  if (channel_)
    channel_->frame()->ViewUrlChanged(url);
  emit addressChanged(url.toString());
  if (QQuickItem* view = View())
    NotifyLoadingState(view->property("loading").toBool());
}

void OffscreenBrowserPane::NotifyLoadingState(bool isLoading) {
  if (QQuickItem* view = View())
    emit loadingStateChanged(isLoading, view->property("canGoBack").toBool(),
                             view->property("canGoForward").toBool());
}

bool OffscreenBrowserPane::OnNavigation(const QUrl& url, bool isMainFrame) {
  // The document that asked will not see its answers.
  if (isMainFrame && router_ && View())
    router_->OnBeforeBrowse(View());
  // kOpenOnDesktop hands the URL to the desktop and blocks it here. kRefuse blocks it; for the
  // main frame only, the unknown-scheme page is loaded afterwards. Refused subframes are simply
  // not loaded.
  switch (PagePolicy::NavigationFor(url)) {
    case PagePolicy::Navigation::kOpenOnDesktop:
      QDesktopServices::openUrl(url);
      return false;
    case PagePolicy::Navigation::kRefuse:
      if (isMainFrame)
        LoadLater(PagePolicy::UnknownSchemePage(url));
      return false;
    case PagePolicy::Navigation::kLoad:
      return true;
  }
  // A value outside the listed cases lets the navigation go ahead.
  return true;
}

void OffscreenBrowserPane::OnLoadingChanged(const QUrl& url,
                                            int status,
                                            int errorDomain,
                                            int errorCode,
                                            const QString& errorText) {
  // Only LoadStartedStatus counts as loading; any other status reports not loading.
  NotifyLoadingState(status == QWebEngineLoadingInfo::LoadStartedStatus);
  if (status != QWebEngineLoadingInfo::LoadFailedStatus)
    return;
  // The failed url and the view's current URL both go to the policy; current is an empty QUrl when
  // there is no view.
  const QUrl current = View() ? View()->property("url").toUrl() : QUrl();
  // The flag is true only for the HTTP status code domain. When the policy offers no page, nothing
  // more is loaded.
  if (const auto page = PagePolicy::ErrorPageFor(
          errorCode,
          errorDomain == QWebEngineLoadingInfo::HttpStatusCodeDomain,
          errorText, url, current)) {
    LoadLater(*page);
  }
}

// The policy's address after the crash, if any, is loaded; with none, the crashed page stays as it
// is.
void OffscreenBrowserPane::OnRenderProcessTerminated() {
  QQuickItem* view = View();
  if (!view)
    return;
  // The crashed document's queries will never be answered to it.
  if (router_)
    router_->OnBeforeBrowse(view);
  if (const auto next =
          policy_->AddressAfterCrash(view->property("url").toUrl())) {
    Load(*next);
  }
}
