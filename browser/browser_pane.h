#ifndef BROWSER_BROWSER_PANE_H_
#define BROWSER_BROWSER_PANE_H_

#include <QObject>
#include <QRect>
#include <QRegion>
#include <QString>
#include <QWebEnginePage>

#include "browser/engine_settings.h"

class QWebEngineNewWindowRequest;
class QWebEngineProfile;
class QWidget;

// The page of one root window, however it is drawn: makes it, places it
// and tells the window what happens to it. The windowed pane lets the
// engine draw into a child widget; the off-screen pane draws what the
// engine renders itself.
class BrowserPane : public QObject {
  Q_OBJECT

 public:
  BrowserPane() = default;
  ~BrowserPane() override = default;

  virtual void CreateBrowser(QWidget* parent,
                             const QRect& rect,
                             const BrowserSettings& settings,
                             QWebEngineProfile* profile) = 0;
  // Makes the popup's page inside `tempWindow` and hands it to `request`.
  virtual void GetPopupConfig(QWidget* tempWindow,
                              QWebEngineProfile* profile,
                              QWebEngineNewWindowRequest& request) = 0;
  virtual void ShowPopup(QWidget* parent, const QRect& rect) = 0;
  virtual void Show() = 0;
  virtual void Hide() = 0;
  virtual void SetBounds(const QRect& rect) = 0;
  virtual void SetFocus(bool focus) = 0;
  virtual void SetDeviceScaleFactor(float /*factor*/) {}
  virtual float GetDeviceScaleFactor() { return 1.0f; }
  // The widget that shows the page; null without a browser.
  virtual QWidget* GetWindowHandle() = 0;
  // Ends the browser now; the pane then emits browserClosed.
  virtual void DestroyBrowser() = 0;
  // The toolbar's buttons and the close question act through these.
  virtual void TriggerAction(QWebEnginePage::WebAction action) = 0;
  virtual void Load(const QUrl& url) = 0;
  // The page's zoom, for the window's zoom keys.
  virtual void SetZoomFactor(double /*factor*/) {}
  // Marks `text` in the page and moves to the next (or previous) match;
  // an empty text ends the search and clears the marks. The pane answers
  // with findFinished.
  virtual void FindText(const QString& /*text*/, bool /*backward*/) {}
  // The page itself, where the pane has a view of its own.
  virtual QWebEnginePage* GetPage() { return nullptr; }

  bool HasBrowser() const { return hasBrowser_; }
  // The page agreed to close (its unload handlers ran).
  bool IsClosing() const { return closing_; }

 signals:
  void browserCreated();
  void closing();
  // The browser is gone; a receiver may delete the pane.
  void browserClosed();
  void addressChanged(const QString& address);
  void titleChanged(const QString& title);
  void fullscreenChanged(bool fullscreen);
  void loadingStateChanged(bool isLoading, bool canGoBack, bool canGoForward);
  // The union of the page's draggable areas, in page coordinates.
  void draggableRegionChanged(const QRegion& region);
  // A receiver answers `request` (PagePolicy::NewWindowFor says how)
  // before the emission returns.
  void newWindowRequested(QWebEngineNewWindowRequest& request);
  // `activeMatch` counts from 1; 0 with no match.
  void findFinished(int activeMatch, int matches);

 protected:
  // For the implementations, as the browser comes, agrees to close and goes.
  void BrowserCreated() {
    hasBrowser_ = true;
    emit browserCreated();
  }
  void BrowserClosing() {
    closing_ = true;
    emit closing();
  }
  // Nothing may follow this in the caller: the pane may be gone.
  void BrowserClosed() {
    hasBrowser_ = false;
    emit browserClosed();
  }

 private:
  bool hasBrowser_ = false;
  bool closing_ = false;
};

#endif  // BROWSER_BROWSER_PANE_H_
