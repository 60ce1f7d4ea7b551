#ifndef BROWSER_ENGINE_SETTINGS_H_
#define BROWSER_ENGINE_SETTINGS_H_

#include <cstdint>
#include <string>

// Settings of one browser.
struct BrowserSettings {
  int windowless_frame_rate = 0;  // 0 = the engine's default
};

// Options of the off-screen renderer.
struct OffscreenSettings {
  bool transparent = false;
  bool show_update_rect = false;
  uint32_t background_color = 0xFFFFFFFF;
};

// What the windows and their pages take from the command line, read once at
// start-up by the main context.
struct WindowSettings {
  std::string startAddress;
  std::string consoleLogFile;
  uint32_t backgroundColor = 0;       // ARGB, 0 = none
  bool views = false;                 // "use-views"
  bool hideFrame = false;             // "hide-frame"
  bool cursorChangeDisabled = false;  // "mouse-cursor-change-disabled"
  bool contextPerBrowser = false;     // "request-context-per-browser"
  bool sharedCache = false;           // "request-context-shared-cache"
  std::string cachePath;              // "cache-path"
  BrowserSettings browser;
  OffscreenSettings offscreen;
};

#endif  // BROWSER_ENGINE_SETTINGS_H_
