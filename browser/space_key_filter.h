#ifndef BROWSER_SPACE_KEY_FILTER_H_
#define BROWSER_SPACE_KEY_FILTER_H_

#include <QPointer>

#include "browser/view_event_filter.h"

class QWebEnginePage;

// Space outside editable fields would scroll the page; the user interface
// does not want that, so the key never reaches the page there. With
// `cursorChangeDisabled` the page cannot change the mouse cursor either.
class SpaceKeyFilter : public ViewEventFilter {
 public:
  SpaceKeyFilter(QWebEnginePage* page,
                 bool cursorChangeDisabled,
                 QObject* parent);

 protected:
  bool FilterEvent(QObject* watched, QEvent* event) override;

 private:
  const QPointer<QWebEnginePage> page_;
  const bool cursorChangeDisabled_;
};

#endif  // BROWSER_SPACE_KEY_FILTER_H_
