#ifndef BROWSER_OFFSCREEN_OFFSCREEN_GEOMETRY_H_
#define BROWSER_OFFSCREEN_OFFSCREEN_GEOMETRY_H_

#include <QImage>
#include <QPoint>
#include <QRect>
#include <QSize>
#include <vector>

// The arithmetic of an off-screen page: device pixels of our window against
// the page's logical pixels, popups kept inside the view, click counting
// and changed areas of consecutive frames.
namespace offscreen {

// A scale factor the window accepts; others leave the current one.
bool AcceptableScaleFactor(float factor);

// The page's rectangle for a window of `client` device pixels.
QRect ViewRect(QSize client, float scale);
// A page point in device pixels of the window.
QPoint DevicePoint(QPoint view, float scale);

// A popup `rect` (page pixels) in device pixels, and moved left and up so
// it fits into the view, never past its top-left corner.
struct PopupPlace {
  QRect unclipped;
  QRect clipped;
};
PopupPlace PlacePopup(const QRect& rect, QSize viewDevice, float scale);

// Counts presses into single, double, triple... clicks: a sequence goes on
// while the pointer stays within `distance` of the last press and
// `intervalMs` has not passed since it.
class ClickCounter {
 public:
  enum class Button { kNone, kLeft, kMiddle, kRight };

  ClickCounter(int intervalMs, int distance)
      : intervalMs_(intervalMs), distance_(distance) {}

  // A press: the click count to send.
  int Press(Button button, QPoint at, double timeMs);
  // A move or leave away from the last press ends the sequence.
  void Move(QPoint at, double timeMs);
  int count() const { return count_; }

 private:
  bool StillAtLastClick(QPoint at, double timeMs) const;

  const int intervalMs_;
  const int distance_;
  Button button_ = Button::kNone;
  QPoint at_;
  double timeMs_ = 0;
  int count_ = 0;
};

// The 32 x 32 tiles (clipped to the image) that differ between two frames
// of one size and 32-bit format, merged along rows. The whole image when
// sizes or formats differ.
std::vector<QRect> ChangedTiles(const QImage& previous, const QImage& current);

// Whether a frame replaces the whole texture: its size changed, or its one
// dirty area is the whole image.
bool UploadsWholeImage(QSize textureSize,
                       QSize imageSize,
                       const std::vector<QRect>& dirty);

}  // namespace offscreen

#endif  // BROWSER_OFFSCREEN_OFFSCREEN_GEOMETRY_H_
