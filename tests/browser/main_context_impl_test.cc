/*
 * Tests MainContextImpl, which turns a command line into a start address, background colour,
 * window settings, browser and off-screen settings, and working paths. ContextFor prepends a
 * program name and builds a context from the given switches, always passing true as the second
 * argument. The tests also check that a context is MainContext::Instance only while it exists, and
 * that windowSettings agrees with the separate getters and Fill calls.
 */
#include "browser/main_context_impl.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "platform/data_folder.h"

namespace {

std::unique_ptr<MainContextImpl> ContextFor(std::vector<std::string> args) {
  // The program name goes first, since the first argv entry is not read as a switch or argument.
  args.insert(args.begin(), "app");
  return std::make_unique<MainContextImpl>(
      std::make_shared<const CommandLine>(args), true);
}

TEST(MainContextImplTest, StartAddressByBaseName) {
  struct Case {
    const char* baseName;
    const char* query;
  };
  const Case cases[] = {
      {"Foo", "?custom=Foo"},
      {"VARNOZuvizuv", ""},
      {"VARNOZuvizuvBeta", ""},
      {"VARNOCtest", ""},
      {"VARNOC", ""},
      {"MAVelX", ""},
      {"varnoconnect", "?custom=varnoconnect"},
      {"mavel", "?custom=mavel"},
      {"A.B", "?custom=A.B"},
      // A name is a query value: it can neither end the query nor escape.
      {"a#b&c=d e%2e", "?custom=a%23b%26c%3Dd%20e%252e"},
  };
  // The name is percent-encoded as a query value. '#' becomes %23, '&' becomes %26, '=' becomes
  // %3D and a space becomes %20. '%' becomes %25, so the literal "%2e" turns into %252e.
  for (const Case& c : cases) {
    // The folder already ends in '/', so index_main.html is joined without adding another slash.
    EXPECT_EQ(MainContextImpl::ComposeStartAddress("/home/u/.local/share/X/",
                                                   c.baseName),
              std::string("/home/u/.local/share/X/index_main.html") + c.query)
        << c.baseName;
  }
}

TEST(MainContextImplTest, StartAddressIsInTheDataFolder) {
  // The start address follows the data folder, and the custom value is the folder's last name,
  // browser_tests.
  platform::SetDataFolderForTesting("/data/browser_tests/");
  EXPECT_EQ(ContextFor({})->StartAddress(),
            "/data/browser_tests/index_main.html?custom=browser_tests");
}

TEST(MainContextImplTest, BackgroundColor) {
  struct Case {
    std::vector<std::string> args;
    uint32_t color;
  };
  // Colour names match regardless of case. An unknown name gives white (0xFFFFFFFF) without
  // --use-views and 0 with it, while a known colour wins in both cases.
  const Case cases[] = {
      {{}, 0xFFFFFFFF},
      {{"--background-color=Red"}, 0xFFFF0000},
      {{"--background-color=RED"}, 0xFFFF0000},
      {{"--background-color=black"}, 0xFF000000},
      {{"--background-color=purple"}, 0xFFFFFFFF},
      {{"--background-color=purple", "--use-views"}, 0},
      {{"--use-views"}, 0},
      {{"--background-color=Blue", "--use-views"}, 0xFF0000FF},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.args));
    auto context = ContextFor(c.args);
    EXPECT_EQ(context->BackgroundColor(), c.color);
    EXPECT_EQ(context->windowSettings().backgroundColor, c.color);
    OffscreenSettings offscreen;
    context->FillOffscreenSettings(offscreen);
    // Off-screen settings turn a colour of 0 into opaque white 0xFFFFFFFF.
    EXPECT_EQ(offscreen.background_color, c.color ? c.color : 0xFFFFFFFF);
  }
}

TEST(MainContextImplTest, WindowSettingsFromSwitches) {
  struct Case {
    std::vector<std::string> args;
    bool views;
    bool hideFrame;
    bool cursorChangeDisabled;
    bool contextPerBrowser;
    bool sharedCache;
    const char* cachePath;
  };
  // In the last case, a misspelt switch is ignored, and a switch given with no value leaves the
  // cache path empty.
  const Case cases[] = {
      {{}, false, false, false, false, false, ""},
      {{"--use-views", "--hide-frame"}, true, true, false, false, false, ""},
      {{"--mouse-cursor-change-disabled"}, false, false, true, false, false,
       ""},
      {{"--request-context-per-browser", "--request-context-shared-cache",
        "--cache-path=/elsewhere"},
       false, false, false, true, true, "/elsewhere"},
      // Read once, as given: a near miss is not the switch.
      {{"--hide-frames", "--cache-path"}, false, false, false, false, false,
       ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.args));
    auto context = ContextFor(c.args);
    const WindowSettings& settings = context->windowSettings();
    EXPECT_EQ(settings.views, c.views);
    EXPECT_EQ(settings.hideFrame, c.hideFrame);
    EXPECT_EQ(settings.cursorChangeDisabled, c.cursorChangeDisabled);
    EXPECT_EQ(settings.contextPerBrowser, c.contextPerBrowser);
    EXPECT_EQ(settings.sharedCache, c.sharedCache);
    EXPECT_EQ(settings.cachePath, c.cachePath);
    EXPECT_EQ(settings.startAddress, context->StartAddress());
    EXPECT_EQ(settings.consoleLogFile, context->ConsoleLogFile());
  }
}

TEST(MainContextImplTest, OffscreenFrameRateAndOptions) {
  struct Case {
    std::vector<std::string> args;
    int frameRate;
  };
  // Leading spaces are skipped and trailing text is ignored. Text with no number gives 0, and
  // negatives pass through. A value beyond int range is clamped to 2147483647.
  const Case cases[] = {
      {{}, 0},
      {{"--off-screen-frame-rate=30"}, 30},
      {{"--off-screen-frame-rate=abc"}, 0},
      {{"--off-screen-frame-rate= 12fps"}, 12},
      {{"--off-screen-frame-rate=-5"}, -5},
      {{"--off-screen-frame-rate=99999999999"}, 2147483647},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.args));
    auto context = ContextFor(c.args);
    BrowserSettings settings;
    context->FillBrowserSettings(settings);
    EXPECT_EQ(settings.windowless_frame_rate, c.frameRate);
    EXPECT_EQ(context->windowSettings().browser.windowless_frame_rate,
              c.frameRate);
  }
  auto context =
      ContextFor({"--transparent-painting-enabled", "--show-update-rect"});
  OffscreenSettings options;
  context->FillOffscreenSettings(options);
  EXPECT_TRUE(options.transparent);
  EXPECT_TRUE(options.show_update_rect);
  EXPECT_TRUE(context->windowSettings().offscreen.transparent);
  EXPECT_TRUE(context->windowSettings().offscreen.show_update_rect);
}

TEST(MainContextImplTest, InstanceAndPaths) {
  // No context exists before or after the inner block, so Instance is null outside it.
  EXPECT_EQ(MainContext::Instance(), nullptr);
  {
    auto context = ContextFor({});
    EXPECT_EQ(MainContext::Instance(), context.get());
    EXPECT_EQ(context->GetWindowManager(), nullptr);
    const std::string folder = context->WorkingFolder();
    ASSERT_FALSE(folder.empty());
    EXPECT_EQ(folder.back(), '/');
    // The working folder ends in '/', so the log file name is appended directly.
    EXPECT_EQ(context->ConsoleLogFile(), folder + "console.log");
  }
  EXPECT_EQ(MainContext::Instance(), nullptr);
}

}  // namespace
