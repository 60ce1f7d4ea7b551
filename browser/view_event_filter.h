#ifndef BROWSER_VIEW_EVENT_FILTER_H_
#define BROWSER_VIEW_EVENT_FILTER_H_

#include <QChildEvent>
#include <QEvent>
#include <QObject>

// Sees the input of a browser view. The engine's input widget inside the
// view comes and goes with the page, so the filter follows the view's
// children as they are added.
class ViewEventFilter : public QObject {
 public:
  explicit ViewEventFilter(QObject* parent) : QObject(parent) {}

  void Watch(QObject* view) {
    view->installEventFilter(this);
    for (QObject* child : view->children()) {
      if (child->isWidgetType())
        child->installEventFilter(this);
    }
  }

  bool eventFilter(QObject* watched, QEvent* event) final {
    if (event->type() == QEvent::ChildAdded) {
      QObject* child = static_cast<QChildEvent*>(event)->child();
      if (child->isWidgetType())
        child->installEventFilter(this);
    }
    return FilterEvent(watched, event) ||
           QObject::eventFilter(watched, event);
  }

 protected:
  // True consumes the event.
  virtual bool FilterEvent(QObject* watched, QEvent* event) = 0;
};

#endif  // BROWSER_VIEW_EVENT_FILTER_H_
