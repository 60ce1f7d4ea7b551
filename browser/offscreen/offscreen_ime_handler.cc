/*
 * Connects the desktop input method to whichever page item holds focus, fetched through
 * focusTarget at every call. HandleEvent re-sends composition and commit text with a default
 * underline added. Query forwards property queries and maps the caret and anchor rectangles into
 * window coordinates. FocusChanged sets the window's input-method attribute to match the focused
 * item.
 */
#include "browser/offscreen/offscreen_ime_handler.h"

#include <QCoreApplication>
#include <QGuiApplication>
#include <QInputMethod>
#include <QInputMethodEvent>
#include <QInputMethodQueryEvent>
#include <QTextCharFormat>
#include <QWidget>

OffscreenImeHandler::OffscreenImeHandler(
    QWidget* window,
    std::function<QObject*()> focusTarget,
    std::function<QRect(const QRect&)> toWindow)
    : window_(window),
      focusTarget_(std::move(focusTarget)),
      toWindow_(std::move(toWindow)) {}

// An underline is added only when no attribute is a TextFormat and the composition text is not
// empty. It then covers that whole text from position 0.
QList<QInputMethodEvent::Attribute> OffscreenImeHandler::WithUnderline(
    const QInputMethodEvent& event) {
  QList<QInputMethodEvent::Attribute> attributes = event.attributes();
  bool formatted = false;
  for (const auto& attribute : attributes)
    formatted |= attribute.type == QInputMethodEvent::TextFormat;
  if (!formatted && !event.preeditString().isEmpty()) {
    QTextCharFormat underline;
    underline.setUnderlineStyle(QTextCharFormat::SingleUnderline);
    underline.setUnderlineColor(Qt::black);
    attributes.append({QInputMethodEvent::TextFormat, 0,
                       static_cast<int>(event.preeditString().size()),
                       underline});
  }
  return attributes;
}

bool OffscreenImeHandler::HandleEvent(QInputMethodEvent* event) {
  QObject* target = focusTarget_();
  if (!target)
    return false;
  // Neither committed nor composed text: the composition is cancelled.
  composing_ = !event->preeditString().isEmpty();
  // A new event carries the same composition, commit string and replacement range, with the
  // completed attributes. Its acceptance by the target is the result.
  QInputMethodEvent forwarded(event->preeditString(), WithUnderline(*event));
  forwarded.setCommitString(event->commitString(), event->replacementStart(),
                            event->replacementLength());
  QCoreApplication::sendEvent(target, &forwarded);
  return forwarded.isAccepted();
}

QVariant OffscreenImeHandler::Query(int query) const {
  const auto which = static_cast<Qt::InputMethodQuery>(query);
  QObject* target = focusTarget_();
  if (!target)
    return {};
  QInputMethodQueryEvent ask(which);
  QCoreApplication::sendEvent(target, &ask);
  QVariant value = ask.value(which);
  // Only the caret and anchor rectangles are mapped; every other answer is returned as the target
  // gave it.
  if (which == Qt::ImCursorRectangle || which == Qt::ImAnchorRectangle)
    value = toWindow_(value.toRect());
  return value;
}

void OffscreenImeHandler::FocusChanged() {
  QObject* target = focusTarget_();
  bool enabled = false;
  if (target) {
    QInputMethodQueryEvent ask(Qt::ImEnabled);
    QCoreApplication::sendEvent(target, &ask);
    enabled = ask.value(Qt::ImEnabled).toBool();
  }
  // With no target the input method is switched off. The attribute is touched only when it
  // changes, and the input method is asked to re-read ImEnabled only while the window has focus.
  if (window_->testAttribute(Qt::WA_InputMethodEnabled) != enabled) {
    window_->setAttribute(Qt::WA_InputMethodEnabled, enabled);
    if (window_->hasFocus())
      QGuiApplication::inputMethod()->update(Qt::ImEnabled);
  }
}
