/*
 * Tests static helpers of the browser layer with fixed inputs. They cover the HTML page built for
 * a failed load, the quota limit, the external-protocol rule, toolbar scaling in RootWindowQt and
 * the per-browser cache path in WindowManager.
 */
#include "browser/browser_event_handler.h"

#include <gtest/gtest.h>

#include <QUrl>

#include "browser/root_window_qt.h"
#include "browser/window_manager.h"

TEST(BrowserEventHandlerTest, LoadErrorPage) {
  // A known code shows its name and number. An empty error text adds no trailing <br/>, while
  // "boom" below is appended after one.
  EXPECT_EQ(BrowserEventHandler::LoadErrorPage(-105, "", "http://x.test/"),
            "<html><head><title>Page failed to load</title></head>"
            "<body bgcolor=\"white\"><h3>Page failed to load.</h3>"
            "URL: <a href=\"http://x.test/\">http://x.test/</a><br/>"
            "Error: ERR_NAME_NOT_RESOLVED (-105)</body></html>");
  EXPECT_EQ(BrowserEventHandler::LoadErrorPage(-999, "boom", "a"),
            "<html><head><title>Page failed to load</title></head>"
            "<body bgcolor=\"white\"><h3>Page failed to load.</h3>"
            "URL: <a href=\"a\">a</a><br/>Error: UNKNOWN (-999)<br/>boom"
            "</body></html>");
  // Markup from an address or an error text stays text.
  const std::string hostile = BrowserEventHandler::LoadErrorPage(
      -2, "<script>x()</script>", "x:\"><img src=y onerror=z()>&");
  // Quotes, angle brackets and ampersands become entities in both the href and the visible text,
  // so neither input can open a tag.
  EXPECT_EQ(hostile.find("<script>"), std::string::npos);
  EXPECT_EQ(hostile.find("<img"), std::string::npos);
  EXPECT_NE(hostile.find("href=\"x:&quot;&gt;&lt;img src=y onerror=z()&gt;"
                         "&amp;\""),
            std::string::npos);
  EXPECT_NE(hostile.find("<br/>&lt;script&gt;x()&lt;/script&gt;</body>"),
            std::string::npos);
}

TEST(BrowserEventHandlerTest, SmallRules) {
  // The limit is inclusive at exactly 20 MiB, which is 20971520 bytes; one byte more is refused.
  EXPECT_TRUE(BrowserEventHandler::QuotaRequestAllowed(20 * 1024 * 1024));
  EXPECT_FALSE(BrowserEventHandler::QuotaRequestAllowed(20 * 1024 * 1024 + 1));
  EXPECT_TRUE(BrowserEventHandler::IsExternalProtocol(
      QUrl("spotify:track:abc")));
  // Schemes are lower-cased, as the engine does before we see them.
  EXPECT_TRUE(BrowserEventHandler::IsExternalProtocol(QUrl("Spotify:x")));
  // The whole scheme must match. A longer scheme that ends in the same letters, or a common one
  // such as mailto, is not external.
  EXPECT_FALSE(BrowserEventHandler::IsExternalProtocol(QUrl("myspotify:x")));
  EXPECT_FALSE(BrowserEventHandler::IsExternalProtocol(QUrl("mailto:a@b")));
}

TEST(RootWindowQtTest, ToolbarScaling) {
  struct Case {
    double factor;
    int button;
    int height;
    int font;
  };
  // 14 × 1.25 = 17.5 comes out as 17, not 18. Products with no fraction, such as 72 × 1.25 = 90,
  // are exact.
  const Case cases[] = {{1.0, 72, 24, 14}, {1.5, 108, 36, 21},
                        {1.25, 90, 30, 17}, {2.0, 144, 48, 28}};
  for (const Case& c : cases) {
    EXPECT_EQ(RootWindowQt::ScaledSize(72, c.factor), c.button);
    EXPECT_EQ(RootWindowQt::ScaledSize(24, c.factor), c.height);
    EXPECT_EQ(RootWindowQt::ScaledSize(14, c.factor), c.font);
  }
}

TEST(WindowManagerTest, PerBrowserCachePath) {
  // Without a shared cache, the number is appended straight onto the path with no separator. With
  // a shared cache the path is unchanged, and an empty path stays empty.
  EXPECT_EQ(WindowManager::PerBrowserCachePath("/c/x", false, 1700000000),
            "/c/x1700000000");
  EXPECT_EQ(WindowManager::PerBrowserCachePath("/c/x", true, 1700000000),
            "/c/x");
  EXPECT_EQ(WindowManager::PerBrowserCachePath("", false, 1700000000), "");
}
