#include "browser/offscreen/offscreen_geometry.h"

#include <gtest/gtest.h>

#include <QColor>
#include <QImage>

namespace offscreen {
namespace {

TEST(OffscreenGeometry, ScaleFactorsOutsideOneToFourAreRefused) {
  const struct {
    float factor;
    bool accepted;
  } cases[] = {{0.5f, false}, {0.99f, false}, {1.0f, true}, {2.0f, true},
               {4.0f, true},  {4.01f, false}, {5.0f, false}};
  for (const auto& c : cases)
    EXPECT_EQ(AcceptableScaleFactor(c.factor), c.accepted) << c.factor;
}

TEST(OffscreenGeometry, ViewRectAndPointsFollowTheScaleFactor) {
  EXPECT_EQ(ViewRect(QSize(1001, 601), 2.0f), QRect(0, 0, 500, 300));
  EXPECT_EQ(ViewRect(QSize(100, 100), 1.5f), QRect(0, 0, 66, 66));
  EXPECT_EQ(DevicePoint(QPoint(50, 25), 2.0f), QPoint(100, 50));
  EXPECT_EQ(DevicePoint(QPoint(3, 3), 1.5f), QPoint(4, 4));
}

TEST(OffscreenGeometry, PopupsAreMovedIntoTheView) {
  const QSize view(800, 600);
  const struct {
    QRect rect;
    float scale;
    QRect clipped;
  } cases[] = {
      {QRect(20, 100, 160, 100), 1.0f, QRect(20, 100, 160, 100)},
      // Past the bottom: moved up; past the right: moved left.
      {QRect(20, 560, 160, 100), 1.0f, QRect(20, 500, 160, 100)},
      {QRect(700, 100, 160, 100), 1.0f, QRect(640, 100, 160, 100)},
      // Larger than the view: kept at its top-left corner.
      {QRect(10, 10, 900, 700), 1.0f, QRect(0, 0, 900, 700)},
      // Page pixels become device pixels first.
      {QRect(10, 250, 100, 50), 2.0f, QRect(20, 500, 200, 100)},
      {QRect(10, 280, 100, 50), 2.0f, QRect(20, 500, 200, 100)},
  };
  for (const auto& c : cases) {
    const PopupPlace place = PlacePopup(c.rect, view, c.scale);
    EXPECT_EQ(place.clipped, c.clipped) << c.rect.x() << "," << c.rect.y();
    EXPECT_EQ(place.unclipped.size(), c.clipped.size());
  }
  EXPECT_TRUE(PlacePopup(QRect(10, 10, 0, 40), view, 1.0f).clipped.isEmpty());
}

using Button = ClickCounter::Button;

TEST(ClickCounterTest, QuickPressesCountUpAndAMoveAwayStartsAgain) {
  ClickCounter clicks(400, 4);
  EXPECT_EQ(clicks.Press(Button::kLeft, QPoint(10, 10), 1000), 1);
  EXPECT_EQ(clicks.Press(Button::kLeft, QPoint(12, 9), 1100), 2);
  clicks.Move(QPoint(13, 13), 1150);  // within reach: the sequence goes on
  EXPECT_EQ(clicks.Press(Button::kLeft, QPoint(10, 10), 1200), 3);
  clicks.Move(QPoint(60, 10), 1250);
  clicks.Move(QPoint(10, 10), 1260);
  EXPECT_EQ(clicks.Press(Button::kLeft, QPoint(10, 10), 1300), 1);
  EXPECT_EQ(clicks.count(), 1);
}

TEST(ClickCounterTest, LatePressesOtherButtonsAndFarPressesStartAgain) {
  ClickCounter clicks(400, 4);
  clicks.Press(Button::kLeft, QPoint(10, 10), 1000);
  EXPECT_EQ(clicks.Press(Button::kLeft, QPoint(10, 10), 1401), 1);
  EXPECT_EQ(clicks.Press(Button::kRight, QPoint(10, 10), 1500), 1);
  EXPECT_EQ(clicks.Press(Button::kRight, QPoint(15, 10), 1600), 1);
  EXPECT_EQ(clicks.Press(Button::kRight, QPoint(15, 14), 1700), 2);
  // A move after the time is up ends the sequence too.
  clicks.Move(QPoint(15, 14), 2200);
  EXPECT_EQ(clicks.count(), 0);
}

QImage Frame(int width, int height) {
  QImage image(width, height, QImage::Format_ARGB32_Premultiplied);
  image.fill(Qt::white);
  return image;
}

TEST(ChangedTilesTest, OnlyTilesThatDifferAreDirty) {
  const QImage before = Frame(100, 70);
  EXPECT_TRUE(ChangedTiles(before, before).empty());

  QImage after = before;
  after.setPixel(40, 65, qRgb(0, 0, 0));
  // The last row of tiles is cut at the image's edge.
  EXPECT_EQ(ChangedTiles(before, after),
            std::vector<QRect>{QRect(32, 64, 32, 6)});

  // Neighbours in a row merge; rows stay apart.
  after.setPixel(70, 65, qRgb(0, 0, 0));
  after.setPixel(99, 0, qRgb(0, 0, 0));
  EXPECT_EQ(ChangedTiles(before, after),
            (std::vector<QRect>{QRect(96, 0, 4, 32), QRect(32, 64, 64, 6)}));
}

TEST(ChangedTilesTest, TilesOfOneRowChangedOnDifferentLinesAreAllFound) {
  const QImage before = Frame(128, 64);
  QImage after = before;
  // A line with one change, then one with another further along, then a
  // second change in a tile already found.
  after.setPixel(5, 33, qRgb(0, 0, 0));
  after.setPixel(100, 40, qRgb(0, 0, 0));
  after.setPixel(6, 60, qRgb(0, 0, 0));
  EXPECT_EQ(ChangedTiles(before, after),
            (std::vector<QRect>{QRect(0, 32, 32, 32), QRect(96, 32, 32, 32)}));
  // The last line of a row of tiles counts too.
  after = before;
  after.setPixel(127, 31, qRgb(0, 0, 0));
  EXPECT_EQ(ChangedTiles(before, after),
            std::vector<QRect>{QRect(96, 0, 32, 32)});
}

TEST(ChangedTilesTest, ANewSizeMakesEverythingDirty) {
  EXPECT_EQ(ChangedTiles(Frame(10, 10), Frame(20, 10)),
            std::vector<QRect>{QRect(0, 0, 20, 10)});
}

TEST(UploadTest, WholeImageOnANewSizeOrAFullDirtyArea) {
  const QSize size(800, 600);
  EXPECT_TRUE(UploadsWholeImage(QSize(0, 0), size, {QRect(0, 0, 10, 10)}));
  EXPECT_TRUE(UploadsWholeImage(size, size, {QRect(0, 0, 800, 600)}));
  EXPECT_FALSE(UploadsWholeImage(size, size, {QRect(0, 0, 10, 10)}));
  EXPECT_FALSE(UploadsWholeImage(
      size, size, {QRect(0, 0, 800, 600), QRect(0, 0, 10, 10)}));
}

}  // namespace
}  // namespace offscreen
