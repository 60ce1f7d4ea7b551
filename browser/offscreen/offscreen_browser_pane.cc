#include "browser/offscreen/offscreen_browser_pane.h"

#include <QCoreApplication>
#include <QDesktopServices>
#include <QQuickWebEngineProfile>
#include <QWebEngineDownloadRequest>
#include <QKeyEvent>
#include <QQuickItem>
#include <QTimer>
#include <QWebEngineLoadingInfo>
#include <QWebEngineNewWindowRequest>
#include <QWebEngineScript>
#include <QWidget>
#include <algorithm>
#include <cctype>

#include "bridge/page_texts.h"
#include "browser/browser_event_handler.h"
#include "browser/main_context.h"
#include "browser/offscreen/offscreen_geometry.h"
#include "browser/page_address.h"
#include "browser/page_frame_qt.h"
#include "browser/query_router.h"
#include "browser/window_manager.h"
#include "platform/data_folder.h"
#include "platform/main_message_loop.h"

namespace {

constexpr int kAborted = -3;
constexpr int kUnknownUrlScheme = -302;

// Dragging out of an off-screen page is not supported: drags never start.
constexpr char kNoDragScript[] =
    "addEventListener('dragstart', (e) => e.preventDefault(), true);";

std::string Lower(std::string text) {
  std::transform(text.begin(), text.end(), text.begin(), [](char c) {
    return static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  });
  return text;
}

WindowManager* Windows() {
  MainContext* context = MainContext::Instance();
  return context ? context->GetWindowManager() : nullptr;
}

int FrameRate() {
  BrowserSettings settings;
  if (MainContext* context = MainContext::Instance())
    context->FillBrowserSettings(settings);
  return settings.windowless_frame_rate;
}

// Every off-screen page shares one profile, kept beside the windowed
// pages' own in the data folder's cache (two profiles cannot share one
// storage).
QQuickWebEngineProfile* OffscreenProfile() {
  static QPointer<QQuickWebEngineProfile> profile;
  if (!profile) {
    profile = new QQuickWebEngineProfile(qApp);
    profile->setStorageName(QStringLiteral("VARNOZuvizuv-offscreen"));
    const QString path =
        QString::fromStdString(platform::DataFolderPath() + "cache/offscreen");
    profile->setPersistentStoragePath(path);
    profile->setCachePath(path);
  }
  return profile.data();
}

void PostOrRun(platform::MainMessageLoop::Task task) {
  if (auto* loop = platform::MainMessageLoop::Instance())
    loop->PostTask(std::move(task));
  else
    task();
}

}  // namespace

void OffscreenPageHost::newWindowRequested(QObject* request) {
  if (pane_)
    pane_->OnNewWindowRequested(request);
}

bool OffscreenPageHost::navigationAllowed(const QUrl& url, bool isMainFrame) {
  return !pane_ || pane_->OnNavigation(url, isMainFrame);
}

