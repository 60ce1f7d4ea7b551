#include "browser/browser_event_handler.h"

#include <QDesktopServices>
#include <QDir>
#include <QEvent>
#include <QFileDialog>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QKeyEvent>
#include <QTimer>
#include <QWebEngineDownloadRequest>
#include <QWebEngineFullScreenRequest>
#include <QWebEngineHistory>
#include <QWebEngineLoadingInfo>
#include <QWebEngineNewWindowRequest>
#include <QWebEngineUrlScheme>
#include <QWebEngineView>
#include <algorithm>
#include <cctype>
#include <fstream>

#include "bridge/page_texts.h"
#include "browser/browser_page.h"
#include "browser/command_line.h"
#include "browser/main_context.h"
#include "browser/page_address.h"
#include "browser/query_router.h"
#include "browser/view_event_filter.h"
#include "browser/window_manager.h"

namespace {

QPointer<QWebEnginePage>& FirstBrowserStorage() {
  static QPointer<QWebEnginePage> first;
  return first;
}

bool firstBrowserSet = false;

constexpr int kAborted = -3;
constexpr int kUnknownUrlScheme = -302;
constexpr int64_t kMaxQuotaBytes = 20 * 1024 * 1024;

std::string EscapeHtml(const std::string& text) {
  std::string escaped;
  escaped.reserve(text.size());
  for (char c : text) {
    switch (c) {
      case '&': escaped += "&amp;"; break;
      case '<': escaped += "&lt;"; break;
      case '>': escaped += "&gt;"; break;
      case '"': escaped += "&quot;"; break;
      case '\'': escaped += "&#39;"; break;
      default: escaped += c;
    }
  }
  return escaped;
}

std::string Lower(std::string text) {
  std::transform(text.begin(), text.end(), text.begin(), [](char c) {
    return static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  });
  return text;
}

// Space outside editable fields would scroll the page; the user interface
// does not want that, so the key never reaches the page there.
class KeyFilter : public ViewEventFilter {
 public:
  KeyFilter(BrowserEventHandler* handler, QWebEnginePage* page,
            bool cursorChangeDisabled, QObject* parent)
      : ViewEventFilter(parent),
        handler_(handler),
        page_(page),
        cursorChangeDisabled_(cursorChangeDisabled) {}

 protected:
  bool FilterEvent(QObject* watched, QEvent* event) override {
    switch (event->type()) {
      case QEvent::KeyPress:
      case QEvent::KeyRelease:
        return static_cast<QKeyEvent*>(event)->key() == Qt::Key_Space &&
               page_ && !handler_->EditableFocus(page_);
      case QEvent::CursorChange:
        if (cursorChangeDisabled_ && watched->isWidgetType()) {
          auto* widget = static_cast<QWidget*>(watched);
          if (widget->cursor().shape() != Qt::ArrowCursor)
            widget->setCursor(Qt::ArrowCursor);
        }
        return false;
      default:
        return false;
    }
  }

 private:
  BrowserEventHandler* const handler_;
  const QPointer<QWebEnginePage> page_;
  const bool cursorChangeDisabled_;
};

}  // namespace

BrowserEventHandler::BrowserEventHandler(BrowserEventDelegate* delegate,
                                         bool offscreen,
                                         std::string startAddress)
    : offscreen_(offscreen),
      startAddress_(std::move(startAddress)),
      cursorChangeDisabled_(CommandLine::ForCurrentProcess().HasSwitch(
          "mouse-cursor-change-disabled")),
      delegate_(delegate),
      consoleLogFile_(MainContext::Instance()
                          ? MainContext::Instance()->ConsoleLogFile()
                          : std::string("console.log")) {}

BrowserEventHandler::~BrowserEventHandler() = default;

QWebEnginePage* BrowserEventHandler::FirstBrowser() {
  return FirstBrowserStorage().data();
}

void BrowserEventHandler::OnAfterCreated(BrowserPage* page,
                                         QWebEngineView* view) {
  if (!firstBrowserSet) {
    firstBrowserSet = true;
    FirstBrowserStorage() = page;
  }
  ++browserCount_;
  if (!router_) {
    WindowManager* windows =
        MainContext::Instance() ? MainContext::Instance()->GetWindowManager()
                                : nullptr;
    if (windows)
      router_ = std::make_unique<QueryRouter>(*windows);
  }
  if (router_) {
    PageQueryChannel* channel = router_->AttachPage(page);
    QObject::connect(channel, &PageQueryChannel::regionsChanged, page,
                     [this](const QString& text) { OnRegionsChanged(text); });
  }
  ConnectPage(page);
  if (view) {
    view->setContextMenuPolicy(Qt::NoContextMenu);
    auto* filter = new KeyFilter(this, page, cursorChangeDisabled_, page);
    filter->Watch(view);
  }
  if (delegate_)
    delegate_->BrowserCreated(page);
}

