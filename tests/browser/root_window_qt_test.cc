/*
 * Checks two pure helpers of the browser windows: toolbar sizes scaled by a display factor, and
 * the cache path each browser gets.
 */
#include "browser/root_window_qt.h"

#include <gtest/gtest.h>

#include "browser/window_manager.h"

TEST(RootWindowQtTest, ToolbarScaling) {
  struct Case {
    double factor;
    int button;
    int height;
    int font;
  };
  // 14 × 1.25 = 17.5 is expected as 17, so a half is not rounded up. The other products are whole
  // numbers.
  const Case cases[] = {{1.0, 72, 24, 14}, {1.5, 108, 36, 21},
                        {1.25, 90, 30, 17}, {2.0, 144, 48, 28}};
  for (const Case& c : cases) {
    EXPECT_EQ(RootWindowQt::ScaledSize(72, c.factor), c.button);
    EXPECT_EQ(RootWindowQt::ScaledSize(24, c.factor), c.height);
    EXPECT_EQ(RootWindowQt::ScaledSize(14, c.factor), c.font);
  }
}

// The number is appended directly, with no separator, when the second argument is false. When it
// is true the base is returned as it is, and an empty base stays empty.
TEST(WindowManagerTest, PerBrowserCachePath) {
  EXPECT_EQ(WindowManager::PerBrowserCachePath("/c/x", false, 1700000000),
            "/c/x1700000000");
  EXPECT_EQ(WindowManager::PerBrowserCachePath("/c/x", true, 1700000000),
            "/c/x");
  EXPECT_EQ(WindowManager::PerBrowserCachePath("", false, 1700000000), "");
}
