#include "browser/offscreen/offscreen_popups.h"

#include <QEvent>
#include <QTimer>
#include <QWidget>
#include <QWindow>

#include "browser/offscreen/offscreen_geometry.h"

namespace {

// Marks the engine's popup windows that have been taken over.
constexpr char kPopupProperty[] = "varnoOffscreenPopup";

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
  // The engine places it in screen coordinates through our view's place on
  // the screen; it moves, if need be, to stay inside the page.
  const QPoint origin = owner_->mapToGlobal(QPoint(0, 0));
  const QRect wanted(popup->position() - origin, popup->size());
  const offscreen::PopupPlace place =
      offscreen::PlacePopup(wanted, owner_->size(), 1.0f);
  if (!place.clipped.isEmpty() && place.clipped != wanted)
    popup->setPosition(origin + place.clipped.topLeft());
}