void OffscreenPageHost::consoleMessage(const QString& message,
                                       int line,
                                       const QString& source) {
  if (pane_ && pane_->handler())
    pane_->handler()->OnConsoleMessage(message, line, source);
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

void OffscreenPageHost::downloadRequested(QObject* download) {
  // Offered as for windowed pages; the Quick request is one underneath.
  if (auto* request = qobject_cast<QWebEngineDownloadRequest*>(download))
    BrowserEventHandler::OnBeforeDownload(request);
}

void OffscreenPageHost::windowCloseRequested() {
  if (pane_)
    pane_->OnWindowCloseRequested();
}

void OffscreenPageHost::urlChanged(const QUrl& url) {
  if (pane_)
    pane_->OnUrlChanged(url);
}

void OffscreenPageHost::titleChanged(const QString& title) {
  if (pane_)
    pane_->owner_->TitleChanged(title.toStdString());
}

void OffscreenPageHost::fullScreenChanged(bool on) {
  if (pane_)
    pane_->owner_->FullscreenChanged(on);
}

OffscreenBrowserPane::OffscreenBrowserPane(BrowserPaneOwner* owner,
                                           const std::string& startAddress,
                                           const OffscreenSettings& options)
    : BrowserPane(owner),
      transparent_(options.transparent),
      options_(options),
      offscreenWindow_(new OsrWindowQt(this, options)),
      scaleFactor_(1.0f),
      host_(std::make_unique<OffscreenPageHost>(this)) {
  handler_ = std::make_shared<OffscreenEventHandler>(this, startAddress);
  if (WindowManager* windows = Windows())
    router_ = std::make_unique<QueryRouter>(*windows);
}

OffscreenBrowserPane::~OffscreenBrowserPane() {
  host_->Detach();
  delete offscreenWindow_.data();
  router_.reset();
}

void OffscreenBrowserPane::AttachView() {
  QQuickItem* view = offscreenWindow_ ? offscreenWindow_->view() : nullptr;
  if (!view)
    return;
  if (router_)
    channel_ = router_->AttachView(view);
  if (!channel_)
    qWarning("The off-screen page has no bridge.");
  if (auto* scripts = view->property("userScripts").value<QObject*>()) {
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
  offscreenWindow_->SetKeyFilter([channel](QKeyEvent* event) {
    return event->key() == Qt::Key_Space &&
           !(channel && channel->editableFocus());
  });
}

void OffscreenBrowserPane::CreateBrowser(QWidget* parent,
                                         const QRect& rect,
                                         const BrowserSettings& settings,
                                         QWebEngineProfile* /*profile*/) {
  if (!offscreenWindow_)
    return;
  offscreenWindow_->CreateBrowser(parent, rect,
                                  settings.windowless_frame_rate, host_.get(),
                                  OffscreenProfile(), QUrl());
  AttachView();
  if (QQuickItem* view = offscreenWindow_->view())
    view->setProperty("url", PageAddressToUrl(handler_->startAddress()));
  created_ = true;
  owner_->BrowserCreated(nullptr);
}

void OffscreenBrowserPane::GetPopupConfig(
    QWidget* tempWindow,
    QWebEngineProfile* /*profile*/,
    QWebEngineNewWindowRequest& request) {
  if (!offscreenWindow_)
    return;
  offscreenWindow_->CreateBrowser(tempWindow, QRect(0, 0, 1, 1),
                                  FrameRate(), host_.get(),
                                  OffscreenProfile(), QUrl());
  AttachView();
  if (QQuickItem* view = offscreenWindow_->view()) {
    QMetaObject::invokeMethod(
        view, "adopt",
        Q_ARG(QVariant, QVariant::fromValue<QObject*>(&request)));
  }
  created_ = true;
  // As with windowed popups, the root window makes its own window once
  // the page is reported.
  PostOrRun([owner = owner_, window = offscreenWindow_] {
    if (window)
      owner->BrowserCreated(nullptr);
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

void OffscreenBrowserPane::SetFocus(bool focus) {
  if (focus && offscreenWindow_)
    offscreenWindow_->SetFocus();
}

void OffscreenBrowserPane::SetDeviceScaleFactor(float factor) {
  if (factor == scaleFactor_ || !offscreen::AcceptableScaleFactor(factor))
    return;
  scaleFactor_ = factor;
  if (offscreenWindow_)
    offscreenWindow_->SetDeviceScaleFactor(factor);
}

float OffscreenBrowserPane::GetDeviceScaleFactor() {
  return offscreenWindow_ ? offscreenWindow_->deviceScaleFactor()
                          : scaleFactor_;
}

QWidget* OffscreenBrowserPane::GetWindowHandle() {
  return created_ ? nativeWindow_.data() : nullptr;
}

void OffscreenBrowserPane::OnOsrWindowCreated(QWidget* window) {
  nativeWindow_ = window;
}

bool OffscreenBrowserPane::HasPage() const {
  return created_ && offscreenWindow_ && offscreenWindow_->view();
}

void OffscreenBrowserPane::RequestClose() {
  if (HasPage())
    QMetaObject::invokeMethod(offscreenWindow_->view(), "requestClose");
}

void OffscreenBrowserPane::DestroyBrowser() {
  if (!created_)
    return;
  created_ = false;
  host_->Detach();
  if (router_ && offscreenWindow_ && offscreenWindow_->view())
    router_->OnBeforeBrowse(offscreenWindow_->view());
  // The window goes first, with the page inside it.
  delete offscreenWindow_.data();
  router_.reset();
  // May delete this pane; nothing may follow.
  BrowserClosed(nullptr);
}

void OffscreenBrowserPane::OnUrlChanged(const QUrl& url) {
  if (channel_)
    channel_->frame()->ViewUrlChanged(url);
  owner_->AddressChanged(url.toString().toStdString());
}

bool OffscreenBrowserPane::OnNavigation(const QUrl& url, bool isMainFrame) {
  QQuickItem* view = offscreenWindow_ ? offscreenWindow_->view() : nullptr;
  if (isMainFrame && router_ && view)
    router_->OnBeforeBrowse(view);
  if (BrowserEventHandler::IsExternalProtocol(url)) {
    QDesktopServices::openUrl(url);
    return false;
  }
  if (!BrowserEventHandler::IsLoadableScheme(url)) {
    if (isMainFrame)
      ShowLoadError(kUnknownUrlScheme, "net::ERR_UNKNOWN_URL_SCHEME",
                    url.toString().toStdString());
    return false;
  }
  return true;
}

void OffscreenBrowserPane::ShowLoadError(int errorCode,
                                         const std::string& errorText,
                                         const std::string& failedUrl) {
  QQuickItem* view = offscreenWindow_ ? offscreenWindow_->view() : nullptr;
  if (!view)
    return;
  const std::string html =
      BrowserEventHandler::LoadErrorPage(errorCode, errorText, failedUrl);
  const QUrl address(
      QString::fromStdString(bridge::GetDataAddress(html, "text/html")));
  // After the engine's own error document, which would cancel this load.
  QTimer::singleShot(0, view, [view = QPointer<QQuickItem>(view), address] {
    if (view)
      view->setProperty("url", address);
  });
}

void OffscreenBrowserPane::OnLoadingChanged(const QUrl& url,
                                            int status,
                                            int errorDomain,
                                            int errorCode,
                                            const QString& errorText) {
  loading_ = status == QWebEngineLoadingInfo::LoadStartedStatus;
  if (QQuickItem* view =
          offscreenWindow_ ? offscreenWindow_->view() : nullptr) {
    owner_->LoadingStateChanged(loading_,
                                view->property("canGoBack").toBool(),
                                view->property("canGoForward").toBool());
  }
  if (status != QWebEngineLoadingInfo::LoadFailedStatus)
    return;
  // An HTTP status comes with the server's own page.
  if (errorDomain == QWebEngineLoadingInfo::HttpStatusCodeDomain ||
      errorCode == kAborted) {
    return;
  }
  if (errorCode == kUnknownUrlScheme &&
      url.toString().toUtf8().startsWith("spotify:")) {
    return;
  }
  ShowLoadError(errorCode, errorText.toStdString(),
                url.toString().toStdString());
}

void OffscreenBrowserPane::OnRenderProcessTerminated() {
  QQuickItem* view = offscreenWindow_ ? offscreenWindow_->view() : nullptr;
  if (!view)
    return;
  if (router_)
    router_->OnBeforeBrowse(view);
  const std::string startAddress = handler_ ? handler_->startAddress() : "";
  if (startAddress.empty() || startAddress == "chrome://crash")
    return;
  const std::string current =
      view->property("url").toUrl().toString().toStdString();
  if (current.empty())
    return;
  const QUrl start = PageAddressToUrl(startAddress);
  // The address that just crashed is not loaded again.
  if (Lower(current).rfind(Lower(start.toString().toStdString()), 0) == 0)
    return;
  view->setProperty("url", start);
}

void OffscreenBrowserPane::OnWindowCloseRequested() {
  closing_ = true;
  QWidget* top = nativeWindow_ ? nativeWindow_->window() : nullptr;
  if (!top)
    return;
  PostOrRun([top = QPointer<QWidget>(top)] {
    if (top)
      top->close();
  });
}

void OffscreenBrowserPane::OnNewWindowRequested(QObject* object) {
  auto* request = qobject_cast<QWebEngineNewWindowRequest*>(object);
  WindowManager* windows = Windows();
  if (!request || !windows)
    return;
  // Ctrl+click and middle click ask for a tab behind this one: an ordinary
  // window; scripts and link targets for a popup with its toolbar.
  if (request->destination() ==
      QWebEngineNewWindowRequest::InNewBackgroundTab) {
    windows->OpenRootWindow(true, true, WindowBounds{},
                            request->requestedUrl().toString().toStdString());
    return;
  }
  windows->OpenPopupWindow(true, true, *request);
}
