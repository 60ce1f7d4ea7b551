#ifndef BROWSER_PAGE_FRAME_QT_H_
#define BROWSER_PAGE_FRAME_QT_H_

#include <QPointer>
#include <memory>
#include <mutex>
#include <string>

#include "bridge/page_frame.h"

class QObject;
class QUrl;
class QWebEnginePage;

// The main frame of one page, for the bridge. Script is posted to the GUI
// thread and runs only if the page still exists; the address is a copy kept
// up to date on the GUI thread, so any thread may read it.
class PageFrameQt : public bridge::PageFrame,
                    public std::enable_shared_from_this<PageFrameQt> {
 public:
  // GUI thread.
  static std::shared_ptr<PageFrameQt> Create(QWebEnginePage* page);
  // The main frame of an off-screen page's view, which runs script and
  // closes through its own invokable functions.
  static std::shared_ptr<PageFrameQt> CreateForView(QObject* view);

  void ExecuteJavaScript(const std::string& code) override;
  std::string GetUrl() const override;

  // GUI thread; null once the page is gone.
  QWebEnginePage* page() const { return page_.data(); }
  // GUI thread: the page's address now; empty once it is gone.
  QUrl CurrentUrl() const;
  // GUI thread: a view's page moved to `url` (pages are followed by
  // themselves).
  void ViewUrlChanged(const QUrl& url);
  // GUI thread: asks the page to close (its unload handlers run first).
  void RequestClose();

 private:
  PageFrameQt(QWebEnginePage* page, QObject* view);
  void SetUrl(std::string url);

  QPointer<QWebEnginePage> page_;
  QPointer<QObject> view_;
  mutable std::mutex lock_;
  std::string url_;
};

#endif  // BROWSER_PAGE_FRAME_QT_H_
