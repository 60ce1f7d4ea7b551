#ifndef BROWSER_OFFSCREEN_OSR_WINDOW_QT_H_
#define BROWSER_OFFSCREEN_OSR_WINDOW_QT_H_

#include <QElapsedTimer>
#include <QEvent>
#include <QPointer>
#include <QRect>
#include <QTimer>
#include <QUrl>
#include <QWidget>
#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

#include "browser/engine_settings.h"
#include "browser/offscreen/offscreen_geometry.h"
#include "browser/offscreen/offscreen_ime_handler.h"
#include "browser/offscreen/offscreen_renderer.h"
#include "browser/offscreen/osr_surface.h"

class OffscreenPopups;
class OffscreenScene;
class QKeyEvent;
class QQuickItem;
class QWindow;

// The window of an off-screen page: draws the page's frames with OpenGL
// and turns its own mouse, wheel, key, focus and input-method events into
// the page's. Shift-drag spins the drawn image until the button is let go.
// The drawing goes straight into a native OpenGL window inside this
// widget: composing an OpenGL widget into its window costs software
// OpenGL more than the page's whole frame.
class OsrWindowQt : public QWidget, private OsrSurface::Client {
  Q_OBJECT

 public:
  class Delegate {
   public:
    virtual ~Delegate() = default;
    // The window exists and shows the page.
    virtual void OnOsrWindowCreated(QWidget* window) = 0;
  };

  OsrWindowQt(Delegate* delegate, const OffscreenSettings& settings);
  ~OsrWindowQt() override;

  // Makes the window inside `parent` at `rect` and its page, whose events
  // go to `host`, in `profile` (null: the engine's default); the page loads
  // `address` unless it is empty.
  void CreateBrowser(QWidget* parent, const QRect& rect, int frameRate,
                     QObject* host, QObject* profile, const QUrl& address);
  void ShowPopup(QWidget* parent, const QRect& rect);
  void Show();
  void Hide();
  void SetBounds(const QRect& rect);
  void SetFocus();
  // Device pixels per page pixel; by default the desktop's own ratio.
  void SetDeviceScaleFactor(float factor);
  float deviceScaleFactor() const;

  // With "mouse-cursor-change-disabled" the arrow stays.
  void SetCursorChangeDisabled(bool disabled) {
    cursorChangeDisabled_ = disabled;
  }
  // Consumes a key before the page sees it when it returns true.
  void SetKeyFilter(std::function<bool(QKeyEvent*)> filter) {
    keyFilter_ = std::move(filter);
  }

  OffscreenScene* scene() const { return scene_.get(); }
  QQuickItem* view() const;
  const OffscreenRenderer& renderer() const { return renderer_; }
  // The steps of one draw, for whoever measures them: kStart, kUploaded
  // (with the texels sent) when the page's new image went to OpenGL, then
  // kDrawn. The OpenGL context is current at each.
  enum class DrawStep { kStart, kUploaded, kDrawn };
  using DrawProbe = std::function<void(DrawStep step, int64_t texels)>;
  void SetDrawProbe(DrawProbe probe) { drawProbe_ = std::move(probe); }
  // The page's rectangle: the window's device pixels over the scale
  // factor.
  QRect GetViewRect() const;

 protected:
  bool event(QEvent* event) override;
  void mousePressEvent(QMouseEvent* event) override;
  void mouseReleaseEvent(QMouseEvent* event) override;
  void mouseMoveEvent(QMouseEvent* event) override;
  void mouseDoubleClickEvent(QMouseEvent* event) override;
  void wheelEvent(QWheelEvent* event) override;
  void leaveEvent(QEvent* event) override;
  void keyPressEvent(QKeyEvent* event) override;
  void keyReleaseEvent(QKeyEvent* event) override;
  void focusInEvent(QFocusEvent* event) override;
  void focusOutEvent(QFocusEvent* event) override;
  void inputMethodEvent(QInputMethodEvent* event) override;
  QVariant inputMethodQuery(Qt::InputMethodQuery query) const override;
  bool focusNextPrevChild(bool next) override;
  void resizeEvent(QResizeEvent* event) override;
  void moveEvent(QMoveEvent* event) override;
  bool eventFilter(QObject* watched, QEvent* event) override;

 private:
  // The page's place on the screen follows moves of the window holding
  // this one, which this one's own move events do not tell.
  void WatchTopLevel();
  // Tells the scene where the page is on the screen, for the popups the
  // engine places and the page's screenX/screenY.
  void PlaceScene();
  // OsrSurface::Client
  void InitializeGL() override;
  std::vector<QRect> PaintGL() override;
  void SurfaceExposed() override;

  void RequestDraw();
  void OnFramePainted(const std::vector<QRect>& dirty, bool resized);
  void SyncSceneGeometry();
  void RequestDelayedRender();
  void ForwardMouse(QMouseEvent* event, QEvent::Type type, int clickCount);
  void ForwardKey(QKeyEvent* event);
  void FollowCursor();
  QObject* FocusTarget() const;
  // The item inside the view that shows the page.
  QObject* HoverTarget() const;

  Delegate* const delegate_;
  OsrSurface* surface_ = nullptr;
  QWidget* container_ = nullptr;
  OffscreenRenderer renderer_;
  std::unique_ptr<OffscreenScene> scene_;
  std::unique_ptr<OffscreenImeHandler> imeHandler_;
  std::unique_ptr<OffscreenPopups> popups_;
  // Logical pixels of this widget per page pixel.
  float LogicalPerPagePixel() const;

  // 0 until set: the desktop's ratio.
  float scaleFactor_ = 0.0f;
  QPointer<QWidget> topLevel_;
  bool hidden_ = false;
  bool glReady_ = false;
  // Frames taken since the last draw: areas still to upload.
  std::vector<QRect> pendingDirty_;
  bool renderTaskPending_ = false;
  // The next draw covers the whole window, not only the changed areas.
  bool fullRedraw_ = true;
  QTimer renderTask_;
  QTimer cursorWatch_;
  bool spinning_ = false;
  QPoint lastSpinPoint_;
  QPointF lastHoverPoint_;
  offscreen::ClickCounter clicks_;
  QElapsedTimer clock_;
  // Added to event times so that the engine starts a new click sequence
  // exactly where we do.
  qint64 clockOffsetMs_ = 0;
  std::function<bool(QKeyEvent*)> keyFilter_;
  DrawProbe drawProbe_;
  bool cursorChangeDisabled_ = false;
};

#endif  // BROWSER_OFFSCREEN_OSR_WINDOW_QT_H_
