#ifndef BROWSER_ENGINE_SETTINGS_H_
#define BROWSER_ENGINE_SETTINGS_H_

#include <cstdint>
#include <string>

// Process-wide engine settings, filled by start-up and the main context.
struct GlobalSettings {
  bool no_sandbox = false;
  // Accepted for compatibility; the engine drives its own threads here.
  bool multi_threaded_message_loop = false;
  bool external_message_pump = false;
  std::string cache_path;
  bool windowless_rendering_enabled = false;
  uint32_t background_color = 0;  // ARGB, 0 = none
};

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

#endif  // BROWSER_ENGINE_SETTINGS_H_
