#include "browser/offscreen/offscreen_popups.h"

#include <QEvent>
#include <QTimer>
#include <QVariant>
#include <QWidget>
#include <QWindow>

#include "browser/offscreen/offscreen_geometry.h"

namespace {

// Marks the engine's popup windows that have been taken over.
constexpr char kPopupProperty[] = "varnoOffscreenPopup";
// Where the engine wanted a popup, relative to the page, and where we put
// it on the screen.
constexpr char kRequestedProperty[] = "varnoPopupRequested";
constexpr char kPlacedProperty[] = "varnoPopupPlaced";

}  // namespace

OffscreenPopups::OffscreenPopups(QWidget* owner, QWindow* sceneWindow)
    : owner_(owner), sceneWindow_(sceneWindow) {
  if (sceneWindow)
    sceneWindow->installEventFilter(this);
}

bool OffscreenPopups::eventFilter(QObject* watched, QEvent* event) {
  if (sceneWindow_ && watched == sceneWindow_ &&
      event->type() == QEvent::ChildAdded) {
    // Still being made: looked at once the engine has placed it.
    QTimer::singleShot(0, this, [this] {
      if (!sceneWindow_)
        return;
      for (QObject* child : sceneWindow_->children()) {
        if (auto* popup = qobject_cast<QWindow*>(child))
          Adopt(popup);
      }
    });
  }
  if ((event->type() == QEvent::Move || event->type() == QEvent::Resize) &&
      watched->isWindowType() && watched->property(kPopupProperty).toBool()) {
    KeepInside(static_cast<QWindow*>(watched));
  }
  return QObject::eventFilter(watched, event);
}

void OffscreenPopups::Adopt(QWindow* popup) {
  if (!sceneWindow_ || popup->parent() != sceneWindow_)
    return;
  const bool shown = popup->isVisible();
  popup->setParent(nullptr);
  popup->setFlags(Qt::ToolTip | Qt::FramelessWindowHint |
                  Qt::WindowDoesNotAcceptFocus);
  if (QWidget* top = owner_->window())
    popup->setTransientParent(top->windowHandle());
  popup->setProperty(kPopupProperty, true);
  popup->installEventFilter(this);
  KeepInside(popup);
  if (shown)
    popup->show();
}

void OffscreenPopups::KeepInside(QWindow* popup) {
  // The engine places a popup it made as a child of our scene's window,
  // so relative to the page; adopted, the popup is a window of its own and
  // goes to the same place on the screen, moved if need be to stay inside
  // the page. A popup where we put it was moved by us, or only resized.
  const QVariant placed = popup->property(kPlacedProperty);
  QPoint requested = popup->position();
  if (placed.isValid() && placed.toPoint() == requested)
    requested = popup->property(kRequestedProperty).toPoint();
  else
    popup->setProperty(kRequestedProperty, requested);
  const QRect wanted(requested, popup->size());
  const offscreen::PopupPlace place =
      offscreen::PlacePopup(wanted, owner_->size(), 1.0f);
  const QPoint target = owner_->mapToGlobal(
      place.clipped.isEmpty() ? requested : place.clipped.topLeft());
  popup->setProperty(kPlacedProperty, target);
  if (popup->position() != target)
    popup->setPosition(target);
}
