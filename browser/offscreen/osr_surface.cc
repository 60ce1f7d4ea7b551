#include "browser/offscreen/osr_surface.h"

#include <GL/gl.h>
#include <QCoreApplication>
#include <QGuiApplication>
#include <QOpenGLContext>

OsrSurface::OsrSurface(Client* client, QObject* inputTarget)
    : client_(client), inputTarget_(inputTarget) {
  setSurfaceType(QWindow::OpenGLSurface);
  // Keys reach the widget through its own window's focus.
  setFlag(Qt::WindowDoesNotAcceptFocus);
}

OsrSurface::~OsrSurface() = default;

bool OsrSurface::makeCurrent() {
  return context_ && context_->makeCurrent(this);
}

void OsrSurface::doneCurrent() {
  if (context_)
    context_->doneCurrent();
}

void OsrSurface::exposeEvent(QExposeEvent* /*event*/) {
  if (!isExposed())
    return;
  client_->SurfaceExposed();
  Paint();
}

void OsrSurface::resizeEvent(QResizeEvent* /*event*/) {
  // A window that shrinks gets no expose, yet what it showed no longer
  // lines up: its buffer is laid out from the bottom.
  resized_ = true;
  if (!isExposed())
    return;
  client_->SurfaceExposed();
  requestUpdate();
}

bool OsrSurface::event(QEvent* event) {
  switch (event->type()) {
    case QEvent::UpdateRequest:
      Paint();
      return true;
    case QEvent::MouseButtonPress:
    case QEvent::MouseButtonRelease:
    case QEvent::MouseButtonDblClick:
    case QEvent::MouseMove:
    case QEvent::Wheel:
    case QEvent::Leave:
    case QEvent::KeyPress:
    case QEvent::KeyRelease:
    case QEvent::InputMethod:
    case QEvent::InputMethodQuery:
      return QCoreApplication::sendEvent(inputTarget_, event);
    default:
      return QWindow::event(event);
  }
}

bool OsrSurface::Prepare() {
  if (context_)
    return context_->makeCurrent(this);
  auto context = std::make_unique<QOpenGLContext>();
  context->setFormat(requestedFormat());
  if (!context->create() || !context->makeCurrent(this))
    return false;
  context_ = std::move(context);
  FindCopySubBuffer();
  client_->InitializeGL();
  return true;
}

void OsrSurface::FindCopySubBuffer() {
  auto* glx = context_->nativeInterface<QNativeInterface::QGLXContext>();
  auto* x11 = qGuiApp->nativeInterface<QNativeInterface::QX11Application>();
  if (!glx || !x11 || !x11->display())
    return;
  // Every "glX..." name resolves; only the extension list says it works.
  // One driver serves all screens of a display: the first one answers.
  auto query = reinterpret_cast<QueryExtensions>(
      context_->getProcAddress("glXQueryExtensionsString"));
  const char* extensions = query ? query(x11->display(), 0) : nullptr;
  if (!extensions ||
      !QByteArray(extensions).split(' ').contains("GLX_MESA_copy_sub_buffer"))
    return;
  display_ = x11->display();
  copySubBuffer_ = reinterpret_cast<CopySubBuffer>(
      context_->getProcAddress("glXCopySubBufferMESA"));
}

void OsrSurface::Paint() {
  if (!isExposed() || !Prepare())
    return;
  // The driver learns a drawable's new size at a swap; copying parts of
  // the buffer alone would keep drawing into one of the old size.
  if (resized_ && copySubBuffer_)
    context_->swapBuffers(this);
  resized_ = false;
  std::vector<QRect> areas = client_->PaintGL();
  if (!copySubBuffer_) {
    context_->swapBuffers(this);
    return;
  }
  const qreal dpr = devicePixelRatio();
  const int width = static_cast<int>(this->width() * dpr);
  const int height = static_cast<int>(this->height() * dpr);
  const QRect whole(0, 0, width, height);
  if (areas.empty())
    areas = {whole};
  glFlush();
  for (const QRect& area : areas) {
    const QRect shown = area.intersected(whole);
    if (!shown.isEmpty()) {
      copySubBuffer_(display_, winId(), shown.x(),
                     height - shown.y() - shown.height(), shown.width(),
                     shown.height());
    }
  }
}
