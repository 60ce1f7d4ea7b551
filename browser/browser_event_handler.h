#ifndef BROWSER_BROWSER_EVENT_HANDLER_H_
#define BROWSER_BROWSER_EVENT_HANDLER_H_

#include <QPointer>
#include <QString>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "browser/browser_event_delegate.h"

class BrowserPage;
class QUrl;
class QWebEngineDownloadRequest;
class QWebEngineLoadingInfo;
class QWebEngineNewWindowRequest;
class QWebEnginePage;
class QWebEngineView;
class QueryRouter;

// The engine's events for the pages of one pane: the few the application
// treats itself (load errors, console, popups, external protocols,
// downloads, permissions, keys, crashes) and the rest forwarded to the
// pane. Hosts the router that carries the pages' queries to the bridge:
// made with the first page, released with the last.
class BrowserEventHandler
    : public std::enable_shared_from_this<BrowserEventHandler> {
 public:
  BrowserEventHandler(BrowserEventDelegate* delegate,
                      bool offscreen,
                      std::string startAddress);
  virtual ~BrowserEventHandler();

  const std::string& startAddress() const { return startAddress_; }
  bool offscreen() const { return offscreen_; }
  void DetachDelegate() { delegate_ = nullptr; }

  // A page of this handler now exists; `view` shows it.
  void OnAfterCreated(BrowserPage* page, QWebEngineView* view);
  // The page agreed to close (its unload handlers ran).
  void DoClose(BrowserPage* page);
  // The page is gone (called right after it was deleted).
  void OnBeforeClose(BrowserPage* page);
  // A navigation of `page` starts; false cancels it.
  bool OnBeforeBrowse(BrowserPage* page, const QUrl& url, bool isMainFrame);
  void OnConsoleMessage(const QString& message,
                        int line,
                        const QString& source);

  // Whether focus is in an editable field of `page`, as its script said.
  bool EditableFocus(const QWebEnginePage* page) const;

  // The first page the process created; its main frame runs the main
  // page's script. Null once it is gone; never replaced.
  static QWebEnginePage* FirstBrowser();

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
  // Offers a download into the Documents folder with a save dialog.
  static void OnBeforeDownload(QWebEngineDownloadRequest* download);

 private:
  void ConnectPage(BrowserPage* page);
  void OnLoadingChanged(BrowserPage* page, const QWebEngineLoadingInfo& info);
  void ShowLoadError(BrowserPage* page,
                     int errorCode,
                     const std::string& errorText,
                     const std::string& failedUrl);
  void OnNewWindowRequested(QWebEngineNewWindowRequest& request);
  void OnRenderProcessTerminated(BrowserPage* page);
  void NotifyLoadingState(BrowserPage* page, bool isLoading);
  void OnRegionsChanged(const QString& text);

  const bool offscreen_;
  const std::string startAddress_;
  const bool cursorChangeDisabled_;
  BrowserEventDelegate* delegate_;
  std::unique_ptr<QueryRouter> router_;
  int browserCount_ = 0;
  const std::string consoleLogFile_;
};

class WindowedEventHandler : public BrowserEventHandler {
 public:
  WindowedEventHandler(BrowserEventDelegate* delegate,
                       std::string startAddress)
      : BrowserEventHandler(delegate, false, std::move(startAddress)) {}
};

class OffscreenEventHandler : public BrowserEventHandler {
 public:
  OffscreenEventHandler(BrowserEventDelegate* delegate,
                        std::string startAddress)
      : BrowserEventHandler(delegate, true, std::move(startAddress)) {}
};

#endif  // BROWSER_BROWSER_EVENT_HANDLER_H_
