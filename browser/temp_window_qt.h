#ifndef BROWSER_TEMP_WINDOW_QT_H_
#define BROWSER_TEMP_WINDOW_QT_H_

#include <memory>

class QWidget;

// A hidden top-level window that keeps popup pages until their own root
// window exists. One per window manager.
class TempWindowQt {
 public:
  TempWindowQt();
  ~TempWindowQt();
  TempWindowQt(const TempWindowQt&) = delete;
  TempWindowQt& operator=(const TempWindowQt&) = delete;

  // The live instance's window; null when there is none.
  static QWidget* GetWindowHandle();

 private:
  std::unique_ptr<QWidget> window_;
};

#endif  // BROWSER_TEMP_WINDOW_QT_H_
