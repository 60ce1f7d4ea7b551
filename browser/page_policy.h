#ifndef BROWSER_PAGE_POLICY_H_
#define BROWSER_PAGE_POLICY_H_

#include <QString>
#include <QUrl>
#include <QWebEngineNewWindowRequest>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>

// What the application decides for its pages: navigations, failed loads,
// renderer crashes, new windows, permissions, downloads and the console
// log. Decisions take plain values and return plain values, so a widget
// page and a Quick view serve their signals from the same rules.
class PagePolicy {
 public:
  struct Settings {
    // The address the page was created with; a crash goes back there.
    std::string startAddress;
    // Console messages are appended here.
    std::string consoleLogFile;
  };

  enum class Navigation {
    kLoad,
    // Handed to the desktop; the page stays where it is.
    kOpenOnDesktop,
    // A scheme nobody loads: refused, and a main frame shows the error page
    // `UnknownSchemePage` gives.
    kRefuse,
  };

  enum class NewWindow {
    // An ordinary window for the requested address.
    kRootWindow,
    // A popup window with its toolbar, taking the page the engine made.
    kPopupWindow,
  };

  enum class Feature { kGeolocation, kOther };

  struct DownloadTarget {
    QString directory;
    QString fileName;
  };

  explicit PagePolicy(Settings settings);

  const std::string& startAddress() const { return settings_.startAddress; }

  static Navigation NavigationFor(const QUrl& url);

  // The page to show in place of a failed main-frame load, or nothing when
  // the failure stays as the engine left it. `currentUrl` is the page's
  // address when the failure is reported.
  static std::optional<QUrl> ErrorPageFor(int errorCode,
                                          bool httpStatus,
                                          const QString& errorText,
                                          const QUrl& failedUrl,
                                          const QUrl& currentUrl);
  static QUrl UnknownSchemePage(const QUrl& url);

  // Where a page whose renderer died at `currentUrl` goes next, if anywhere.
  std::optional<QUrl> AddressAfterCrash(const QUrl& currentUrl) const;

  // Ctrl+click and middle click ask for a tab behind this one: an ordinary
  // window. Scripts and link targets ask for a window (Chromium calls a
  // plain target a foreground tab): a popup with its toolbar.
  static NewWindow NewWindowFor(
      QWebEngineNewWindowRequest::DestinationType destination);

  static bool Grants(Feature feature);

  // Appends one record; a log that cannot be opened drops it.
  void LogConsoleMessage(const QString& message,
                         int line,
                         const QString& source) const;

  // Where a download goes: `choose` is asked with `proposedPath` (the
  // Documents folder and the suggested name) and answers the chosen path,
  // empty to cancel.
  static std::optional<DownloadTarget> DownloadTargetFor(
      const QString& proposedPath,
      const std::function<QString(const QString&)>& choose);

  // The page shown for a failed load; HTML text.
  static std::string LoadErrorPage(int errorCode,
                                   const std::string& errorText,
                                   const std::string& failedUrl);
  // Storage quota requests are granted up to 20 MiB.
  static bool QuotaRequestAllowed(int64_t newSize);
  // Addresses handed to the desktop instead of loaded.
  static bool IsExternalProtocol(const QUrl& url);
  // Schemes the engine or this program loads.
  static bool IsLoadableScheme(const QUrl& url);

 private:
  const Settings settings_;
};

#endif  // BROWSER_PAGE_POLICY_H_
