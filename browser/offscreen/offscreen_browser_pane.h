/*
 * Declares the off-screen page pane and the host object through which its Quick view reports
 * events. OffscreenPageHost keeps a plain pointer to its pane and forwards its calls to the pane's
 * private handlers, which it can reach as a friend. Detach cuts that link before the pane's window
 * goes. OffscreenBrowserPane implements BrowserPane over an OsrWindowQt held by QPointer, so a
 * deleted window reads as null.
 */
#ifndef BROWSER_OFFSCREEN_OFFSCREEN_BROWSER_PANE_H_
#define BROWSER_OFFSCREEN_OFFSCREEN_BROWSER_PANE_H_

#include <QObject>
#include <QPointer>
#include <QString>
#include <QUrl>
#include <memory>
#include <string>

#include "browser/browser_pane.h"
#include "browser/engine_settings.h"
#include "browser/offscreen/osr_window_qt.h"

namespace bridge {
class WindowOpener;
}
class OffscreenBrowserPane;
class PagePolicy;
class PageQueryChannel;
class QQuickItem;
class QueryRouter;

// Receives the events of an off-screen page's view; the view's handlers
// call these.
class OffscreenPageHost : public QObject {
  Q_OBJECT

 public:
  // The host does not own the pane; the pane owns the host through host_.
  explicit OffscreenPageHost(OffscreenBrowserPane* pane) : pane_(pane) {}
  // After Detach, the pane-forwarding calls do nothing, and navigationAllowed returns true.
  void Detach() { pane_ = nullptr; }

  Q_INVOKABLE void newWindowRequested(QObject* request);
  // True lets the navigation proceed; the pane's handler may also open the URL on the desktop or
  // queue a replacement page.
  Q_INVOKABLE bool navigationAllowed(const QUrl& url, bool isMainFrame);
  // Decided by PagePolicy alone, attached or not.
  Q_INVOKABLE bool grants(bool geolocation);
  Q_INVOKABLE void consoleMessage(const QString& message,
                                  int line,
                                  const QString& source);
  Q_INVOKABLE void loadingChanged(const QUrl& url,
                                  int status,
                                  int errorDomain,
                                  int errorCode,
                                  const QString& errorText);
  Q_INVOKABLE void renderProcessTerminated();
  Q_INVOKABLE void windowCloseRequested();
  Q_INVOKABLE void downloadRequested(QObject* download);
  Q_INVOKABLE void urlChanged(const QUrl& url);
  Q_INVOKABLE void titleChanged(const QString& title);
  Q_INVOKABLE void fullScreenChanged(bool on);
  Q_INVOKABLE void findTextFinished(int activeMatch, int matches);

 private:
  OffscreenBrowserPane* pane_;
};

// The page of a root window rendered off-screen and drawn by our own
// window (OsrWindowQt), with the same page policy and bridge as windowed
// pages.
class OffscreenBrowserPane : public BrowserPane, public OsrWindowQt::Delegate {
  Q_OBJECT

 public:
  // `windows` outlives the pane.
  OffscreenBrowserPane(std::shared_ptr<const PagePolicy> policy,
                       const OffscreenSettings& options,
                       int frameRate,
                       bool cursorChangeDisabled,
                       bridge::WindowOpener& windows);
  ~OffscreenBrowserPane() override;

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
  // Factors outside 1.0 to 4.0 leave the current one.
  void SetDeviceScaleFactor(float factor) override;
  float GetDeviceScaleFactor() override;
  QWidget* GetWindowHandle() override;
  void DestroyBrowser() override;
  void TriggerAction(QWebEnginePage::WebAction action) override;
  void Load(const QUrl& url) override;
  void SetZoomFactor(double factor) override;
  void FindText(const QString& text, bool backward) override;

  // OsrWindowQt::Delegate.
  void OnOsrWindowCreated(QWidget* window) override;

  // Null after DestroyBrowser or once the window is deleted.
  OsrWindowQt* offscreenWindow() const { return offscreenWindow_.data(); }

 private:
  friend class OffscreenPageHost;

  // Null whenever the window is gone or has no view yet.
  QQuickItem* View() const;
  // The view exists: the bridge, the page's own scripts and its keys.
  void AttachView();
  // Loads `url` once the engine has finished with the current document.
  void LoadLater(const QUrl& url);
  bool OnNavigation(const QUrl& url, bool isMainFrame);
  void OnLoadingChanged(const QUrl& url, int status, int errorDomain,
                        int errorCode, const QString& errorText);
  void OnRenderProcessTerminated();
  void OnUrlChanged(const QUrl& url);
  void NotifyLoadingState(bool isLoading);

  // Shared and read-only; supplies the start address, console logging and the address after a
  // crash.
  const std::shared_ptr<const PagePolicy> policy_;
  // Passed to every CreateBrowser call, for both root pages and popups.
  const int frameRate_;
  bridge::WindowOpener& windows_;
  // Becomes null when the window is deleted in DestroyBrowser or the destructor; every public
  // method checks it first.
  QPointer<OsrWindowQt> offscreenWindow_;
  // Set by OnOsrWindowCreated; returned only while HasBrowser is true.
  QPointer<QWidget> nativeWindow_;
  // The last accepted factor, read back only while no window exists.
  float scaleFactor_ = 1.0f;
  // Lives as long as the pane and is detached before the window is deleted.
  std::unique_ptr<OffscreenPageHost> host_;
  // Replaced by each AttachView and reset only after the window and page are deleted.
  std::unique_ptr<QueryRouter> router_;
  // The router's channel for the current view; becomes null if that channel is deleted.
  QPointer<PageQueryChannel> channel_;
};

#endif  // BROWSER_OFFSCREEN_OFFSCREEN_BROWSER_PANE_H_
