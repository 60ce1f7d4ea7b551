#ifndef BROWSER_DRAG_FILTER_H_
#define BROWSER_DRAG_FILTER_H_

#include <QPoint>

#include "browser/view_event_filter.h"

class QRegion;
class QWidget;

// Page areas marked draggable move the window, as a title bar would.
// `region` (view coordinates) belongs to the window and outlives the view.
class DragFilter : public ViewEventFilter {
 public:
  DragFilter(const QRegion& region, QWidget* view);

 protected:
  bool FilterEvent(QObject* watched, QEvent* event) override;

 private:
  const QRegion& region_;
  QWidget* const view_;
  bool dragging_ = false;
  QPoint grabOffset_;
};

#endif  // BROWSER_DRAG_FILTER_H_
