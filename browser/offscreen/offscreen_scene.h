#ifndef BROWSER_OFFSCREEN_OFFSCREEN_SCENE_H_
#define BROWSER_OFFSCREEN_OFFSCREEN_SCENE_H_

#include <QColor>
#include <QElapsedTimer>
#include <QImage>
#include <QObject>
#include <QPointer>
#include <QQuickItem>
#include <QRect>
#include <QTimer>
#include <functional>
#include <memory>
#include <vector>

class QEvent;
class QKeyEvent;
class QQmlEngine;
class QQuickItem;
class QQuickRenderControl;
class QQuickWindow;
class QWindow;

// The page of an off-screen window: a web view in a Quick scene that no
// screen shows, rendered into an image whenever the engine has a new frame.
// The scene is software-rendered, so frames are plain memory we can compare
// and upload ourselves.
class OffscreenScene : public QObject {
  Q_OBJECT

 public:
  // `host` receives the view's events (its invokable methods are called by
  // the view's handlers); `frameRate` caps frames per second.
  // `renderWindow` names the window that shows the scene and the scene's
  // offset inside it: focus, device pixel ratio and screen places follow
  // that window.
  using RenderWindow = std::function<QWindow*(QPoint* offset)>;
  // `profile` (the view's engine profile) may be null for the engine's
  // default one.
  OffscreenScene(QObject* host, QObject* profile, int frameRate,
                 bool transparent, QColor background,
                 RenderWindow renderWindow, QObject* parent = nullptr);
  ~OffscreenScene() override;

  // The web view item; null when the view could not be made.
  QQuickItem* view() const { return view_.data(); }
  QQuickWindow* window() const { return window_.get(); }

  // The page's size in its own pixels and the device pixels per page pixel.
  void Resize(QSize logical, qreal scale);
  QSize logicalSize() const { return logical_; }
  qreal scale() const { return scale_; }
  // Where the view appears on the screen, for popups the engine places.
  void MoveTo(QPoint screenTopLeft);
  // A hidden page makes no frames.
  void SetHidden(bool hidden);

  // Sends an input event into the scene.
  void SendEvent(QEvent* event);
  // Keys go to the item inside the view that holds the focus.
  void SendKeyEvent(QEvent* event);
  void SetFocus(bool focus);

  // The last frame, device pixels.
  const QImage& image() const { return image_; }
  // Time spent per frame, for benchmarks.
  struct Costs {
    int64_t frames = 0;
    int64_t renderNs = 0;  // the scene into the image
    int64_t imageNs = 0;   // comparing and keeping the frame
  };
  const Costs& costs() const { return costs_; }

 signals:
  // A new frame; `dirty` in device pixels, `resized` when the size changed.
  void framePainted(const std::vector<QRect>& dirty, bool resized);
  // A key press the page left alone.
  void unhandledKey(QKeyEvent* event);

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override;

 private:
  void ScheduleRender();
  void Render();

  std::unique_ptr<QQuickRenderControl> control_;
  std::unique_ptr<QQuickWindow> window_;
  std::unique_ptr<QQmlEngine> engine_;
  QPointer<QQuickItem> view_;
  QImage image_;
  QImage previous_;
  QSize logical_;
  qreal scale_ = 1.0;
  bool resized_ = true;
  bool hidden_ = false;
  Costs costs_;
  const bool transparent_;
  QTimer renderTimer_;
  QElapsedTimer sinceFrame_;
  int frameIntervalMs_;
};

#endif  // BROWSER_OFFSCREEN_OFFSCREEN_SCENE_H_
