#include "browser/offscreen/osr_window_qt.h"

#include <QChildEvent>
#include <QCoreApplication>
#include <QGuiApplication>
#include <QInputMethodEvent>
#include <QKeyEvent>
#include <QMouseEvent>
#include <QOpenGLContext>
#include <QQuickItem>
#include <QQuickWindow>
#include <QStyleHints>
#include <QWheelEvent>
#include <QWindow>
#include <GL/gl.h>

#include <cmath>
#include <memory>

#include "browser/offscreen/offscreen_scene.h"

namespace {

constexpr int kDelayedRenderMs = 33;
constexpr size_t kMaxPresentedAreas = 32;
// How often the cursor the page asked for is looked at while the pointer
// is over the window.
constexpr int kCursorWatchMs = 50;
// Marks the engine's popup windows this window has taken over.
constexpr char kPopupProperty[] = "varnoOffscreenPopup";

offscreen::ClickCounter::Button CounterButton(Qt::MouseButton button) {
  switch (button) {
    case Qt::LeftButton:
      return offscreen::ClickCounter::Button::kLeft;
    case Qt::MiddleButton:
      return offscreen::ClickCounter::Button::kMiddle;
    case Qt::RightButton:
      return offscreen::ClickCounter::Button::kRight;
    default:
      return offscreen::ClickCounter::Button::kNone;
  }
}

}  // namespace

// Draws for its OsrWindowQt and hands it every input event, as if the
// widget had it: filters on the widget (draggable areas) see them too.
// A plain OpenGL window rather than QOpenGLWindow: that one swaps the whole
// window every frame, which software OpenGL under X pays for with a full
// image sent to the server. Where the driver can copy part of the back
// buffer to the window, only the changed area is drawn and shown, and the
// back buffer, never swapped, keeps the rest.
class OsrSurface : public QWindow {
 public:
  explicit OsrSurface(OsrWindowQt* owner) : owner_(owner) {
    setSurfaceType(QWindow::OpenGLSurface);
    // Keys reach the widget through its own window's focus.
    setFlag(Qt::WindowDoesNotAcceptFocus);
  }

  QOpenGLContext* context() const { return context_.get(); }
  bool makeCurrent() { return context_ && context_->makeCurrent(this); }
  void doneCurrent() {
    if (context_)
      context_->doneCurrent();
  }
  void update() { requestUpdate(); }
  // Whether a draw may cover less than the whole window.
  bool presentsPartially() const { return copySubBuffer_ != nullptr; }

 protected:
  void exposeEvent(QExposeEvent* /*event*/) override {
    if (!isExposed())
      return;
    // What the window showed may be gone.
    owner_->fullRedraw_ = true;
    Paint();
  }

