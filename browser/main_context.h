#ifndef BROWSER_MAIN_CONTEXT_H_
#define BROWSER_MAIN_CONTEXT_H_

#include <cstdint>
#include <string>

#include "browser/engine_settings.h"

class WindowManager;

// The process-wide context of the browser process: settings from the command
// line, the start address and a few paths. One instance, registered by
// construction.
class MainContext {
 public:
  MainContext();
  virtual ~MainContext();
  MainContext(const MainContext&) = delete;
  MainContext& operator=(const MainContext&) = delete;

  // The registered context, or null.
  static MainContext* Instance();

  // WorkingFolder() + "console.log".
  virtual std::string ConsoleLogFile() = 0;
  // The Documents folder + "/" + fileName; empty without a Documents folder.
  virtual std::string DownloadFilePath(const std::string& fileName) = 0;
  // The current directory + "/"; empty when it cannot be read.
  virtual std::string WorkingFolder() = 0;
  virtual std::string StartAddress() = 0;
  // ARGB; 0 = none chosen.
  virtual uint32_t BackgroundColor() = 0;
  virtual void FillBrowserSettings(BrowserSettings& settings) = 0;
  virtual void FillOffscreenSettings(OffscreenSettings& options) = 0;
  // Null before the engine is initialised and after it is shut down.
  virtual WindowManager* GetWindowManager() = 0;
};

#endif  // BROWSER_MAIN_CONTEXT_H_
