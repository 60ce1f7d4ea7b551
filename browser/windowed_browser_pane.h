#ifndef BROWSER_WINDOWED_BROWSER_PANE_H_
#define BROWSER_WINDOWED_BROWSER_PANE_H_

#include <QPointer>
#include <memory>

#include "browser/browser_pane.h"

namespace bridge {
class WindowOpener;
}
class BrowserEventHandler;
class BrowserPage;
class PagePolicy;
class QWebEngineView;

// The engine draws the page into its own widget, a child of the root
// window (or of the temporary window while a popup waits for its root
// window).
class WindowedBrowserPane : public BrowserPane {
  Q_OBJECT

 public:
  // `windows` outlives the pane.
  WindowedBrowserPane(std::shared_ptr<const PagePolicy> policy,
                      bool cursorChangeDisabled,
                      bridge::WindowOpener& windows);
  ~WindowedBrowserPane() override;

  void CreateBrowser(QWidget* parent,
                     const QRect& rect,
                     const BrowserSettings& settings,
                     QWebEngineProfile* profile) override;
  void GetPopupConfig(QWidget* tempWindow,
                      QWebEngineProfile* profile,
                      QWebEngineNewWindowRequest& request) override;
  void ShowPopup(QWidget* parent, const QRect& rect) override;
  void Show() override;
  void Hide() override;
  void SetBounds(const QRect& rect) override;
  void SetFocus(bool focus) override;
  QWidget* GetWindowHandle() override;
  void DestroyBrowser() override;
  void SetZoomFactor(double factor) override;
  void FindText(const QString& text, bool backward) override;
  QWebEnginePage* GetPage() override;
  void TriggerAction(QWebEnginePage::WebAction action) override;
  void Load(const QUrl& url) override;

 private:
  BrowserPage* MakeView(QWidget* parent, QWebEngineProfile* profile);
  // The page and its view exist: wire them and tell the window.
  void Created(BrowserPage* page);
  void NotifyLoadingState(bool isLoading);

  BrowserEventHandler* const handler_;
  QPointer<QWebEngineView> view_;
  QPointer<BrowserPage> page_;
};

#endif  // BROWSER_WINDOWED_BROWSER_PANE_H_
