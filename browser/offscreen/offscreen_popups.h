#ifndef BROWSER_OFFSCREEN_OFFSCREEN_POPUPS_H_
#define BROWSER_OFFSCREEN_OFFSCREEN_POPUPS_H_

#include <QObject>
#include <QPointer>

class QWidget;
class QWindow;

// The engine makes an off-screen page's popups (select lists) windows
// inside the page's scene window, which no screen shows. These are taken
// over as top-level windows of ours once the engine has placed and shown
// them, and kept inside the page's place on the screen, `owner`.
class OffscreenPopups : public QObject {
 public:
  OffscreenPopups(QWidget* owner, QWindow* sceneWindow);

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override;

 private:
  void Adopt(QWindow* popup);
  void KeepInside(QWindow* popup);

  QWidget* const owner_;
  const QPointer<QWindow> sceneWindow_;
};

#endif  // BROWSER_OFFSCREEN_OFFSCREEN_POPUPS_H_
