/*
 * Decides what the page may do: where navigations go, which load failures get a generated error
 * page, what reloads after a crash, how new windows open, which permissions and quotas are
 * granted, where downloads are saved, and how console messages are logged. Error pages are built
 * as escaped HTML and served as data addresses, so they need no file.
 */
#include "browser/page_policy.h"

#include <QFileInfo>
#include <QStringList>
#include <QWebEngineUrlScheme>
#include <algorithm>
#include <cctype>
#include <fstream>

#include "bridge/page_texts.h"
#include "browser/page_address.h"
#include "platform/html_text.h"

namespace {

constexpr int kAborted = -3;
constexpr int kUnknownUrlScheme = -302;
// 20 MiB: 20 * 1024 * 1024 = 20971520 bytes.
constexpr int64_t kMaxQuotaBytes = 20 * 1024 * 1024;
constexpr char kExternalPrefix[] = "spotify:";

std::string Lower(std::string text) {
  std::transform(text.begin(), text.end(), text.begin(), [](char c) {
    // The cast to unsigned char keeps non-ASCII bytes valid input for std::tolower.
    return static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  });
  return text;
}

QUrl ErrorPageAddress(int errorCode,
                      const std::string& errorText,
                      const std::string& failedUrl) {
  const std::string html =
      PagePolicy::LoadErrorPage(errorCode, errorText, failedUrl);
  // Serves the generated HTML as a text/html data address.
  return QUrl(
      QString::fromStdString(bridge::GetDataAddress(html, "text/html")));
}

}  // namespace

PagePolicy::PagePolicy(Settings settings) : settings_(std::move(settings)) {}

PagePolicy::Navigation PagePolicy::NavigationFor(const QUrl& url) {
  // Checked first, so these addresses reach the desktop before the scheme test can refuse them.
  if (IsExternalProtocol(url))
    return Navigation::kOpenOnDesktop;
  // The engine would hand any scheme it does not know to the desktop; only
  // the ones above go there, the rest fail like a load.
  if (!IsLoadableScheme(url))
    return Navigation::kRefuse;
  return Navigation::kLoad;
}

std::optional<QUrl> PagePolicy::ErrorPageFor(int errorCode,
                                             bool httpStatus,
                                             const QString& errorText,
                                             const QUrl& failedUrl,
                                             const QUrl& currentUrl) {
  // An HTTP status comes with the server's own page.
  if (httpStatus || errorCode == kAborted)
    return std::nullopt;
  // Such addresses went to the desktop.
  if (errorCode == kUnknownUrlScheme && IsExternalProtocol(currentUrl))
    return std::nullopt;
  return ErrorPageAddress(errorCode, errorText.toStdString(),
                          failedUrl.toString().toStdString());
}

QUrl PagePolicy::UnknownSchemePage(const QUrl& url) {
  return ErrorPageAddress(kUnknownUrlScheme, "net::ERR_UNKNOWN_URL_SCHEME",
                          url.toString().toStdString());
}

std::optional<QUrl> PagePolicy::AddressAfterCrash(
    const QUrl& currentUrl) const {
  const std::string& start = settings_.startAddress;
  // Without a start address, or with the crash-test address, nothing is reloaded.
  if (start.empty() || start == "chrome://crash")
    return std::nullopt;
  const std::string current = currentUrl.toString().toStdString();
  if (current.empty())
    return std::nullopt;
  const QUrl startUrl = PageAddressToUrl(start);
  // The address that just crashed is not loaded again.
  if (Lower(current).rfind(Lower(startUrl.toString().toStdString()), 0) == 0)
    return std::nullopt;
  return startUrl;
}

PagePolicy::NewWindow PagePolicy::NewWindowFor(
    QWebEngineNewWindowRequest::DestinationType destination) {
  // Only background-tab requests open a root window; every other destination opens a popup.
  return destination == QWebEngineNewWindowRequest::InNewBackgroundTab
             ? NewWindow::kRootWindow
             : NewWindow::kPopupWindow;
}

bool PagePolicy::Grants(Feature feature) {
  // Geolocation is the only feature granted.
  return feature == Feature::kGeolocation;
}

void PagePolicy::LogConsoleMessage(const QString& message,
                                   int line,
                                   const QString& source) const {
  // Binary mode keeps the "\r\n" endings as written; if the file cannot be opened the message is
  // dropped.
  std::ofstream log(settings_.consoleLogFile, std::ios::app | std::ios::binary);
  if (!log)
    return;
  log << "Message: " << message.toStdString() << "\r\n"
      << "Source: " << source.toStdString() << "\r\n"
      << "Line: " << line << "\r\n"
      << "-----------------------"
      << "\r\n";
}

std::optional<PagePolicy::DownloadTarget> PagePolicy::DownloadTargetFor(
    const QString& proposedPath,
    const std::function<QString(const QString&)>& choose) {
  // An empty choice cancels; "/tmp/a.zip" gives folder "/tmp" and name "a.zip".
  const QString chosen = choose(proposedPath);
  if (chosen.isEmpty())
    return std::nullopt;
  const QFileInfo file(chosen);
  return DownloadTarget{file.absolutePath(), file.fileName()};
}

std::string PagePolicy::LoadErrorPage(int errorCode,
                                      const std::string& errorText,
                                      const std::string& failedUrl) {
  // Addresses and texts are escaped: web security is off, so markup in a
  // crafted address would otherwise run as our own page.
  const std::string url = platform::EscapeHtml(failedUrl);
  std::string page =
      "<html><head><title>Page failed to load</title></head>"
      "<body bgcolor=\"white\"><h3>Page failed to load.</h3>URL: <a href=\"";
  page += url;
  page += "\">";
  page += url;
  page += "</a><br/>Error: ";
  // The code's name, then its number in parentheses.
  page += bridge::GetErrorName(errorCode);
  page += " (" + std::to_string(errorCode) + ")";
  if (!errorText.empty())
    page += "<br/>" + platform::EscapeHtml(errorText);
  page += "</body></html>";
  return page;
}

bool PagePolicy::QuotaRequestAllowed(int64_t newSize) {
  // The limit is inclusive: 20971520 bytes is allowed, one byte more is refused.
  return newSize <= kMaxQuotaBytes;
}

bool PagePolicy::IsExternalProtocol(const QUrl& url) {
  // A case-sensitive byte prefix test on the whole address text.
  return url.toString().toUtf8().startsWith(kExternalPrefix);
}

bool PagePolicy::IsLoadableScheme(const QUrl& url) {
  static const QStringList kEngineSchemes = {
      "http",     "https",       "file",       "data",        "about", "blob",
      "qrc",      "ws",          "wss",        "javascript",  "ftp",   "chrome",
      "devtools", "view-source", "filesystem", "chrome-error"};
  const QString scheme = url.scheme();
  // Otherwise the scheme must have been registered with the engine under exactly this name.
  return kEngineSchemes.contains(scheme) ||
         QWebEngineUrlScheme::schemeByName(scheme.toUtf8()).name() ==
             scheme.toUtf8();
}
