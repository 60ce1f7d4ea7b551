/*
 * Implements the process-wide context: the base constructor registers each instance in an atomic
 * pointer that Instance reads and the destructor clears. MainContextImpl reads the command line
 * once at construction into the start address, background color, Widevine path and a
 * WindowSettings snapshot for the windows. InitializeCef later creates the named profile and the
 * window manager, and ShutdownCef or the destructor tears them down, the window manager first.
 */
#include "browser/main_context_impl.h"

#include <unistd.h>

#include <QString>
#include <QWebEngineProfile>
#include <algorithm>
#include <array>
#include <atomic>
#include <cctype>
#include <vector>

#include "bridge/custom_parameter.h"
#include "browser/module_wiring.h"
#include "browser/window_manager.h"
#include "platform/data_folder.h"
#include "platform/decimal_number.h"
#include "platform/query_value.h"

namespace {

// Holds the last constructed context; a second one overwrites it, and either destruction clears
// it.
std::atomic<MainContext*> contextInstance{nullptr};

struct NamedColor {
  std::string_view name;
  uint32_t argb;
};

constexpr std::array<NamedColor, 5> kNamedColors{{
    {"black", 0xFF000000},
    {"blue", 0xFF0000FF},
    {"green", 0xFF00FF00},
    {"red", 0xFFFF0000},
    {"white", 0xFFFFFFFF},
}};

// A switch value may start with blanks of any kind, line ends included.
int LeadingDecimalAfterBlanks(const std::string& text) {
  size_t i = 0;
  // Example: " \n 30fps" skips three blanks and hands "30fps" to LeadingDecimal.
  while (i < text.size() && std::isspace(static_cast<unsigned char>(text[i])))
    ++i;
  return platform::LeadingDecimal(std::string_view(text).substr(i));
}

}  // namespace

MainContext::MainContext() {
  // Set in the base, before the derived constructor runs, so Instance can return a context still
  // being built.
  contextInstance.store(this);
}

MainContext::~MainContext() {
  contextInstance.store(nullptr);
}

MainContext* MainContext::Instance() {
  return contextInstance.load();
}

MainContextImpl::MainContextImpl(std::shared_ptr<const CommandLine> commandLine,
                                 bool quitWhenAllWindowsClosed)
    : commandLine_(std::move(commandLine)),
      quitWhenAllWindowsClosed_(quitWhenAllWindowsClosed) {
  startAddress_ = ComposeStartAddress(platform::DataFolderPath(),
                                      platform::ExecutableBaseName());
  const bool views = commandLine_->HasSwitch("use-views");
  if (commandLine_->HasSwitch("background-color"))
    backgroundColor_ =
        ColorFromName(commandLine_->GetSwitchValue("background-color"));
  // Without use-views and without a known color the background is opaque white; an unknown name
  // yields 0 and also becomes white here.
  if (!views && backgroundColor_ == 0)
    backgroundColor_ = 0xFFFFFFFF;
  widevineCdmPath_ = commandLine_->GetSwitchValue("widevine-cdm-path");

  WindowSettings& windows = windowSettings_;
  windows.startAddress = startAddress_;
  windows.consoleLogFile = ConsoleLogFile();
  windows.backgroundColor = backgroundColor_;
  windows.views = views;
  windows.hideFrame = commandLine_->HasSwitch("hide-frame");
  windows.cursorChangeDisabled =
      commandLine_->HasSwitch("mouse-cursor-change-disabled");
  windows.contextPerBrowser =
      commandLine_->HasSwitch("request-context-per-browser");
  windows.sharedCache = commandLine_->HasSwitch("request-context-shared-cache");
  windows.cachePath = commandLine_->GetSwitchValue("cache-path");
  FillBrowserSettings(windows.browser);
  FillOffscreenSettings(windows.offscreen);
}

MainContextImpl::~MainContextImpl() {
  // The manager goes first because its windows use the profile.
  windowManager_.reset();
  globalProfile_.reset();
}

std::string MainContextImpl::ComposeStartAddress(std::string_view dataFolder,
                                                 std::string_view baseName) {
  std::string address(dataFolder);
  address += platform::kStartPageName;
  // For such a base name, "?custom=" plus the encoded name is appended to the start page address.
  if (bridge::TakesCustomParameter(baseName)) {
    address += "?custom=";
    address += platform::EncodeQueryValue(baseName);
  }
  return address;
}

uint32_t MainContextImpl::ColorFromName(std::string_view name) {
  std::string lower(name);
  // Names match case-insensitively: "Blue" and "BLUE" both give 0xFF0000FF.
  std::transform(lower.begin(), lower.end(), lower.begin(), [](char c) {
    return static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  });
  for (const NamedColor& color : kNamedColors) {
    if (color.name == lower)
      return color.argb;
  }
  return 0;
}

std::string MainContextImpl::ConsoleLogFile() {
  return WorkingFolder() + "console.log";
}

std::string MainContextImpl::DownloadFilePath(const std::string& fileName) {
  const auto documents = platform::DocumentsFolder();
  if (!documents)
    return {};
  return *documents + "/" + fileName;
}

std::string MainContextImpl::WorkingFolder() {
  std::vector<char> buffer(4096);
  if (getcwd(buffer.data(), buffer.size()) == nullptr)
    return {};
  std::string folder(buffer.data());
  // getcwd gives no trailing slash except for the root, so "/" stays "/" and "/home" becomes
  // "/home/".
  if (folder.back() != '/')
    folder += '/';
  return folder;
}

std::string MainContextImpl::StartAddress() {
  return startAddress_;
}

uint32_t MainContextImpl::BackgroundColor() {
  return backgroundColor_;
}

void MainContextImpl::FillBrowserSettings(BrowserSettings& settings) {
  if (commandLine_->HasSwitch("off-screen-frame-rate"))
    settings.windowless_frame_rate = LeadingDecimalAfterBlanks(
        commandLine_->GetSwitchValue("off-screen-frame-rate"));
}

void MainContextImpl::FillOffscreenSettings(OffscreenSettings& options) {
  options.transparent = commandLine_->HasSwitch("transparent-painting-enabled");
  options.show_update_rect = commandLine_->HasSwitch("show-update-rect");
  // Zero leaves the struct's opaque-white default in place.
  if (backgroundColor_ != 0)
    options.background_color = backgroundColor_;
}

WindowManager* MainContextImpl::GetWindowManager() {
  return windowManager_.get();
}

bool MainContextImpl::InitializeCef(const std::string& cachePath) {
  // Cache and persistent storage live together, as one cache folder did.
  globalProfile_ =
      std::make_unique<QWebEngineProfile>(QStringLiteral("VARNOZuvizuv"));
  // A non-empty storage name makes the profile disk-based rather than off-the-record, so the paths
  // set below take effect.
  const QString folder = QString::fromStdString(cachePath);
  globalProfile_->setCachePath(folder);
  globalProfile_->setPersistentStoragePath(folder);
  windowManager_ = std::make_unique<WindowManager>(
      quitWhenAllWindowsClosed_, globalProfile_.get(), windowSettings_);
  initialized_ = true;
  // The package updater is created only after the manager and profile exist.
  wiring::CreatePackageUpdater(*commandLine_);
  return true;
}

void MainContextImpl::ShutdownCef() {
  // The updater is deleted at most once, and only if InitializeCef ran; the resets do nothing when
  // repeated.
  if (initialized_ && !shutDown_)
    wiring::DeletePackageUpdater();
  windowManager_.reset();
  globalProfile_.reset();
  shutDown_ = true;
}
