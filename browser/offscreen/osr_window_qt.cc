/*
 * Hosts an off-screen web page in a widget. An OffscreenScene renders the page into an image, and
 * OnFramePainted gathers the changed areas. The child OpenGL surface calls back into InitializeGL
 * and PaintGL, which upload those areas to the renderer and draw them; where the surface can show
 * parts of the window, only those areas are covered. Input reaching the widget, directly or passed
 * on by the surface, is turned into page coordinates and sent into the scene with timestamps from
 * one clock. Keys go to the focused item and input-method traffic to the IME handler.
 * CreateBrowser builds the scene, and most methods do nothing before it.
 */
#include "browser/offscreen/osr_window_qt.h"

#include <QCoreApplication>
#include <QGuiApplication>
#include <QInputMethodEvent>
#include <QKeyEvent>
#include <QMouseEvent>
#include <QQuickItem>
#include <QQuickWindow>
#include <QStyleHints>
#include <QWheelEvent>
#include <QWindow>

#include <cmath>
#include <memory>

#include "browser/offscreen/offscreen_popups.h"
#include "browser/offscreen/offscreen_scene.h"

namespace {

// Delay before the full redraw that follows spin changes; spinning moves made within it share one
// redraw.
constexpr int kDelayedRenderMs = 33;
constexpr size_t kMaxPresentedAreas = 32;
// How often the cursor the page asked for is looked at while the pointer
// is over the window.
constexpr int kCursorWatchMs = 50;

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

OsrWindowQt::OsrWindowQt(Delegate* delegate, const OffscreenSettings& settings)
    : delegate_(delegate),
      renderer_(settings),
      clicks_(QGuiApplication::styleHints()->mouseDoubleClickInterval(),
              QGuiApplication::styleHints()->mouseDoubleClickDistance()) {
  setAttribute(Qt::WA_AcceptTouchEvents, false);
  setFocusPolicy(Qt::StrongFocus);
  setMouseTracking(true);
  setAutoFillBackground(false);
  // The surface calls this widget for drawing and sends it its input; the container makes that
  // native window a child filling this widget.
  surface_ = new OsrSurface(this, this);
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
  // One clock for click counting and for the timestamps of forwarded mouse, hover and wheel
  // events.
  clock_.start();
}

OsrWindowQt::~OsrWindowQt() {
  // The texture is freed only if GL was set up, with the context made current for it.
  if (glReady_ && surface_->context()) {
    surface_->makeCurrent();
    renderer_.Cleanup();
    surface_->doneCurrent();
  }
  // The IME handler's callbacks reach into this window and the scene, so it goes first; the scene
  // goes before the container and the surface it holds.
  imeHandler_.reset();
  popups_.reset();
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
  WatchTopLevel();
  // The callback lives in the scene's render control; the guarded pointer lets it answer null once
  // this widget is gone.
  QPointer<OsrWindowQt> self(this);
  // Only the low 24 bits of the background are its RGB colour.
  scene_ = std::make_unique<OffscreenScene>(
      host, profile, frameRate, renderer_.transparent(),
      QColor::fromRgb(renderer_.backgroundColor() & 0xFFFFFF),
      [self](QPoint* offset) -> QWindow* {
        if (!self)
          return nullptr;
        QWidget* top = self->window();
        // The offset is this widget's place inside its top-level window, whose native window shows
        // the scene.
        if (offset)
          *offset = self->mapTo(top, QPoint(0, 0));
        return top->windowHandle();
      });
  connect(scene_.get(), &OffscreenScene::framePainted, this,
          &OsrWindowQt::OnFramePainted);
  // As a windowed view does: what the page left alone goes up to the
  // window, for its own keys.
  connect(scene_.get(), &OffscreenScene::unhandledKey, this,
          [this](QKeyEvent* event) {
            if (QWidget* parent = parentWidget())
              QCoreApplication::sendEvent(parent, event);
          });
  connect(scene_->window(), &QQuickWindow::focusObjectChanged, this, [this] {
    if (imeHandler_)
      imeHandler_->FocusChanged();
  });
  imeHandler_ = std::make_unique<OffscreenImeHandler>(
      this, [this] { return FocusTarget(); },
      [this](const QRect& rect) {
        // Page rectangles grow by the logical pixels per page pixel: at factor 2 and ratio 1, (10,
        // 10, 5 by 5) becomes (20, 20, 10 by 10).
        const qreal perPage = LogicalPerPagePixel();
        return QRectF(QPointF(rect.topLeft()) * perPage,
                      QSizeF(rect.size()) * perPage)
            .toAlignedRect();
      });
  popups_ = std::make_unique<OffscreenPopups>(this, scene_->window());
  // The scene gets its size and place before the page is loaded.
  SyncSceneGeometry();
  if (QQuickItem* item = view(); item && !address.isEmpty())
    item->setProperty("url", address);
  if (delegate_)
    delegate_->OnOsrWindowCreated(this);
  show();
}

void OsrWindowQt::ShowPopup(QWidget* parent, const QRect& rect) {
  // A new parent can mean a new top-level window to watch and another size.
  setParent(parent);
  setGeometry(rect);
  WatchTopLevel();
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
  // A factor of zero or less means the screen's own device pixel ratio.
  scaleFactor_ = factor;
  SyncSceneGeometry();
}

float OsrWindowQt::deviceScaleFactor() const {
  return scaleFactor_ > 0 ? scaleFactor_
                          : static_cast<float>(devicePixelRatioF());
}

// Logical pixels per page pixel: a factor of 1.5 on a screen of ratio 1 gives 1.5, and without a
// factor of its own it is 1.
float OsrWindowQt::LogicalPerPagePixel() const {
  return scaleFactor_ > 0
             ? scaleFactor_ / static_cast<float>(devicePixelRatioF())
             : 1.0f;
}

QRect OsrWindowQt::GetViewRect() const {
  // The widget in device pixels: 800 by 600 at ratio 1.25 is 1000 by 750.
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
  PlaceScene();
}

void OsrWindowQt::PlaceScene() {
  // The global place of the widget's corner, where the engine puts the page's popups.
  if (scene_)
    scene_->MoveTo(mapToGlobal(QPoint(0, 0)));
}

void OsrWindowQt::resizeEvent(QResizeEvent* event) {
  // What the surface showed no longer lines up with the new size, so the next draw covers
  // everything.
  fullRedraw_ = true;
  container_->setGeometry(rect());
  QWidget::resizeEvent(event);
  SyncSceneGeometry();
  RequestDraw();
}

void OsrWindowQt::moveEvent(QMoveEvent* event) {
  QWidget::moveEvent(event);
  PlaceScene();
}

void OsrWindowQt::WatchTopLevel() {
  // Moving the top-level window sends no move to this child, so the top-level's moves are watched
  // instead; when this widget is itself the top-level, moveEvent covers it.
  QWidget* top = window();
  if (top == topLevel_)
    return;
  if (topLevel_)
    topLevel_->removeEventFilter(this);
  topLevel_ = top != this ? top : nullptr;
  if (topLevel_)
    topLevel_->installEventFilter(this);
}

bool OsrWindowQt::eventFilter(QObject* watched, QEvent* event) {
  if (watched == topLevel_ && event->type() == QEvent::Move)
    PlaceScene();
  return QWidget::eventFilter(watched, event);
}

bool OsrWindowQt::event(QEvent* event) {
  switch (event->type()) {
    // A new screen can bring a new device pixel ratio.
    case QEvent::ScreenChangeInternal:
      SyncSceneGeometry();
      break;
    case QEvent::Show:
      PlaceScene();
      break;
    default:
      break;
  }
  return QWidget::event(event);
}

void OsrWindowQt::SurfaceExposed() {
  fullRedraw_ = true;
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
  if (drawProbe_)
    drawProbe_(DrawStep::kStart, 0);
  // A screen's factor can change under a window that stays on it, which
  // no screen change tells; the scene then takes the new one.
  if (scene_ && scene_->scale() != deviceScaleFactor())
    SyncSceneGeometry();
  // Nothing is uploaded when no frame has arrived since the last draw.
  const bool uploading = scene_ && !pendingDirty_.empty();
  std::vector<QRect> areas;
  // Areas are drawn alone only when this draw is not a full redraw and the surface can show parts;
  // otherwise areas stays empty and the whole window is drawn.
  if (uploading && !fullRedraw_ && surface_->presentsPartially()) {
    areas = pendingDirty_;
    // Each area costs a draw and a copy to the screen: past a handful,
    // one rectangle around them all.
    if (areas.size() > kMaxPresentedAreas) {
      // Forty separate areas, say, become their one bounding rectangle.
      QRect all;
      for (const QRect& rect : areas)
        all |= rect;
      areas = {all};
    }
  }
  fullRedraw_ = false;
  if (uploading) {
    // The texture takes every pending area, even when the areas shown were merged into one.
    renderer_.Upload(scene_->image(), pendingDirty_);
    pendingDirty_.clear();
    if (drawProbe_)
      drawProbe_(DrawStep::kUploaded, renderer_.lastUploadTexels());
  }
  const qreal dpr = devicePixelRatioF();
  // The renderer still draws everything when the page is spun, outlines updates or has a size
  // other than the viewport's.
  const bool partial = renderer_.Render(static_cast<int>(width() * dpr),
                                        static_cast<int>(height() * dpr), areas);
  if (drawProbe_)
    drawProbe_(DrawStep::kDrawn, 0);
  if (!partial)
    areas.clear();
  return areas;
}

void OsrWindowQt::OnFramePainted(const std::vector<QRect>& dirty,
                                 bool resized) {
  // A resize replaces the pending areas with the whole image. Otherwise the new areas are added,
  // unless the whole image is already pending: with only the whole image waiting, a later small
  // area adds nothing.
  if (resized) {
    pendingDirty_ = {scene_->image().rect()};
  } else if (pendingDirty_.size() != 1 ||
             pendingDirty_.front() != scene_->image().rect()) {
    pendingDirty_.insert(pendingDirty_.end(), dirty.begin(), dirty.end());
  }
  RequestDraw();
}

void OsrWindowQt::RequestDraw() {
  // The surface answers with an update request, which paints and calls PaintGL.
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
  // The deepest item holding focus inside the view, which keys and the input method reach.
  while (target && target->scopedFocusItem())
    target = target->scopedFocusItem();
  return target;
}

void OsrWindowQt::ForwardMouse(QMouseEvent* event, QEvent::Type type,
                               int clickCount) {
  if (!scene_)
    return;
  // Widget positions shrink to page pixels: (100, 50) at 2 logical pixels per page pixel is (50,
  // 25).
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
  // Each first click has pushed the stamps on by the double-click interval plus 1 ms, which is 401
  // ms for a 400 ms interval.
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
  // Shift with a press starts spinning the page, and the page itself gets nothing.
  if (event->modifiers() & Qt::ShiftModifier) {
    spinning_ = true;
    lastSpinPoint_ = event->position().toPoint();
    return;
  }
  // Our counter, built from the platform's double-click time and distance, numbers the click.
  const int count =
      clicks_.Press(CounterButton(event->button()), event->position().toPoint(),
                    static_cast<double>(clock_.elapsed()));
  ForwardMouse(event, QEvent::MouseButtonPress, count);
}

void OsrWindowQt::mouseReleaseEvent(QMouseEvent* event) {
  if (spinning_) {
    spinning_ = false;
    // Releasing ends the spin and puts the page back flat; it is redrawn whole a little later.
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
    // Each pixel moved turns the page by one degree.
    renderer_.IncrementSpin(point.x() - lastSpinPoint_.x(),
                            point.y() - lastSpinPoint_.y());
    lastSpinPoint_ = point;
    RequestDelayedRender();
    return;
  }
  // With a button held the move is a drag, and it goes into the scene as a mouse move.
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
  // The page's own item is taken to be the view's first child.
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
  // Shift turns a vertical turn of the wheel sideways: an angle of (0, 120) becomes (120, 0).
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
  // A key filter that takes the key keeps it from the page.
  if (keyFilter_ && keyFilter_(event)) {
    event->accept();
    return;
  }
  // The page gets a copy, and the original is accepted here whatever the page does with it.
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