void BrowserEventHandler::ConnectPage(BrowserPage* page) {
  QObject::connect(page, &QWebEnginePage::urlChanged, page,
                   [this, page](const QUrl& url) {
                     if (delegate_)
                       delegate_->AddressChanged(url.toString().toStdString());
                     NotifyLoadingState(page, page->isLoading());
                   });
  QObject::connect(page, &QWebEnginePage::titleChanged, page,
                   [this](const QString& title) {
                     if (delegate_)
                       delegate_->TitleChanged(title.toStdString());
                   });
  QObject::connect(page, &QWebEnginePage::loadingChanged, page,
                   [this, page](const QWebEngineLoadingInfo& info) {
                     OnLoadingChanged(page, info);
                   });
  QObject::connect(page, &QWebEnginePage::fullScreenRequested, page,
                   [this](QWebEngineFullScreenRequest request) {
                     request.accept();
                     if (delegate_)
                       delegate_->FullscreenChanged(request.toggleOn());
                   });
  QObject::connect(
      page, &QWebEnginePage::featurePermissionRequested, page,
      [page](const QUrl& origin, QWebEnginePage::Feature feature) {
        page->setFeaturePermission(
            origin, feature,
            feature == QWebEnginePage::Geolocation
                ? QWebEnginePage::PermissionGrantedByUser
                : QWebEnginePage::PermissionDeniedByUser);
      });
  QObject::connect(page, &QWebEnginePage::windowCloseRequested, page,
                   [this, page] { DoClose(page); });
  QObject::connect(page, &QWebEnginePage::newWindowRequested, page,
                   [this](QWebEngineNewWindowRequest& request) {
                     OnNewWindowRequested(request);
                   });
  QObject::connect(page, &QWebEnginePage::renderProcessTerminated, page,
                   [this, page] { OnRenderProcessTerminated(page); });
}

void BrowserEventHandler::DoClose(BrowserPage* page) {
  if (delegate_)
    delegate_->BrowserClosing(page);
}

void BrowserEventHandler::OnBeforeClose(BrowserPage* page) {
  // The delegate may let go of this handler while we are in here.
  auto self = shared_from_this();
  if (--browserCount_ <= 0) {
    browserCount_ = 0;
    router_.reset();
  }
  if (delegate_)
    delegate_->BrowserClosed(page);
}

bool BrowserEventHandler::OnBeforeBrowse(BrowserPage* page,
                                         const QUrl& url,
                                         bool isMainFrame) {
  if (isMainFrame && router_)
    router_->OnBeforeBrowse(page);
  if (IsExternalProtocol(url)) {
    QDesktopServices::openUrl(url);
    return false;
  }
  if (!IsLoadableScheme(url)) {
    // The engine would hand any scheme it does not know to the desktop;
    // only the ones above go there, the rest fail like a load.
    if (isMainFrame)
      ShowLoadError(page, kUnknownUrlScheme, "net::ERR_UNKNOWN_URL_SCHEME",
                    url.toString().toStdString());
    return false;
  }
  return true;
}

bool BrowserEventHandler::IsLoadableScheme(const QUrl& url) {
  static const QStringList kEngineSchemes = {
      "http",  "https", "file",        "data",       "about", "blob",
      "qrc",   "ws",    "wss",         "javascript", "ftp",   "chrome",
      "devtools", "view-source", "filesystem", "chrome-error"};
  const QString scheme = url.scheme();
  return kEngineSchemes.contains(scheme) ||
         QWebEngineUrlScheme::schemeByName(scheme.toUtf8()).name() ==
             scheme.toUtf8();
}

void BrowserEventHandler::ShowLoadError(BrowserPage* page,
                                        int errorCode,
                                        const std::string& errorText,
                                        const std::string& failedUrl) {
  const std::string html = LoadErrorPage(errorCode, errorText, failedUrl);
  const QUrl address(
      QString::fromStdString(bridge::GetDataAddress(html, "text/html")));
  // After the engine has committed its own (empty) error document, which
  // would otherwise cancel this load.
  QTimer::singleShot(0, page, [page, address] { page->load(address); });
}

void BrowserEventHandler::OnConsoleMessage(const QString& message,
                                           int line,
                                           const QString& source) {
  std::ofstream log(consoleLogFile_, std::ios::app | std::ios::binary);
  if (!log)
    return;
  log << "Message: " << message.toStdString() << "\r\n"
      << "Source: " << source.toStdString() << "\r\n"
      << "Line: " << line << "\r\n"
      << "-----------------------" << "\r\n";
}

bool BrowserEventHandler::EditableFocus(const QWebEnginePage* page) const {
  const PageQueryChannel* channel = QueryRouter::ChannelOf(page);
  return channel && channel->editableFocus();
}

