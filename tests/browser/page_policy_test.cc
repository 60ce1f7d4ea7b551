/*
 * Checks PagePolicy's rules one at a time: the HTML of a failed load, the storage quota limit,
 * which schemes go to the desktop, which navigations load, when an error page replaces what the
 * engine shows, what loads after a crash, how new windows open, which features are granted, the
 * console log format and where downloads go. Most checks are tables of inputs and expected results
 * run through one loop, so a new case is a new row. Only the crash and console tests build a
 * PagePolicy object, from a start address and a log path.
 */
#include "browser/page_policy.h"

#include <gtest/gtest.h>

#include <QUrl>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

namespace {

// The page is built from the error code, an optional error text and the address. The code is shown
// by name and number, and a code without a name is shown as UNKNOWN, as -999 below shows.
TEST(PagePolicyTest, LoadErrorPage) {
  EXPECT_EQ(PagePolicy::LoadErrorPage(-105, "", "http://x.test/"),
            "<html><head><title>Page failed to load</title></head>"
            "<body bgcolor=\"white\"><h3>Page failed to load.</h3>"
            "URL: <a href=\"http://x.test/\">http://x.test/</a><br/>"
            "Error: ERR_NAME_NOT_RESOLVED (-105)</body></html>");
  // A non-empty error text follows the code after a <br/>. With the empty text of the first case,
  // no <br/> is added.
  EXPECT_EQ(PagePolicy::LoadErrorPage(-999, "boom", "a"),
            "<html><head><title>Page failed to load</title></head>"
            "<body bgcolor=\"white\"><h3>Page failed to load.</h3>"
            "URL: <a href=\"a\">a</a><br/>Error: UNKNOWN (-999)<br/>boom"
            "</body></html>");
  // Markup from an address or an error text stays text.
  const std::string hostile = PagePolicy::LoadErrorPage(
      -2, "<script>x()</script>", "x:\"><img src=y onerror=z()>&");
  // The address and the error text are HTML-escaped: <, >, & and the double quote become entities,
  // so input can neither close the quoted href nor add elements to the body.
  EXPECT_EQ(hostile.find("<script>"), std::string::npos);
  EXPECT_EQ(hostile.find("<img"), std::string::npos);
  EXPECT_NE(hostile.find("href=\"x:&quot;&gt;&lt;img src=y onerror=z()&gt;"
                         "&amp;\""),
            std::string::npos);
  // The error text keeps its place after the <br/> and just before </body>, now as plain text.
  EXPECT_NE(hostile.find("<br/>&lt;script&gt;x()&lt;/script&gt;</body>"),
            std::string::npos);
}

TEST(PagePolicyTest, SmallRules) {
  // The quota limit is inclusive: exactly 20 MiB (20 971 520 bytes) passes, and one byte more is
  // refused.
  EXPECT_TRUE(PagePolicy::QuotaRequestAllowed(20 * 1024 * 1024));
  EXPECT_FALSE(PagePolicy::QuotaRequestAllowed(20 * 1024 * 1024 + 1));
  EXPECT_TRUE(PagePolicy::IsExternalProtocol(QUrl("spotify:track:abc")));
  // Schemes are lower-cased, as the engine does before we see them.
  EXPECT_TRUE(PagePolicy::IsExternalProtocol(QUrl("Spotify:x")));
  // The whole scheme must match, so a scheme that only ends with the accepted name is not
  // external. mailto is a real scheme but is not accepted either.
  EXPECT_FALSE(PagePolicy::IsExternalProtocol(QUrl("myspotify:x")));
  EXPECT_FALSE(PagePolicy::IsExternalProtocol(QUrl("mailto:a@b")));
}

// NavigationFor sorts each address into load, open on the desktop or refuse. Web, file, data and
// about addresses load in place, and the unknown schemes here are refused.
TEST(PagePolicyTest, Navigation) {
  using N = PagePolicy::Navigation;
  struct Case {
    const char* url;
    N expected;
  };
  const Case cases[] = {
      {"http://x.test/", N::kLoad},
      {"file:///d/index_main.html?custom=A", N::kLoad},
      {"data:text/html;base64,PGI+", N::kLoad},
      {"about:blank", N::kLoad},
      {"spotify:track:1", N::kOpenOnDesktop},
      // The engine would hand these to the desktop; only "spotify:" goes.
      {"mailto:a@b.test", N::kRefuse},
      {"foo:bar", N::kRefuse},
  };
  // Streaming the url into the failure message names the row that failed, since the loop gives no
  // index.
  for (const Case& c : cases)
    EXPECT_EQ(PagePolicy::NavigationFor(QUrl(c.url)), c.expected) << c.url;
}

// ErrorPageFor returns an address to show instead of the failed load, or nothing when the engine's
// result should stay. Nothing is returned for the download abort (-3), for an HTTP status with the
// server's page, and for -302 while the current page already has the external scheme.
TEST(PagePolicyTest, ErrorPageOnlyWhereTheEngineLeavesNothing) {
  struct Case {
    int code;
    bool httpStatus;
    const char* current;
    bool shown;
  };
  const Case cases[] = {
      {-105, false, "http://x.test/", true},
      {-2, false, "", true},
      // A download aborts its navigation.
      {-3, false, "http://x.test/", false},
      // The server's own page for a 404 stays.
      {404, true, "http://x.test/", false},
      {-302, false, "spotify:track:1", false},
      {-302, false, "http://x.test/", true},
  };
  for (const Case& c : cases) {
    const auto page =
        PagePolicy::ErrorPageFor(c.code, c.httpStatus, QString(),
                                 QUrl("http://x.test/a"), QUrl(c.current));
    EXPECT_EQ(page.has_value(), c.shown) << c.code << " " << c.current;
    if (page) {
      // Only the data-URL prefix is checked here, not the page inside it.
      EXPECT_TRUE(page->toString().startsWith("data:text/html;base64,"));
    }
  }
  // UnknownSchemePage gives the same result as ErrorPageFor with code -302, the engine's
  // unknown-scheme text and no current address, so both paths show one page.
  EXPECT_EQ(PagePolicy::UnknownSchemePage(QUrl("foo:bar")),
            PagePolicy::ErrorPageFor(-302, false, "net::ERR_UNKNOWN_URL_SCHEME",
                                     QUrl("foo:bar"), QUrl()));
}

TEST(PagePolicyTest, AddressAfterCrash) {
  struct Case {
    const char* start;
    const char* current;
    const char* next;  // null: stays
  };
  // A query string on the crashed address does not make it a different page either.
  const Case cases[] = {
      {"", "http://x.test/", nullptr},
      {"chrome://crash", "http://x.test/", nullptr},
      {"/d/index_main.html", "", nullptr},
      // The address that crashed is not loaded again, whatever its case.
      {"/d/index_main.html", "file:///d/index_main.html", nullptr},
      {"/d/index_main.html", "FILE:///D/index_main.html?x=1", nullptr},
      {"/d/index_main.html", "http://x.test/", "file:///d/index_main.html"},
      {"http://y.test/start", "http://x.test/", "http://y.test/start"},
  };
  for (const Case& c : cases) {
    // Each row builds its own policy, because the start address is fixed when the policy is
    // constructed.
    const PagePolicy policy({c.start, ""});
    const auto next = policy.AddressAfterCrash(QUrl(c.current));
    SCOPED_TRACE(std::string(c.start) + " / " + c.current);
    // ASSERT ends the whole test, not just this row, so the rows after a mismatch go unchecked.
    ASSERT_EQ(next.has_value(), c.next != nullptr);
    if (next) {
      EXPECT_EQ(next->toString().toStdString(), c.next);
    }
  }
}

// Only a background-tab request opens in the root window, and each other destination listed opens
// a popup. Geolocation is granted and kOther is not.
TEST(PagePolicyTest, NewWindowsAndPermissions) {
  using D = QWebEngineNewWindowRequest::DestinationType;
  using W = PagePolicy::NewWindow;
  const std::pair<D, W> cases[] = {
      {QWebEngineNewWindowRequest::InNewBackgroundTab, W::kRootWindow},
      {QWebEngineNewWindowRequest::InNewTab, W::kPopupWindow},
      {QWebEngineNewWindowRequest::InNewWindow, W::kPopupWindow},
      {QWebEngineNewWindowRequest::InNewDialog, W::kPopupWindow},
  };
  for (const auto& [destination, window] : cases)
    EXPECT_EQ(PagePolicy::NewWindowFor(destination), window) << destination;
  EXPECT_TRUE(PagePolicy::Grants(PagePolicy::Feature::kGeolocation));
  EXPECT_FALSE(PagePolicy::Grants(PagePolicy::Feature::kOther));
}

TEST(PagePolicyTest, ConsoleRecordsAppendInOrder) {
  // The folder name carries the run's random seed, so runs with different seeds use separate
  // folders.
  const std::filesystem::path folder =
      std::filesystem::temp_directory_path() /
      ("page_policy_test_" +
       std::to_string(::testing::UnitTest::GetInstance()->random_seed()));
  // Removing the folder first clears a log left by an earlier run with the same seed. Otherwise
  // old records would come before the expected text.
  std::filesystem::remove_all(folder);
  std::filesystem::create_directories(folder);
  const std::string log = (folder / "console.log").string();
  // LogConsoleMessage is const and appends, so the second record follows the first instead of
  // replacing it.
  const PagePolicy policy({"", log});
  policy.LogConsoleMessage("first", 3, "file:///a.html");
  policy.LogConsoleMessage(QString::fromUtf8("zwei \xc3\xa9"), 40, "b.js");
  // Reading in binary keeps each \r\n as written, so the expected text can require CRLF line ends
  // and the UTF-8 bytes unchanged.
  std::ifstream in(log, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  EXPECT_EQ(text.str(),
            "Message: first\r\nSource: file:///a.html\r\nLine: 3\r\n"
            "-----------------------\r\n"
            "Message: zwei \xc3\xa9\r\nSource: b.js\r\nLine: 40\r\n"
            "-----------------------\r\n");
  // A log that cannot be opened drops the message and nothing else.
  const PagePolicy nowhere({"", (folder / "missing" / "console.log").string()});
  nowhere.LogConsoleMessage("lost", 1, "c.js");
  // The missing folder must still be absent afterwards: the logger does not create parent folders.
  EXPECT_FALSE(std::filesystem::exists(folder / "missing"));
  std::filesystem::remove_all(folder);
}

// DownloadTargetFor passes the proposed full path to the callback and splits whatever path the
// callback returns into a directory and a file name.
TEST(PagePolicyTest, DownloadTarget) {
  QString asked;
  const auto chosen = PagePolicy::DownloadTargetFor(
      "/home/u/Documents/report.pdf", [&](const QString& proposed) {
        asked = proposed;
        return QString("/tmp/elsewhere/renamed.pdf");
      });
  EXPECT_EQ(asked, "/home/u/Documents/report.pdf");
  ASSERT_TRUE(chosen.has_value());
  // The directory comes back without a trailing slash.
  EXPECT_EQ(chosen->directory, "/tmp/elsewhere");
  EXPECT_EQ(chosen->fileName, "renamed.pdf");
  // Cancelling the dialog cancels the download.
  EXPECT_FALSE(PagePolicy::DownloadTargetFor("/x/y", [](const QString&) {
                 return QString();
               }).has_value());
}

}  // namespace
