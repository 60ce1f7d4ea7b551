#include "browser/browser_page.h"

#include <QWebEngineSettings>

#include "browser/browser_event_handler.h"

BrowserPage::BrowserPage(QWebEngineProfile* profile,
                         std::shared_ptr<BrowserEventHandler> handler,
                         QObject* parent)
    : QWebEnginePage(profile, parent), handler_(std::move(handler)) {
  QWebEngineSettings* s = settings();
  // Load errors get our own page.
  s->setAttribute(QWebEngineSettings::ErrorPageEnabled, false);
  s->setAttribute(QWebEngineSettings::PluginsEnabled, true);
  s->setAttribute(QWebEngineSettings::PdfViewerEnabled, true);
  s->setAttribute(QWebEngineSettings::FullScreenSupportEnabled, true);
  s->setAttribute(QWebEngineSettings::JavascriptCanOpenWindows, true);
  s->setAttribute(QWebEngineSettings::LocalContentCanAccessRemoteUrls, true);
  s->setAttribute(QWebEngineSettings::LocalContentCanAccessFileUrls, true);
}

BrowserPage::~BrowserPage() = default;

bool BrowserPage::acceptNavigationRequest(const QUrl& url,
                                          NavigationType /*type*/,
                                          bool isMainFrame) {
  return !handler_ || handler_->OnBeforeBrowse(this, url, isMainFrame);
}

void BrowserPage::javaScriptConsoleMessage(
    JavaScriptConsoleMessageLevel /*level*/,
    const QString& message,
    int lineNumber,
    const QString& sourceId) {
  if (handler_)
    handler_->OnConsoleMessage(message, lineNumber, sourceId);
}
