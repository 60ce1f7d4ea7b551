/*
 * Turns a left press in the draggable region of a web view into a window move. The window system's
 * move is tried first; only if it is refused does the filter move the window itself on each mouse
 * move until release.
 */
#include "browser/drag_filter.h"

#include <QMouseEvent>
#include <QRegion>
#include <QWidget>
#include <QWindow>

DragFilter::DragFilter(const QRegion& region, QWidget* view)
    : ViewEventFilter(view), region_(region), view_(view) {
  Watch(view);
}

bool DragFilter::FilterEvent(QObject* /*watched*/, QEvent* event) {
  switch (event->type()) {
    case QEvent::MouseButtonPress: {
      auto* mouse = static_cast<QMouseEvent*>(event);
      QWidget* window = view_->window();
      const QPoint inView =
          view_->mapFromGlobal(mouse->globalPosition().toPoint());
      if (mouse->button() != Qt::LeftButton || !region_.contains(inView))
        return false;
      QWindow* handle = window->windowHandle();
      if (handle && handle->startSystemMove())
        return true;
      // No window manager to ask: move the window ourselves.
      dragging_ = true;
      // The pointer's distance from the window corner, kept fixed while dragging: a press at
      // (500,300) on a window at (400,250) stores (100,50).
      grabOffset_ = mouse->globalPosition().toPoint() - window->pos();
      return true;
    }
    case QEvent::MouseMove:
      if (!dragging_)
        return false;
      view_->window()->move(
          static_cast<QMouseEvent*>(event)->globalPosition().toPoint() -
          grabOffset_);
      return true;
    case QEvent::MouseButtonRelease:
      if (!dragging_)
        return false;
      dragging_ = false;
      return true;
    default:
      return false;
  }
}
