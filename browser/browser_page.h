#ifndef BROWSER_BROWSER_PAGE_H_
#define BROWSER_BROWSER_PAGE_H_

#include <QWebEnginePage>
#include <memory>

class BrowserEventHandler;

// A page whose engine events go to its BrowserEventHandler.
class BrowserPage : public QWebEnginePage {
  Q_OBJECT

 public:
  BrowserPage(QWebEngineProfile* profile,
              std::shared_ptr<BrowserEventHandler> handler,
              QObject* parent);
  ~BrowserPage() override;

  BrowserEventHandler* handler() const { return handler_.get(); }

 protected:
  bool acceptNavigationRequest(const QUrl& url,
                               NavigationType type,
                               bool isMainFrame) override;
  void javaScriptConsoleMessage(JavaScriptConsoleMessageLevel level,
                                const QString& message,
                                int lineNumber,
                                const QString& sourceId) override;

 private:
  const std::shared_ptr<BrowserEventHandler> handler_;
};

#endif  // BROWSER_BROWSER_PAGE_H_
