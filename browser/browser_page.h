#ifndef BROWSER_BROWSER_PAGE_H_
#define BROWSER_BROWSER_PAGE_H_

#include <QWebEnginePage>
#include <memory>

class PagePolicy;

// A page that follows the application's page policy: navigations, failed
// loads, permissions, console messages and renderer crashes. New windows
// and the query router are wired by its BrowserEventHandler.
class BrowserPage : public QWebEnginePage {
  Q_OBJECT

 public:
  BrowserPage(QWebEngineProfile* profile,
              std::shared_ptr<const PagePolicy> policy,
              QObject* parent);
  ~BrowserPage() override;

 signals:
  // The main frame's document is about to go (a navigation or a crash):
  // its pending queries will never be answered to it.
  void documentLeaving();

 protected:
  bool acceptNavigationRequest(const QUrl& url,
                               NavigationType type,
                               bool isMainFrame) override;
  void javaScriptConsoleMessage(JavaScriptConsoleMessageLevel level,
                                const QString& message,
                                int lineNumber,
                                const QString& sourceId) override;

 private:
  void OnLoadingChanged(const QWebEngineLoadingInfo& info);
  void OnRenderProcessTerminated();
  // After the engine has committed its own (empty) error document, which
  // would otherwise cancel this load.
  void LoadSoon(const QUrl& url);

  const std::shared_ptr<const PagePolicy> policy_;
};

#endif  // BROWSER_BROWSER_PAGE_H_
