/*
 * Holds the arithmetic of an off-screen page. It converts between the window's device pixels and
 * page pixels, places popups inside the view, counts presses into multi-clicks, and finds which
 * tiles changed between two frames. Only ClickCounter keeps state, namely the last press.
 */
#include "browser/offscreen/offscreen_geometry.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>

namespace offscreen {

namespace {
constexpr int kTile = 32;
}

// Both ends count, so 1.0 and 4.0 are accepted.
bool AcceptableScaleFactor(float factor) {
  return factor >= 1.0f && factor <= 4.0f;
}

// Floor division: a 1001x601 client at scale 2.0 gives a 500x300 page.
QRect ViewRect(QSize client, float scale) {
  return QRect(0, 0, static_cast<int>(std::floor(client.width() / scale)),
               static_cast<int>(std::floor(client.height() / scale)));
}

// (10, 7) at scale 1.5 gives (15, 10).
QPoint DevicePoint(QPoint view, float scale) {
  return QPoint(static_cast<int>(std::floor(view.x() * scale)),
                static_cast<int>(std::floor(view.y() * scale)));
}

// Example: rect (90,10) 20x10 at scale 2 in a 200x100 view becomes (180,20) 40x20. Its right edge
// is 219, which is at least 200, so it moves left to 160 and clipped is (160,20) 40x20. An empty
// result leaves both rects null. A popup wider than the view is pinned at 0.
PopupPlace PlacePopup(const QRect& rect, QSize viewDevice, float scale) {
  PopupPlace place;
  const QRect device(DevicePoint(rect.topLeft(), scale),
                     QSize(static_cast<int>(std::floor(rect.width() * scale)),
                           static_cast<int>(
                               std::floor(rect.height() * scale))));
  if (device.width() <= 0 || device.height() <= 0)
    return place;
  place.unclipped = device;
  QRect clipped = device;
  if (clipped.right() >= viewDevice.width())
    clipped.moveLeft(viewDevice.width() - clipped.width());
  if (clipped.bottom() >= viewDevice.height())
    clipped.moveTop(viewDevice.height() - clipped.height());
  clipped.moveLeft(std::max(0, clipped.left()));
  clipped.moveTop(std::max(0, clipped.top()));
  place.clipped = clipped;
  return place;
}

// Each axis is checked on its own, inclusively, so the area is a square around at_. The interval
// is also inclusive.
bool ClickCounter::StillAtLastClick(QPoint at, double timeMs) const {
  return std::abs(at.x() - at_.x()) <= distance_ &&
         std::abs(at.y() - at_.y()) <= distance_ &&
         timeMs - timeMs_ <= intervalMs_;
}

int ClickCounter::Press(Button button, QPoint at, double timeMs) {
  // A new sequence starts on the first press, on a different button, or too far or too late. at_
  // is reset only here, so distance is measured from the sequence's first press, while time runs
  // from the last press. With a 300 ms interval, presses at 0, 100 and 200 ms return 1, 2 and 3.
  if (count_ == 0 || button != button_ || !StillAtLastClick(at, timeMs)) {
    count_ = 1;
    at_ = at;
  } else {
    ++count_;
  }
  button_ = button;
  timeMs_ = timeMs;
  return count_;
}

// A move that is too far or too late sets the count to 0, so the next press returns 1.
void ClickCounter::Move(QPoint at, double timeMs) {
  if (count_ != 0 && !StillAtLastClick(at, timeMs)) {
    count_ = 0;
    at_ = QPoint();
    timeMs_ = 0;
  }
}

// Any size or format mismatch, or a depth other than 32 bits, yields the whole image. A width of
// 100 gives 4 tile columns, the last one 4 pixels wide. Row scanning in a band stops once every
// column is known to differ.
std::vector<QRect> ChangedTiles(const QImage& previous, const QImage& current) {
  const int width = current.width();
  const int height = current.height();
  if (previous.size() != current.size() ||
      previous.format() != current.format() || current.depth() != 32) {
    return {QRect(0, 0, width, height)};
  }
  std::vector<QRect> changed;
  const int columnsOfTiles = (width + kTile - 1) / kTile;
  std::vector<char> differs(static_cast<size_t>(columnsOfTiles));
  const size_t rowBytes = static_cast<size_t>(width) * 4;
  for (int top = 0; top < height; top += kTile) {
    const int rows = std::min(kTile, height - top);
    std::fill(differs.begin(), differs.end(), 0);
    int found = 0;
    for (int row = top; row < top + rows && found < columnsOfTiles; ++row) {
      const uchar* a = previous.constScanLine(row);
      const uchar* b = current.constScanLine(row);
      // Most lines of a frame are as they were: one comparison for each.
      if (std::memcmp(a, b, rowBytes) == 0)
        continue;
      for (int column = 0; column < columnsOfTiles; ++column) {
        if (differs[column])
          continue;
        const int left = column * kTile;
        const int columns = std::min(kTile, width - left);
        if (std::memcmp(a + left * 4, b + left * 4,
                        static_cast<size_t>(columns) * 4) != 0) {
          differs[column] = 1;
          ++found;
        }
      }
    }
    QRect run;
    for (int column = 0; column < columnsOfTiles; ++column) {
      const int left = column * kTile;
      const QRect tile(left, top, std::min(kTile, width - left), rows);
      if (differs[column]) {
        // Neighbouring differing tiles in one band merge: if columns 1 and 2 differ and 3 does
        // not, one rect spans x 32 to 95.
        run = run.isNull() ? tile : run.united(tile);
      } else if (!run.isNull()) {
        changed.push_back(run);
        run = QRect();
      }
    }
    if (!run.isNull())
      changed.push_back(run);
  }
  return changed;
}

// True when the texture size differs from the image, or when the only dirty rect covers the whole
// image, as ChangedTiles returns on a mismatch.
bool UploadsWholeImage(QSize textureSize,
                       QSize imageSize,
                       const std::vector<QRect>& dirty) {
  return textureSize != imageSize ||
         (dirty.size() == 1 && dirty.front() == QRect(QPoint(0, 0), imageSize));
}

}  // namespace offscreen
