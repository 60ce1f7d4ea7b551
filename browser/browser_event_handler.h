#ifndef BROWSER_BROWSER_EVENT_HANDLER_H_
#define BROWSER_BROWSER_EVENT_HANDLER_H_

#include <QObject>
#include <QRegion>
#include <memory>

namespace bridge {
class WindowOpener;
}
class BrowserPage;
class PagePolicy;
class QWebEnginePage;
class QWebEngineView;
class QueryRouter;

// Wires the pages of one windowed pane to the rest of the program: the
// router that carries their queries to the bridge (made with the first
// page, released with the last), the keys and cursor of their view, and
// the page areas that move the window.
class BrowserEventHandler : public QObject {
  Q_OBJECT

 public:
  // `windows` outlives the handler.
  BrowserEventHandler(std::shared_ptr<const PagePolicy> policy,
                      bool cursorChangeDisabled,
                      bridge::WindowOpener& windows,
                      QObject* parent);
  ~BrowserEventHandler() override;

  const std::shared_ptr<const PagePolicy>& policy() const { return policy_; }

  // A page of this handler now exists; `view` shows it.
  void OnAfterCreated(BrowserPage* page, QWebEngineView* view);
  // The page is gone (called right after it was deleted).
  void OnBeforeClose();

  // The page script's list of [x, y, width, height, draggable] as one
  // region; off-screen panes read it the same way.
  static QRegion DraggableRegionFrom(const QString& text);

  // The first page the process created; its main frame runs the main
  // page's script. Null once it is gone, until a start page opened again
  // takes its role (SetFirstBrowser).
  static QWebEnginePage* FirstBrowser();
  static void SetFirstBrowser(QWebEnginePage* page);

 signals:
  // The union of the page's draggable areas, in view coordinates.
  void draggableRegionChanged(const QRegion& region);

 private:
  void OnRegionsChanged(const QString& text);

  const std::shared_ptr<const PagePolicy> policy_;
  const bool cursorChangeDisabled_;
  bridge::WindowOpener& windows_;
  std::unique_ptr<QueryRouter> router_;
  int browserCount_ = 0;
};

#endif  // BROWSER_BROWSER_EVENT_HANDLER_H_
