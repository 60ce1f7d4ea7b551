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

class OffscreenBrowserPane;
class PageQueryChannel;
class QueryRouter;

// Receives the events of an off-screen page's view; the view's handlers
// call these.
class OffscreenPageHost : public QObject {
  Q_OBJECT

 public:
  explicit OffscreenPageHost(OffscreenBrowserPane* pane) : pane_(pane) {}
  void Detach() { pane_ = nullptr; }

  Q_INVOKABLE void newWindowRequested(QObject* request);
  Q_INVOKABLE bool navigationAllowed(const QUrl& url, bool isMainFrame);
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

 private:
  OffscreenBrowserPane* pane_;
};

// A root window's pane whose page renders off-screen and is drawn by our
// own window (OsrWindowQt).
class OffscreenBrowserPane : public BrowserPane, public OsrWindowQt::Delegate {
 public:
  OffscreenBrowserPane(BrowserPaneOwner* owner,
                       const std::string& startAddress,
                       const OffscreenSettings& options);
  ~OffscreenBrowserPane() override;

  // BrowserPane.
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
  void SetDeviceScaleFactor(float factor) override;
  float GetDeviceScaleFactor() override;
  QWidget* GetWindowHandle() override;
  void DestroyBrowser() override;
  bool HasPage() const override;
  void RequestClose() override;

  // OsrWindowQt::Delegate.
  void OnOsrWindowCreated(QWidget* window) override;

  OsrWindowQt* offscreenWindow() const { return offscreenWindow_.data(); }

 private:
  friend class OffscreenPageHost;

  // The view exists: the bridge, the page's own scripts and its events.
  void AttachView();
  void ShowLoadError(int errorCode,
                     const std::string& errorText,
                     const std::string& failedUrl);
  void OnNewWindowRequested(QObject* request);
  bool OnNavigation(const QUrl& url, bool isMainFrame);
  void OnLoadingChanged(const QUrl& url, int status, int errorDomain,
                        int errorCode, const QString& errorText);
  void OnRenderProcessTerminated();
  void OnWindowCloseRequested();
  void OnUrlChanged(const QUrl& url);

  const bool transparent_;
  const OffscreenSettings options_;
  QPointer<OsrWindowQt> offscreenWindow_;
  QPointer<QWidget> nativeWindow_;
  float scaleFactor_;
  std::unique_ptr<OffscreenPageHost> host_;
  std::unique_ptr<QueryRouter> router_;
  QPointer<PageQueryChannel> channel_;
  bool created_ = false;
  bool loading_ = false;
};

#endif  // BROWSER_OFFSCREEN_OFFSCREEN_BROWSER_PANE_H_
