#ifndef BROWSER_OFFSCREEN_OFFSCREEN_IME_HANDLER_H_
#define BROWSER_OFFSCREEN_OFFSCREEN_IME_HANDLER_H_

#include <QInputMethodEvent>
#include <QList>
#include <QRect>
#include <QVariant>
#include <functional>

class QObject;
class QWidget;

// Input-method composition for an off-screen page: the desktop's input
// method talks to our window; the composition goes to the item inside the
// page's scene that holds the focus, and the caret and candidate place come
// back from it in our window's coordinates.
class OffscreenImeHandler {
 public:
  // `focusTarget` gives the page item that takes text now (may be null);
  // `toWindow` maps a page rectangle into the window.
  OffscreenImeHandler(QWidget* window,
                      std::function<QObject*()> focusTarget,
                      std::function<QRect(const QRect&)> toWindow);

  // Commit, composition text (with its underlines) or cancel; true when
  // the page took it.
  bool HandleEvent(QInputMethodEvent* event);
  QVariant Query(int query) const;
  // The page's focus moved: the input method is on only for text fields.
  void FocusChanged();
  bool composing() const { return composing_; }

  // Adds an underline to composition text that comes without any format,
  // so the user sees which part is still being composed.
  static QList<QInputMethodEvent::Attribute> WithUnderline(
      const QInputMethodEvent& event);

 private:
  QWidget* const window_;
  const std::function<QObject*()> focusTarget_;
  const std::function<QRect(const QRect&)> toWindow_;
  bool composing_ = false;
};

#endif  // BROWSER_OFFSCREEN_OFFSCREEN_IME_HANDLER_H_
