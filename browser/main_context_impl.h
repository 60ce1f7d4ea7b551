#ifndef BROWSER_MAIN_CONTEXT_IMPL_H_
#define BROWSER_MAIN_CONTEXT_IMPL_H_

#include <memory>
#include <string>
#include <string_view>

#include "browser/command_line.h"
#include "browser/main_context.h"

class QWebEngineProfile;

class MainContextImpl : public MainContext {
 public:
  MainContextImpl(std::shared_ptr<const CommandLine> commandLine,
                  bool quitWhenAllWindowsClosed);
  ~MainContextImpl() override;

  // The start page's address for a data folder and executable base name.
  static std::string ComposeStartAddress(std::string_view dataFolder,
                                         std::string_view baseName);
  // The ARGB value of a "background-color" name; 0 for unknown names.
  static uint32_t ColorFromName(std::string_view name);

  std::string ConsoleLogFile() override;
  std::string DownloadFilePath(const std::string& fileName) override;
  std::string WorkingFolder() override;
  std::string StartAddress() override;
  uint32_t BackgroundColor() override;
  void FillBrowserSettings(BrowserSettings& settings) override;
  void FillOffscreenSettings(OffscreenSettings& options) override;
  WindowManager* GetWindowManager() override;

  // The Widevine CDM folder the engine is to load; empty for none.
  const std::string& WidevineCdmPath() const { return widevineCdmPath_; }
  // Everything the windows read from the command line.
  const WindowSettings& windowSettings() const { return windowSettings_; }

  // Starts the engine's global profile with its cache in `cachePath` and
  // creates the window manager. The application object must exist.
  bool InitializeCef(const std::string& cachePath);
  // Removes what InitializeCef made, windows before the profile they use.
  void ShutdownCef();

 private:
  std::shared_ptr<const CommandLine> commandLine_;
  const bool quitWhenAllWindowsClosed_;
  bool initialized_ = false;
  bool shutDown_ = false;
  std::string startAddress_;
  uint32_t backgroundColor_ = 0;
  std::string widevineCdmPath_;
  WindowSettings windowSettings_;
  std::unique_ptr<QWebEngineProfile> globalProfile_;
  std::unique_ptr<WindowManager> windowManager_;
};

#endif  // BROWSER_MAIN_CONTEXT_IMPL_H_
