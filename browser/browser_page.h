#ifndef BROWSER_BROWSER_PAGE_H_
#define BROWSER_BROWSER_PAGE_H_

#include <QWebEnginePage>

class BrowserEventHandler;

// A page whose engine events go to its BrowserEventHandler.
class BrowserPage : public QWebEnginePage {
  Q_OBJECT

 public:
  BrowserPage(QWebEngineProfile* profile,
              BrowserEventHandler* handler,
              QObject* parent);

 protected:
  bool acceptNavigationRequest(const QUrl& url,
                               NavigationType type,
                               bool isMainFrame) override;

 private:
  BrowserEventHandler* const handler_;
};

#endif  // BROWSER_BROWSER_PAGE_H_
