#include "browser/startup_checks.h"

#include <cstdio>
#include <cstdlib>
#include <string>

#include "browser/command_line.h"
#include "browser/program_switches.h"
#include "platform/data_folder.h"
#include "platform/product_version.h"

namespace {

void Print(std::FILE* stream, const std::string& text) {
  std::fwrite(text.data(), 1, text.size(), stream);
  std::fflush(stream);
}

}  // namespace

std::optional<int> RunStartupChecks(const CommandLine& commandLine) {
  const std::string name = platform::ExecutableBaseName();
  if (commandLine.HasSwitch("help") || commandLine.HasSwitch("h")) {
    // Only named here: asking for help creates no folder.
    const auto roaming = platform::RoamingFolderFrom(
        std::getenv("XDG_DATA_HOME"), std::getenv("HOME"));
    Print(stdout,
          HelpText(name, roaming ? platform::ComposeDataFolder(*roaming, name)
                                 : std::string()));
    return 0;
  }
  if (commandLine.HasSwitch("version")) {
    Print(stdout,
          VersionText(platform::ProductVersion().value_or("(unknown)")));
    return 0;
  }
  for (const std::string& warning : MisspeltSwitchWarnings(commandLine))
    Print(stderr, name + ": " + warning + "\n");
  if (commandLine.HasSwitch("remote-debugging-port") &&
      !RemoteDebuggingPort(
          commandLine.GetSwitchValue("remote-debugging-port"))) {
    Print(stderr, name +
                      ": warning: --remote-debugging-port wants a port "
                      "number from 1 to 65535\n");
  }
  if (!HasDisplay()) {
    Print(stderr, name +
                      ": no display to open a window on: neither DISPLAY nor "
                      "WAYLAND_DISPLAY is set (start it in a desktop session, "
                      "or choose a platform with QT_QPA_PLATFORM)\n");
    return 1;
  }
  return std::nullopt;
}
