/*
 * Consumes Space presses and releases unless the page's query channel reports focus in an editable
 * field, and, when asked, puts the arrow cursor back on any watched widget whose cursor changed;
 * every other event passes through.
 */
#include "browser/space_key_filter.h"

#include <QKeyEvent>
#include <QWebEnginePage>
#include <QWidget>

#include "browser/query_router.h"

SpaceKeyFilter::SpaceKeyFilter(QWebEnginePage* page,
                               bool cursorChangeDisabled,
                               QObject* parent)
    : ViewEventFilter(parent),
      page_(page),
      cursorChangeDisabled_(cursorChangeDisabled) {}

bool SpaceKeyFilter::FilterEvent(QObject* watched, QEvent* event) {
  switch (event->type()) {
    case QEvent::KeyPress:
    case QEvent::KeyRelease: {
      if (static_cast<QKeyEvent*>(event)->key() != Qt::Key_Space || !page_)
        return false;
      // The page script reports where its focus is.
      const PageQueryChannel* channel = QueryRouter::ChannelOf(page_);
      // With no channel for the page yet, Space is consumed too.
      return !(channel && channel->editableFocus());
    }
    case QEvent::CursorChange:
      if (cursorChangeDisabled_ && watched->isWidgetType()) {
        auto* widget = static_cast<QWidget*>(watched);
        // The shape test ends the loop: setCursor raises another CursorChange, which then finds
        // the arrow.
        if (widget->cursor().shape() != Qt::ArrowCursor)
          widget->setCursor(Qt::ArrowCursor);
      }
      return false;
    default:
      return false;
  }
}
