#ifndef BROWSER_BROWSER_EVENT_HANDLER_H_
#define BROWSER_BROWSER_EVENT_HANDLER_H_

#include <QPointer>
#include <memory>
#include <string>

class BrowserPage;
class PageQueryChannel;
class QWebEnginePage;
class QWebEngineView;
class QueryRouter;

// The engine's events for the pages of one window. Hosts the router that
// carries the pages' queries to the bridge: made with the first page,
// released with the last.
class BrowserEventHandler {
 public:
  BrowserEventHandler(bool offscreen, std::string startAddress);
  ~BrowserEventHandler();

  const std::string& startAddress() const { return startAddress_; }

  // A page of this handler now exists; `view` shows it.
  void OnAfterCreated(BrowserPage* page, QWebEngineView* view);
  // `page` is about to go away.
  void OnBeforeClose(BrowserPage* page);
  // A main-frame navigation of `page` starts.
  void OnBeforeBrowse(BrowserPage* page);

  // Whether focus is in an editable field of `page`, as its script reported.
  bool EditableFocus(const QWebEnginePage* page) const;

  // The first page the process created; its main frame runs the main
  // page's script. Null once it is gone.
  static QWebEnginePage* FirstBrowser();

 private:
  const bool offscreen_;
  const std::string startAddress_;
  std::unique_ptr<QueryRouter> router_;
  int browserCount_ = 0;
};

#endif  // BROWSER_BROWSER_EVENT_HANDLER_H_
