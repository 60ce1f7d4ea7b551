#include "browser/browser_page.h"

#include "browser/browser_event_handler.h"

BrowserPage::BrowserPage(QWebEngineProfile* profile,
                         BrowserEventHandler* handler,
                         QObject* parent)
    : QWebEnginePage(profile, parent), handler_(handler) {}

bool BrowserPage::acceptNavigationRequest(const QUrl& /*url*/,
                                          NavigationType /*type*/,
                                          bool isMainFrame) {
  if (isMainFrame && handler_)
    handler_->OnBeforeBrowse(this);
  return true;
}
