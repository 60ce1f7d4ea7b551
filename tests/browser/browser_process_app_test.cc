/*
 * Tests which switches OnBeforeCommandLineProcessing appends for the browser process. Additions
 * builds a command line from the given switches, runs the hook, and returns only the switches that
 * follow the given ones.
 */
#include "browser/browser_process_app.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "browser/command_line.h"

namespace {

using Args = std::vector<std::string>;

// The switches appended to `given` for the browser process.
Args Additions(const Args& given, const std::string& processType = {}) {
  Args argv{"app"};
  argv.insert(argv.end(), given.begin(), given.end());
  CommandLine line(argv);
  BrowserProcessApp::OnBeforeCommandLineProcessing(processType, line);
  Args all = line.SwitchArguments();
  // The given switches come first in SwitchArguments and "app" is not a switch. That makes
  // given.size() the point where the added switches begin.
  return Args(all.begin() + given.size(), all.end());
}

TEST(BrowserProcessAppTest, SwitchAdditions) {
  struct Case {
    Args given;
    Args added;
  };
  const Case cases[] = {
      {{}, {"--disable-gpu", "--disable-web-security", "--site-per-process"}},
      {{"--enable-gpu"},
       {"--disable-gpu", "--disable-web-security", "--site-per-process"}},
      {{"--off-screen-rendering-enabled"},
       {"--disable-gpu", "--disable-surfaces", "--disable-gpu",
        "--disable-gpu-compositing", "--disable-web-security",
        "--site-per-process"}},
      {{"--off-screen-rendering-enabled", "--disable-pdf-extension"},
       {"--disable-gpu", "--disable-gpu", "--disable-gpu-compositing",
        "--disable-web-security", "--site-per-process"}},
      {{"--off-screen-rendering-enabled", "--disable-extensions",
        "--enable-gpu"},
       {"--disable-gpu", "--disable-web-security", "--site-per-process"}},
      {{"--use-views"},
       {"--disable-gpu", "--top-chrome-md=non-material",
        "--disable-web-security", "--site-per-process"}},
      {{"--use-views", "--top-chrome-md=material"},
       {"--disable-gpu", "--disable-web-security", "--site-per-process"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.given));
    EXPECT_EQ(Additions(c.given), c.added);
  }
}

TEST(BrowserProcessAppTest, OtherProcessTypesAreLeftAlone) {
  // For a renderer process nothing is appended.
  EXPECT_EQ(Additions({"--use-views"}, "renderer"), Args{});
}

}  // namespace