void BrowserEventHandler::OnRegionsChanged(const QString& text) {
  if (!delegate_)
    return;
  std::vector<DraggableRegion> regions;
  // The page is not trusted: anything but a list of five-item lists is
  // ignored.
  const QJsonArray list = QJsonDocument::fromJson(text.toUtf8()).array();
  for (const QJsonValue& item : list) {
    const QJsonArray area = item.toArray();
    if (area.size() != 5)
      continue;
    regions.push_back({QRect(area[0].toInt(), area[1].toInt(),
                             area[2].toInt(), area[3].toInt()),
                       area[4].toBool()});
  }
  delegate_->DraggableRegionsChanged(regions);
}

std::string BrowserEventHandler::LoadErrorPage(int errorCode,
                                               const std::string& errorText,
                                               const std::string& failedUrl) {
  // Addresses and texts are escaped: web security is off, so markup in a
  // crafted address would otherwise run as our own page.
  const std::string url = EscapeHtml(failedUrl);
  std::string page =
      "<html><head><title>Page failed to load</title></head>"
      "<body bgcolor=\"white\"><h3>Page failed to load.</h3>URL: <a href=\"";
  page += url;
  page += "\">";
  page += url;
  page += "</a><br/>Error: ";
  page += bridge::GetErrorName(errorCode);
  page += " (" + std::to_string(errorCode) + ")";
  if (!errorText.empty())
    page += "<br/>" + EscapeHtml(errorText);
  page += "</body></html>";
  return page;
}

bool BrowserEventHandler::QuotaRequestAllowed(int64_t newSize) {
  return newSize <= kMaxQuotaBytes;
}

bool BrowserEventHandler::IsExternalProtocol(const QUrl& url) {
  return url.toString().toUtf8().startsWith("spotify:");
}

void BrowserEventHandler::OnBeforeDownload(QWebEngineDownloadRequest* download) {
  MainContext* context = MainContext::Instance();
  const QString suggested = download->suggestedFileName();
  const std::string target =
      context ? context->DownloadFilePath(suggested.toStdString())
              : std::string();
  const QString chosen = QFileDialog::getSaveFileName(
      nullptr, QString(), QString::fromStdString(target));
  if (chosen.isEmpty()) {
    download->cancel();
    return;
  }
  const QFileInfo file(chosen);
  download->setDownloadDirectory(file.absolutePath());
  download->setDownloadFileName(file.fileName());
  download->accept();
}

void BrowserEventHandler::OnLoadingChanged(BrowserPage* page,
                                           const QWebEngineLoadingInfo& info) {
  NotifyLoadingState(page,
                     info.status() == QWebEngineLoadingInfo::LoadStartedStatus);
  if (info.status() != QWebEngineLoadingInfo::LoadFailedStatus)
    return;
  // An HTTP status comes with the server's own page.
  if (info.errorDomain() == QWebEngineLoadingInfo::HttpStatusCodeDomain)
    return;
  const int code = info.errorCode();
  if (code == kAborted)
    return;
  if (code == kUnknownUrlScheme &&
      page->url().toString().toUtf8().startsWith("spotify:")) {
    return;
  }
  ShowLoadError(page, code, info.errorString().toStdString(),
                info.url().toString().toStdString());
}

void BrowserEventHandler::NotifyLoadingState(BrowserPage* page,
                                             bool isLoading) {
  if (delegate_)
    delegate_->LoadingStateChanged(isLoading, page->history()->canGoBack(),
                                   page->history()->canGoForward());
}

void BrowserEventHandler::OnNewWindowRequested(
    QWebEngineNewWindowRequest& request) {
  WindowManager* windows =
      MainContext::Instance() ? MainContext::Instance()->GetWindowManager()
                              : nullptr;
  if (!windows)
    return;
  // Ctrl+click and middle click ask for a tab behind this one: an ordinary
  // window. Scripts and link targets ask for a window (Chromium calls a
  // plain target a foreground tab): a popup with its toolbar.
  if (request.destination() ==
      QWebEngineNewWindowRequest::InNewBackgroundTab) {
    windows->OpenRootWindow(true, offscreen_, WindowBounds{},
                            request.requestedUrl().toString().toStdString());
    return;
  }
  windows->OpenPopupWindow(true, offscreen_, request);
}

void BrowserEventHandler::OnRenderProcessTerminated(BrowserPage* page) {
  // The crashed document's queries will never be answered to it.
  if (router_)
    router_->OnBeforeBrowse(page);
  if (startAddress_.empty() || startAddress_ == "chrome://crash")
    return;
  const std::string current = page->url().toString().toStdString();
  if (current.empty())
    return;
  const QUrl start = PageAddressToUrl(startAddress_);
  // The address that just crashed is not loaded again.
  if (Lower(current).rfind(Lower(start.toString().toStdString()), 0) == 0)
    return;
  page->load(start);
}
