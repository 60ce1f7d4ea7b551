#ifndef BROWSER_PAGE_FRAME_QT_H_
#define BROWSER_PAGE_FRAME_QT_H_

#include <QPointer>
#include <memory>
#include <mutex>
#include <string>

#include "bridge/page_frame.h"

class QWebEnginePage;

// The main frame of one page, for the bridge. Script is posted to the GUI
// thread and runs only if the page still exists; the address is a copy kept
// up to date on the GUI thread, so any thread may read it.
class PageFrameQt : public bridge::PageFrame,
                    public std::enable_shared_from_this<PageFrameQt> {
 public:
  // GUI thread.
  static std::shared_ptr<PageFrameQt> Create(QWebEnginePage* page);

  void ExecuteJavaScript(const std::string& code) override;
  std::string GetUrl() const override;

  // GUI thread; null once the page is gone.
  QWebEnginePage* page() const { return page_.data(); }

 private:
  explicit PageFrameQt(QWebEnginePage* page);
  void SetUrl(std::string url);

  QPointer<QWebEnginePage> page_;
  mutable std::mutex lock_;
  std::string url_;
};

#endif  // BROWSER_PAGE_FRAME_QT_H_
