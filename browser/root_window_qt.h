#ifndef BROWSER_ROOT_WINDOW_QT_H_
#define BROWSER_ROOT_WINDOW_QT_H_

#include <QPointer>
#include <QRect>
#include <QRegion>
#include <memory>
#include <string>
#include <vector>

#include "browser/browser_pane.h"
#include "browser/root_window.h"

class QCloseEvent;
class QFont;
class QLineEdit;
class QMainWindow;
class QPushButton;
class QVBoxLayout;
class QWebEngineProfile;
class QWidget;

// The desktop top-level window hosting one browser. Ordinary windows are
// the page alone; popups add a menu bar and a toolbar.
class RootWindowQt : public RootWindow, public BrowserPaneOwner {
 public:
  RootWindowQt();
  ~RootWindowQt() override;

  // Toolbar sizes in device pixels: the logical size times the screen's
  // scale factor, rounded down.
  static int ScaledSize(int logical, double factor);
  // The screen's logical DPI over 96, measured once per process.
  static double ScreenScaleFactor();

  // RootWindow.
  void Initialize(RootWindowOwner* owner,
                  bool offscreen,
                  const WindowBounds& bounds,
                  const BrowserSettings& settings,
                  const std::string& address) override;
  void InitializeAsPopup(RootWindowOwner* owner,
                         bool withControls,
                         bool offscreen,
                         QWebEngineNewWindowRequest& request,
                         const BrowserSettings& settings) override;
  void Show(ShowMode mode) override;
  void Hide() override;
  void SetBounds(int x, int y, int width, int height) override;
  void Close(bool force) override;
  void SetDeviceScaleFactor(float factor) override;
  float GetDeviceScaleFactor() override;
  BrowserPage* GetBrowser() override;
  QWidget* GetWindowHandle() override;

  // BrowserPaneOwner.
  void BrowserCreated(BrowserPage* browser) override;
  void PaneDestroyed() override;
  void AddressChanged(const std::string& address) override;
  void TitleChanged(const std::string& title) override;
  void FullscreenChanged(bool fullscreen) override;
  void LoadingStateChanged(bool isLoading,
                           bool canGoBack,
                           bool canGoForward) override;
  void DraggableRegionsChanged(
      const std::vector<DraggableRegion>& regions) override;

  // From the native window.
  void OnCloseRequested(QCloseEvent* event);
  void OnMinimizedChanged(bool minimized);
  const QRegion& draggableRegion() const { return draggableRegion_; }

 protected:
  // The look of the window's own controls; the Views kind differs here.
  virtual void BuildControls(QMainWindow* window, QVBoxLayout* layout);
  virtual Qt::WindowFlags WindowFlags() const;
  // The Back, Forward, Reload (and Stop) buttons and the address field;
  // a `buttonWidth` of 0 sizes buttons by their text.
  QWidget* BuildToolbar(QWidget* parent,
                        bool withStop,
                        int buttonWidth,
                        int height,
                        const QFont* font);
  // Loads the address field's text.
  void LoadTypedAddress();

  QPointer<QPushButton> back_;
  QPointer<QPushButton> forward_;
  QPointer<QPushButton> reload_;
  QPointer<QPushButton> stop_;
  QPointer<QLineEdit> edit_;
  bool withControls_ = false;

 private:
  void CreatePane(const std::string& address);
  void CreateNativeWindow(const BrowserSettings& settings);
  void AttachBrowserWidget();
  void DestroyNativeWindow();
  void OnNativeWindowDestroyed();
  void NotifyOwnerIfGone();

  RootWindowOwner* owner_ = nullptr;
  bool offscreen_ = false;
  bool isPopup_ = false;
  QRect startRect_;
  std::unique_ptr<BrowserPane> pane_;
  std::shared_ptr<QWebEngineProfile> profile_;
  bool initialized_ = false;
  QPointer<QMainWindow> window_;
  QPointer<QVBoxLayout> layout_;
  QRegion draggableRegion_;
  bool windowDestroyed_ = false;
  bool browserDestroyed_ = false;
  bool destroyingWindow_ = false;
  bool ownerNotified_ = false;
};

// The window kind used with "use-views": a toolbar of its own (Back,
// Forward, Reload, address field) on every window, and no frame with
// "hide-frame".
class ViewsRootWindow : public RootWindowQt {
 protected:
  void BuildControls(QMainWindow* window, QVBoxLayout* layout) override;
  Qt::WindowFlags WindowFlags() const override;
};

#endif  // BROWSER_ROOT_WINDOW_QT_H_
