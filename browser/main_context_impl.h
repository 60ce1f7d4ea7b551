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
  bool ViewsEnabled() override;
  bool OffscreenEnabled() override;
  void FillGlobalSettings(GlobalSettings& settings) override;
  void FillBrowserSettings(BrowserSettings& settings) override;
  void FillOffscreenSettings(OffscreenSettings& options) override;
  WindowManager* GetWindowManager() override;

  // The Widevine CDM folder the engine is to load; empty for none.
  const std::string& WidevineCdmPath() const { return widevineCdmPath_; }

  // Starts the engine's global profile on `settings` and creates the window
  // manager. The application object must exist.
  bool InitializeCef(const GlobalSettings& settings);
  // Removes what InitializeCef made, windows before the profile they use.
  void ShutdownCef();

 private:
  std::shared_ptr<const CommandLine> commandLine_;
  const bool quitWhenAllWindowsClosed_;
  bool initialized_ = false;
  bool shutDown_ = false;
  std::string startAddress_;
  uint32_t backgroundColor_ = 0;
  const bool offscreen_ = false;
  bool views_ = false;
  std::string widevineCdmPath_;
  std::unique_ptr<QWebEngineProfile> globalProfile_;
  std::unique_ptr<WindowManager> windowManager_;
};

#endif  // BROWSER_MAIN_CONTEXT_IMPL_H_
