#ifndef BROWSER_BROWSER_PANE_H_
#define BROWSER_BROWSER_PANE_H_

#include <QPointer>
#include <QRect>
#include <memory>
#include <string>
#include <vector>

#include "browser/browser_event_delegate.h"
#include "browser/browser_page.h"
#include "browser/engine_settings.h"

class BrowserEventHandler;
class QWebEngineNewWindowRequest;
class QWebEngineProfile;
class QWebEngineView;
class QWidget;

// What a pane tells the root window around it.
class BrowserPaneOwner {
 public:
  virtual ~BrowserPaneOwner() = default;
  virtual void BrowserCreated(BrowserPage* browser) = 0;
  // The browser is gone; the pane may be deleted by this call.
  virtual void PaneDestroyed() = 0;
  virtual void AddressChanged(const std::string& address) = 0;
  virtual void TitleChanged(const std::string& title) = 0;
  virtual void FullscreenChanged(bool fullscreen) = 0;
  virtual void LoadingStateChanged(bool isLoading,
                                   bool canGoBack,
                                   bool canGoForward) = 0;
  virtual void DraggableRegionsChanged(
      const std::vector<DraggableRegion>& regions) = 0;
};

// Makes a root window's browser, owns its event handler and relays the
// handler's events to the window.
class BrowserPane : public BrowserEventDelegate {
 public:
  explicit BrowserPane(BrowserPaneOwner* owner);
  ~BrowserPane() override;

  // BrowserEventDelegate.
  void BrowserCreated(BrowserPage* browser) override;
  void BrowserClosing(BrowserPage* browser) override;
  void BrowserClosed(BrowserPage* browser) override;
  void AddressChanged(const std::string& address) override;
  void TitleChanged(const std::string& title) override;
  void FullscreenChanged(bool fullscreen) override;
  void LoadingStateChanged(bool isLoading,
                           bool canGoBack,
                           bool canGoForward) override;
  void DraggableRegionsChanged(
      const std::vector<DraggableRegion>& regions) override;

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
  // The browser's widget; null without a browser.
  virtual QWidget* GetWindowHandle() = 0;
  // Ends the browser now; the pane then reports PaneDestroyed.
  virtual void DestroyBrowser() = 0;
  // Whether there is a page to ask before the window closes.
  virtual bool HasPage() const { return browser_; }
  // Asks the page to close; its unload handlers run first.
  virtual void RequestClose();

  BrowserPage* GetBrowser() const { return browser_.data(); }
  bool IsClosing() const { return closing_; }
  BrowserEventHandler* handler() const { return handler_.get(); }

 protected:
  BrowserPaneOwner* const owner_;
  QPointer<BrowserPage> browser_;
  std::shared_ptr<BrowserEventHandler> handler_;
  bool closing_ = false;
};

// The browser draws into its own widget, a child of the root window (or of
// the temporary window while a popup waits for its root window).
class WindowedBrowserPane : public BrowserPane {
 public:
  WindowedBrowserPane(BrowserPaneOwner* owner, const std::string& startAddress);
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

 private:
  BrowserPage* MakeView(QWidget* parent, QWebEngineProfile* profile);

  QPointer<QWebEngineView> view_;
};

#endif  // BROWSER_BROWSER_PANE_H_
