#ifndef BROWSER_ROOT_WINDOW_QT_H_
#define BROWSER_ROOT_WINDOW_QT_H_

#include <QPointer>
#include <QRect>
#include <QRegion>
#include <memory>
#include <string>

#include "browser/engine_settings.h"

class BrowserPane;
class BrowserToolbar;
class FindBar;
class QKeyEvent;
class QMainWindow;
class QVBoxLayout;
class QWebEngineNewWindowRequest;
class QWebEngineProfile;
class RootWindowOwner;
class RootWindowWidget;

// A rectangle in screen pixels; no width or no height means "default".
struct WindowBounds {
  int x = 0;
  int y = 0;
  int width = 0;
  int height = 0;
  bool IsEmpty() const { return width <= 0 || height <= 0; }
};

// The desktop top-level window hosting one page. Ordinary windows are the
// page alone; popups add a menu bar and a toolbar.
class RootWindowQt : public std::enable_shared_from_this<RootWindowQt> {
 public:
  enum class ShowMode { kNormal = 0, kMinimized = 1, kMaximized = 2 };

  // `owner` and `settings` outlive the window.
  RootWindowQt(RootWindowOwner& owner, const WindowSettings& settings);
  virtual ~RootWindowQt();

  // Toolbar sizes in device pixels: the logical size times the screen's
  // scale factor, rounded down.
  static int ScaledSize(int logical, double factor);
  // The screen's logical DPI over 96, measured once per process.
  static double ScreenScaleFactor();

  void Initialize(bool offscreen,
                  const WindowBounds& bounds,
                  const std::string& address);
  // A window for a page the engine opens on another page's behalf; the
  // request is answered with the new page before this returns.
  void InitializeAsPopup(bool withControls,
                         bool offscreen,
                         QWebEngineNewWindowRequest& request);
  void Show(ShowMode mode);
  // `force` destroys the window at once; otherwise the user is asked.
  void Close(bool force);
  // Brings the window forward, out of the task bar if minimised.
  void Raise();
  // The window is up (not closed, nor on its way out).
  bool IsOpen() const;
  // This window's page becomes the one told when windows close (a start
  // page opened again), once it exists.
  void TakeFirstBrowserRole() { takesFirstRole_ = true; }

  // The closing question's box: no caption, `question`, Yes and No; true
  // for Yes.
  static bool ConfirmClosing(const char* question);

  // `rect` moved and, when it must, shrunk to lie wholly within `area`.
  static QRect ClampedTo(const QRect& rect, const QRect& area);

 protected:
  // The look of the window's own controls; the Views kind differs here.
  virtual void BuildControls(QMainWindow* window, QVBoxLayout* layout);
  virtual Qt::WindowFlags WindowFlags() const;
  // Adds the toolbar to `layout` and wires it to the page.
  void AddToolbar(QMainWindow* window,
                  QVBoxLayout* layout,
                  bool withStop,
                  int buttonWidth,
                  int height,
                  const QFont* font);

  // Logical pixels, scaled by ScaledSize.
  static constexpr int kButtonWidth = 72;
  static constexpr int kToolbarHeight = 24;
  static constexpr int kFontHeight = 14;

  const WindowSettings& settings_;
  bool withControls_ = false;

 private:
  // The pane kind the window renders with, following the page policy for
  // `address`.
  std::unique_ptr<BrowserPane> MakePane(const std::string& address);
  // Makes the pane and connects its signals to this window.
  void CreatePane(const std::string& address);
  void CreateNativeWindow();
  void AttachBrowserWidget();
  void OnBrowserCreated();
  void OnBrowserClosed();
  void OnFullscreenChanged(bool fullscreen);
  void OnNewWindowRequested(QWebEngineNewWindowRequest& request);
  void OnCloseRequested();
  void OnMinimizedChanged(bool minimized);
  void DestroyNativeWindow();
  void OnNativeWindowDestroyed();
  void NotifyOwnerIfGone();
  // The desktop's keys, for keys the page did not handle.
  bool OnKey(QKeyEvent* event);
  void Zoom(int step);
  // Ctrl+F: the find bar, made on first use below the page.
  void OpenFindBar();

  RootWindowOwner* owner_;
  bool offscreen_ = false;
  bool isPopup_ = false;
  QRect startRect_;
  std::unique_ptr<BrowserPane> pane_;
  std::shared_ptr<QWebEngineProfile> profile_;
  QPointer<RootWindowWidget> window_;
  QPointer<QVBoxLayout> layout_;
  QPointer<BrowserToolbar> toolbar_;
  QPointer<FindBar> findBar_;
  QRegion draggableRegion_;
  bool windowDestroyed_ = false;
  bool browserDestroyed_ = false;
  bool destroyingWindow_ = false;
  bool ownerNotified_ = false;
  bool takesFirstRole_ = false;
  // Steps of the zoom table; 0 is 100 %.
  int zoomStep_ = 0;
};

#endif  // BROWSER_ROOT_WINDOW_QT_H_