  bool event(QEvent* event) override {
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
        return QCoreApplication::sendEvent(owner_, event);
      default:
        return QWindow::event(event);
    }
  }

 private:
  using CopySubBuffer = void (*)(void* display, unsigned long drawable, int x,
                                 int y, int width, int height);
  using QueryExtensions = const char* (*)(void* display, int screen);

  bool Prepare() {
    if (context_)
      return context_->makeCurrent(this);
    auto context = std::make_unique<QOpenGLContext>();
    context->setFormat(requestedFormat());
    if (!context->create() || !context->makeCurrent(this))
      return false;
    context_ = std::move(context);
    FindCopySubBuffer();
    owner_->InitializeGL();
    return true;
  }

  void FindCopySubBuffer() {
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

  void Paint() {
    if (!isExposed() || !Prepare())
      return;
    std::vector<QRect> areas = owner_->PaintGL();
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

  OsrWindowQt* const owner_;
  std::unique_ptr<QOpenGLContext> context_;
  void* display_ = nullptr;
  CopySubBuffer copySubBuffer_ = nullptr;
};

OsrWindowQt::OsrWindowQt(Delegate* delegate, const OffscreenSettings& settings)
    : delegate_(delegate),
      renderer_(settings),
      clicks_(QGuiApplication::styleHints()->mouseDoubleClickInterval(),
              QGuiApplication::styleHints()->mouseDoubleClickDistance()) {
  setAttribute(Qt::WA_AcceptTouchEvents, false);
  setFocusPolicy(Qt::StrongFocus);
  setMouseTracking(true);
  setAutoFillBackground(false);
  surface_ = new OsrSurface(this);
  container_ = QWidget::createWindowContainer(surface_, this);
  container_->setFocusPolicy(Qt::NoFocus);
  surface_->setCursor(Qt::ArrowCursor);
  renderTask_.setSingleShot(true);
  renderTask_.setInterval(kDelayedRenderMs);
  connect(&renderTask_, &QTimer::timeout, this, [this] {
    renderTaskPending_ = false;
    fullRedraw_ = true;
    RequestDraw();
  });
  cursorWatch_.setInterval(kCursorWatchMs);
  connect(&cursorWatch_, &QTimer::timeout, this, &OsrWindowQt::FollowCursor);
  clock_.start();
}

OsrWindowQt::~OsrWindowQt() {
  if (glReady_ && surface_->context()) {
    surface_->makeCurrent();
    renderer_.Cleanup();
    surface_->doneCurrent();
  }
  imeHandler_.reset();
  scene_.reset();
  // The surface calls back into this window; it goes while this is whole.
  delete container_;
  container_ = nullptr;
  surface_ = nullptr;
}

QQuickItem* OsrWindowQt::view() const {
  return scene_ ? scene_->view() : nullptr;
}

void OsrWindowQt::CreateBrowser(QWidget* parent, const QRect& rect,
                                int frameRate, QObject* host,
                                QObject* profile, const QUrl& address) {
  setParent(parent);
  setGeometry(rect);
  QPointer<OsrWindowQt> self(this);
  scene_ = std::make_unique<OffscreenScene>(
      host, profile, frameRate, renderer_.transparent(),
      QColor::fromRgb(renderer_.backgroundColor() & 0xFFFFFF),
      [self](QPoint* offset) -> QWindow* {
        if (!self)
          return nullptr;
        QWidget* top = self->window();
        if (offset)
          *offset = self->mapTo(top, QPoint(0, 0));
        return top->windowHandle();
      });
  connect(scene_.get(), &OffscreenScene::framePainted, this,
          &OsrWindowQt::OnFramePainted);
  connect(scene_->window(), &QQuickWindow::focusObjectChanged, this, [this] {
    if (imeHandler_)
      imeHandler_->FocusChanged();
  });
  imeHandler_ = std::make_unique<OffscreenImeHandler>(
      this, [this] { return FocusTarget(); },
      [this](const QRect& rect) {
        const qreal perPage = LogicalPerPagePixel();
        return QRectF(QPointF(rect.topLeft()) * perPage,
                      QSizeF(rect.size()) * perPage)
            .toAlignedRect();
      });
  scene_->window()->installEventFilter(this);
  SyncSceneGeometry();
  if (QQuickItem* item = view(); item && !address.isEmpty())
    item->setProperty("url", address);
  if (delegate_)
    delegate_->OnOsrWindowCreated(this);
  show();
}

void OsrWindowQt::ShowPopup(QWidget* parent, const QRect& rect) {
  setParent(parent);
  setGeometry(rect);
  SyncSceneGeometry();
  Show();
}

void OsrWindowQt::Show() {
  if (!scene_)
    return;
  if (!isVisible())
    show();
  if (hidden_) {
    scene_->SetHidden(false);
    hidden_ = false;
  }
  scene_->SetFocus(true);
}

void OsrWindowQt::Hide() {
  if (!scene_)
    return;
  scene_->SetFocus(false);
  if (!hidden_) {
    scene_->SetHidden(true);
    hidden_ = true;
  }
}

void OsrWindowQt::SetBounds(const QRect& rect) {
  setGeometry(rect);
}

void OsrWindowQt::SetFocus() {
  setFocus(Qt::OtherFocusReason);
}

void OsrWindowQt::SetDeviceScaleFactor(float factor) {
  if (factor == scaleFactor_)
    return;
  scaleFactor_ = factor;
  SyncSceneGeometry();
}

float OsrWindowQt::deviceScaleFactor() const {
  return scaleFactor_ > 0 ? scaleFactor_
                          : static_cast<float>(devicePixelRatioF());
}

float OsrWindowQt::LogicalPerPagePixel() const {
  return scaleFactor_ > 0
             ? scaleFactor_ / static_cast<float>(devicePixelRatioF())
             : 1.0f;
}

QRect OsrWindowQt::GetViewRect() const {
  const QSize device(static_cast<int>(width() * devicePixelRatioF()),
                     static_cast<int>(height() * devicePixelRatioF()));
  return offscreen::ViewRect(device, deviceScaleFactor());
}

void OsrWindowQt::SyncSceneGeometry() {
  if (!scene_)
    return;
  // Page pixels are our logical pixels over our own scale factor, so the
  // page sees what the desktop's scaling made of the window.
  const QSize logical = GetViewRect().size();
  if (logical.isEmpty())
    return;
  scene_->Resize(logical, deviceScaleFactor());
  scene_->MoveTo(mapToGlobal(QPoint(0, 0)));
}

void OsrWindowQt::resizeEvent(QResizeEvent* event) {
  fullRedraw_ = true;
  container_->setGeometry(rect());
  QWidget::resizeEvent(event);
  SyncSceneGeometry();
  RequestDraw();
}

void OsrWindowQt::moveEvent(QMoveEvent* event) {
  QWidget::moveEvent(event);
  if (scene_)
    scene_->MoveTo(mapToGlobal(QPoint(0, 0)));
}

bool OsrWindowQt::event(QEvent* event) {
  switch (event->type()) {
    case QEvent::ScreenChangeInternal:
      SyncSceneGeometry();
      break;
    case QEvent::Show:
      if (scene_)
        scene_->MoveTo(mapToGlobal(QPoint(0, 0)));
      break;
    default:
      break;
  }
  return QWidget::event(event);
}

void OsrWindowQt::InitializeGL() {
  renderer_.Initialize();
  glReady_ = true;
  fullRedraw_ = true;
  // A new context starts without the page: everything again.
  if (scene_ && !scene_->image().isNull())
    pendingDirty_ = {scene_->image().rect()};
}

std::vector<QRect> OsrWindowQt::PaintGL() {
  QElapsedTimer clock;
  clock.start();
  const bool uploading = scene_ && !pendingDirty_.empty();
  std::vector<QRect> areas;
  if (uploading && !fullRedraw_ && surface_->presentsPartially()) {
    areas = pendingDirty_;
    // Each area costs a draw and a copy to the screen: past a handful,
    // one rectangle around them all.
    if (areas.size() > kMaxPresentedAreas) {
      QRect all;
      for (const QRect& rect : areas)
        all |= rect;
      areas = {all};
    }
  }
  fullRedraw_ = false;
  if (uploading) {
    renderer_.Upload(scene_->image(), pendingDirty_);
    pendingDirty_.clear();
    if (finishForCosts_)
      glFinish();
    costs_.uploadNs += clock.nsecsElapsed();
    costs_.uploadedTexels += renderer_.lastUploadTexels();
    clock.restart();
  }
  const qreal dpr = devicePixelRatioF();
  const bool partial = renderer_.Render(static_cast<int>(width() * dpr),
                                        static_cast<int>(height() * dpr), areas);
  if (finishForCosts_)
    glFinish();
  costs_.drawNs += clock.nsecsElapsed();
  if (uploading)
    ++costs_.frames;
  if (!partial)
    areas.clear();
  return areas;
}

void OsrWindowQt::OnFramePainted(const std::vector<QRect>& dirty,
                                 bool resized) {
  if (resized) {
    pendingDirty_ = {scene_->image().rect()};
  } else if (pendingDirty_.size() != 1 ||
             pendingDirty_.front() != scene_->image().rect()) {
    pendingDirty_.insert(pendingDirty_.end(), dirty.begin(), dirty.end());
  }
  RequestDraw();
}

void OsrWindowQt::RequestDraw() {
  if (surface_)
    surface_->update();
}

void OsrWindowQt::RequestDelayedRender() {
  if (renderTaskPending_)
    return;
  renderTaskPending_ = true;
  renderTask_.start();
}

QObject* OsrWindowQt::FocusTarget() const {
  QQuickItem* target = view();
  while (target && target->scopedFocusItem())
    target = target->scopedFocusItem();
  return target;
}

void OsrWindowQt::ForwardMouse(QMouseEvent* event, QEvent::Type type,
                               int clickCount) {
  if (!scene_)
    return;
  const QPointF page = event->position() / LogicalPerPagePixel();
  QMouseEvent forwarded(type, page, page, event->globalPosition(),
                        event->button(), event->buttons(),
                        event->modifiers(), event->pointingDevice());
  qint64 now = clock_.elapsed();
  if (type == QEvent::MouseButtonPress && clickCount == 1) {
    // The engine counts clicks by event times: a gap it cannot mistake for
    // a double-click makes it start again where we do.
    clockOffsetMs_ +=
        QGuiApplication::styleHints()->mouseDoubleClickInterval() + 1;
  }
  forwarded.setTimestamp(static_cast<ulong>(now + clockOffsetMs_));
  scene_->SendEvent(&forwarded);
  FollowCursor();
}

void OsrWindowQt::FollowCursor() {
  QWidget* top = window();
  QWindow* shown = top ? top->windowHandle() : nullptr;
  if (!shown)
    return;
  // The scene sets the cursor of the window that shows it; our surface,
  // whose own cursor wins there, follows it.
  const QCursor wanted =
      cursorChangeDisabled_ ? QCursor(Qt::ArrowCursor) : shown->cursor();
  if (wanted.shape() != surface_->cursor().shape())
    surface_->setCursor(wanted);
}

void OsrWindowQt::mousePressEvent(QMouseEvent* event) {
  setFocus(Qt::MouseFocusReason);
  if (event->modifiers() & Qt::ShiftModifier) {
    spinning_ = true;
    lastSpinPoint_ = event->position().toPoint();
    return;
  }
  const int count =
      clicks_.Press(CounterButton(event->button()), event->position().toPoint(),
                    static_cast<double>(clock_.elapsed()));
  ForwardMouse(event, QEvent::MouseButtonPress, count);
}

void OsrWindowQt::mouseReleaseEvent(QMouseEvent* event) {
  if (spinning_) {
    spinning_ = false;
    renderer_.SetSpin(0, 0);
    RequestDelayedRender();
    return;
  }
  ForwardMouse(event, QEvent::MouseButtonRelease, clicks_.count());
}

void OsrWindowQt::mouseDoubleClickEvent(QMouseEvent* /*event*/) {
  // Our own count said it already with the press.
}

void OsrWindowQt::mouseMoveEvent(QMouseEvent* event) {
  clicks_.Move(event->position().toPoint(),
               static_cast<double>(clock_.elapsed()));
  if (spinning_) {
    const QPoint point = event->position().toPoint();
    renderer_.IncrementSpin(point.x() - lastSpinPoint_.x(),
                            point.y() - lastSpinPoint_.y());
    lastSpinPoint_ = point;
    RequestDelayedRender();
    return;
  }
  if (event->buttons() != Qt::NoButton) {
    ForwardMouse(event, QEvent::MouseMove, 0);
    return;
  }
  // The scene has no pointer over it to hover with; the page's own item
  // takes the moves as hover.
  QObject* target = HoverTarget();
  if (!target)
    return;
  const QPointF page = event->position() / LogicalPerPagePixel();
  QHoverEvent hover(QEvent::HoverMove, page, event->globalPosition(),
                    lastHoverPoint_, event->modifiers());
  hover.setTimestamp(static_cast<ulong>(clock_.elapsed() + clockOffsetMs_));
  QCoreApplication::sendEvent(target, &hover);
  lastHoverPoint_ = page;
  FollowCursor();
  // The page answers with its cursor a little later.
  if (!cursorWatch_.isActive())
    cursorWatch_.start();
}

QObject* OsrWindowQt::HoverTarget() const {
  QQuickItem* item = view();
  if (!item)
    return nullptr;
  const QList<QQuickItem*> children = item->childItems();
  return children.isEmpty() ? nullptr : children.first();
}

void OsrWindowQt::leaveEvent(QEvent* event) {
  cursorWatch_.stop();
  clicks_.Move(mapFromGlobal(QCursor::pos()),
               static_cast<double>(clock_.elapsed()));
  if (QObject* target = HoverTarget()) {
    // Where the pointer is now, outside: the page's hover ends.
    const QPointF outside =
        QPointF(mapFromGlobal(QCursor::pos())) / LogicalPerPagePixel();
    QHoverEvent leave(QEvent::HoverLeave, outside, QCursor::pos(),
                      lastHoverPoint_, QGuiApplication::keyboardModifiers());
    leave.setTimestamp(static_cast<ulong>(clock_.elapsed() + clockOffsetMs_));
    QCoreApplication::sendEvent(target, &leave);
  }
  QWidget::leaveEvent(event);
}

void OsrWindowQt::wheelEvent(QWheelEvent* event) {
  if (!scene_)
    return;
  QPoint angle = event->angleDelta();
  QPoint pixels = event->pixelDelta();
  if ((event->modifiers() & Qt::ShiftModifier) && angle.x() == 0) {
    angle = QPoint(angle.y(), 0);
    pixels = QPoint(pixels.y(), 0);
  }
  const QPointF page = event->position() / LogicalPerPagePixel();
  QWheelEvent forwarded(page, event->globalPosition(), pixels, angle,
                        event->buttons(), event->modifiers(), event->phase(),
                        event->inverted(), event->source(),
                        event->pointingDevice());
  forwarded.setTimestamp(
      static_cast<ulong>(clock_.elapsed() + clockOffsetMs_));
  scene_->SendEvent(&forwarded);
  event->accept();
}

void OsrWindowQt::ForwardKey(QKeyEvent* event) {
  if (!scene_)
    return;
  if (keyFilter_ && keyFilter_(event)) {
    event->accept();
    return;
  }
  std::unique_ptr<QEvent> copy(event->clone());
  scene_->SendKeyEvent(copy.get());
  event->accept();
}

void OsrWindowQt::keyPressEvent(QKeyEvent* event) {
  ForwardKey(event);
}

void OsrWindowQt::keyReleaseEvent(QKeyEvent* event) {
  ForwardKey(event);
}

bool OsrWindowQt::focusNextPrevChild(bool /*next*/) {
  // Tab moves through the page's fields, not out of the page.
  return false;
}

void OsrWindowQt::focusInEvent(QFocusEvent* event) {
  if (scene_)
    scene_->SetFocus(true);
  if (imeHandler_)
    imeHandler_->FocusChanged();
  QWidget::focusInEvent(event);
}

void OsrWindowQt::focusOutEvent(QFocusEvent* event) {
  // A popup of the page takes the focus while it is open; the page keeps
  // its own.
  if (scene_ && event->reason() != Qt::PopupFocusReason)
    scene_->SetFocus(false);
  QWidget::focusOutEvent(event);
}

void OsrWindowQt::inputMethodEvent(QInputMethodEvent* event) {
  if (imeHandler_ && imeHandler_->HandleEvent(event))
    event->accept();
}

QVariant OsrWindowQt::inputMethodQuery(Qt::InputMethodQuery query) const {
  if (!imeHandler_)
    return QWidget::inputMethodQuery(query);
  return imeHandler_->Query(query);
}

bool OsrWindowQt::eventFilter(QObject* watched, QEvent* event) {
  // The engine makes its popups (select lists) windows inside the scene's
  // window, which no screen shows: they are made top-level windows of ours
  // once the engine has placed and shown them.
  if (scene_ && watched == scene_->window() &&
      event->type() == QEvent::ChildAdded) {
    // Still being made: looked at once the engine has placed it.
    QTimer::singleShot(0, this, [this] {
      if (!scene_)
        return;
      for (QObject* child : scene_->window()->children()) {
        if (auto* popup = qobject_cast<QWindow*>(child))
          PlacePopupWindow(popup);
      }
    });
  }
  if ((event->type() == QEvent::Move || event->type() == QEvent::Resize) &&
      watched->isWindowType() && watched->property(kPopupProperty).toBool()) {
    KeepPopupInside(static_cast<QWindow*>(watched));
  }
  return QWidget::eventFilter(watched, event);
}

void OsrWindowQt::PlacePopupWindow(QWindow* popup) {
  if (!scene_ || popup->parent() != scene_->window())
    return;
  const bool shown = popup->isVisible();
  popup->setParent(nullptr);
  popup->setFlags(Qt::ToolTip | Qt::FramelessWindowHint |
                  Qt::WindowDoesNotAcceptFocus);
  if (QWidget* top = window())
    popup->setTransientParent(top->windowHandle());
  popup->setProperty(kPopupProperty, true);
  popup->installEventFilter(this);
  KeepPopupInside(popup);
  if (shown)
    popup->show();
}

void OsrWindowQt::KeepPopupInside(QWindow* popup) {
  // The engine places it in screen coordinates through our view's place on
  // the screen; it moves, if need be, to stay inside the page.
  const QPoint origin = mapToGlobal(QPoint(0, 0));
  const QRect wanted(popup->position() - origin, popup->size());
  const offscreen::PopupPlace place =
      offscreen::PlacePopup(wanted, size(), 1.0f);
  if (!place.clipped.isEmpty() && place.clipped != wanted)
    popup->setPosition(origin + place.clipped.topLeft());
}
