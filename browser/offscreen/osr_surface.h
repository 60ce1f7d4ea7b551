#ifndef BROWSER_OFFSCREEN_OSR_SURFACE_H_
#define BROWSER_OFFSCREEN_OSR_SURFACE_H_

#include <QRect>
#include <QWindow>
#include <memory>
#include <vector>

class QOpenGLContext;

// The native OpenGL window an off-screen page is drawn into. It draws
// through its client and hands every input event to `inputTarget`, as if
// that widget had it: filters on the widget (draggable areas) see them too.
// A plain OpenGL window rather than QOpenGLWindow: that one swaps the whole
// window every frame, which software OpenGL under X pays for with a full
// image sent to the server. Where the driver can copy part of the back
// buffer to the window, only the changed area is drawn and shown, and the
// back buffer, never swapped, keeps the rest.
class OsrSurface : public QWindow {
 public:
  class Client {
   public:
    virtual ~Client() = default;
    // A new context is current.
    virtual void InitializeGL() = 0;
    // Draws; returns the areas drawn, none when the whole window was.
    virtual std::vector<QRect> PaintGL() = 0;
    // What the window showed may be gone: the next draw covers it all.
    virtual void SurfaceExposed() = 0;
  };

  OsrSurface(Client* client, QObject* inputTarget);
  ~OsrSurface() override;

  QOpenGLContext* context() const { return context_.get(); }
  bool makeCurrent();
  void doneCurrent();
  void update() { requestUpdate(); }
  // Whether a draw may cover less than the whole window.
  bool presentsPartially() const { return copySubBuffer_ != nullptr; }

 protected:
  void exposeEvent(QExposeEvent* event) override;
  void resizeEvent(QResizeEvent* event) override;
  bool event(QEvent* event) override;

 private:
  using CopySubBuffer = void (*)(void* display,
                                 unsigned long drawable,
                                 int x,
                                 int y,
                                 int width,
                                 int height);
  using QueryExtensions = const char* (*)(void* display, int screen);

  bool Prepare();
  void FindCopySubBuffer();
  void Paint();

  Client* const client_;
  QObject* const inputTarget_;
  bool resized_ = false;
  std::unique_ptr<QOpenGLContext> context_;
  void* display_ = nullptr;
  CopySubBuffer copySubBuffer_ = nullptr;
};

#endif  // BROWSER_OFFSCREEN_OSR_SURFACE_H_
