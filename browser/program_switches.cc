#include "browser/program_switches.h"

#include <algorithm>
#include <array>
#include <cstdlib>

#include "platform/decimal_number.h"
#include "platform/product_version.h"

namespace {

constexpr std::array kSwitches = std::to_array<ProgramSwitch>({
    {"background-color", "NAME",
     "black, blue, green, red or white behind pages (white by default)", ""},
    {"use-views", "",
     "the alternative window kind; no default background colour", ""},
    {"off-screen-frame-rate", "N", "frame rate of off-screen pages", ""},
    {"transparent-painting-enabled", "", "off-screen painting: transparent",
     ""},
    {"show-update-rect", "", "off-screen painting: mark updated areas", ""},
    {"cache-path", "PATH", "accepted; the cache stays in the data folder", ""},
    {"multi-threaded-message-loop", "", "accepted; changes nothing here", ""},
    {"external-message-pump", "", "accepted; changes nothing here", ""},
    {"widevine-cdm-path", "PATH", "loads the Widevine CDM from PATH", ""},
    {"off-screen-rendering-enabled", "",
     "steers the engine switches the program adds", ""},
    {"enable-gpu", "", "with off-screen rendering: keep the GPU", ""},
    {"disable-extensions", "",
     "with off-screen rendering: keep the engine's surfaces", ""},
    {"disable-pdf-extension", "",
     "with off-screen rendering: keep the engine's surfaces", ""},
    {"request-context-per-browser", "",
     "a profile of its own for every window (cache below cache-path)", ""},
    {"request-context-shared-cache", "",
     "per-window profiles share the cache-path cache", ""},
    {"mouse-cursor-change-disabled", "", "keep the arrow cursor", ""},
    {"hide-frame", "", "no frame on the use-views windows", ""},
    {"discovery-targets", "HOST:PORT,...",
     "also look for devices at these addresses", "VARNO_DISCOVERY_TARGETS"},
    {"discovery-broadcast", "off",
     "look for devices only on 127.0.0.1 and the discovery targets",
     "VARNO_DISCOVERY_BROADCAST"},
    {"device-keys", "FILE",
     "the devices' preshared keys (else device_keys in the data folder's "
     "nabto)",
     "VARNO_DEVICE_KEYS"},
    {"update-server-url", "URL", "the update server's base address",
     "VARNO_UPDATE_SERVER_URL"},
    {"update-ca-file", "FILE",
     "also trust this CA certificate for the update server",
     "VARNO_UPDATE_CA_FILE"},
    {"update-public-key", "FILE",
     "use server lists only when signed by this Ed25519 key (PEM)",
     "VARNO_UPDATE_PUBLIC_KEY"},
    {"color-scheme", "dark|light",
     "the pages' light or dark look (else the desktop's preference)",
     "VARNO_COLOR_SCHEME"},
    {"remote-debugging-port", "N",
     "pages inspectable from a Chromium browser at 127.0.0.1:N", ""},
    {"devtools", "", "F12 opens the developer tools of a window's page", ""},
    {"help", "", "print this text and exit", ""},
    {"version", "", "print the version and exit", ""},
});

// The environment the program reads besides the switches' own variables.
struct Variable {
  std::string_view name;
  std::string_view help;
};
constexpr std::array<Variable, 5> kOtherVariables{{
    {"XDG_DATA_HOME", "where data folders are made (else HOME/.local/share)"},
    {"HOME", "the user's home folder"},
    {"DISPLAY", "the X display to open windows on"},
    {"WAYLAND_DISPLAY", "the Wayland display to open windows on"},
    {"QT_QPA_PLATFORM", "the Qt platform plugin (xcb, wayland, offscreen)"},
}};

std::string Flag(const ProgramSwitch& programSwitch) {
  std::string flag = "--";
  flag += programSwitch.name;
  if (!programSwitch.value.empty()) {
    flag += '=';
    flag += programSwitch.value;
  }
  return flag;
}

// "VARIABLE=VALUE" for a switch that an environment variable can stand for.
std::string Setting(const ProgramSwitch& programSwitch) {
  std::string setting(programSwitch.variable);
  setting += '=';
  setting += programSwitch.value;
  return setting;
}

void AppendColumns(std::string& text,
                   std::string_view left,
                   size_t width,
                   std::string_view right) {
  text += "  ";
  text += left;
  text.append(width + 2 - std::min(width, left.size()), ' ');
  text += right;
  text += '\n';
}

}  // namespace

std::span<const ProgramSwitch> ProgramSwitches() {
  return kSwitches;
}

size_t EditDistance(std::string_view a, std::string_view b) {
  std::vector<size_t> row(b.size() + 1);
  for (size_t j = 0; j <= b.size(); ++j)
    row[j] = j;
  for (size_t i = 1; i <= a.size(); ++i) {
    size_t diagonal = row[0];
    row[0] = i;
    for (size_t j = 1; j <= b.size(); ++j) {
      const size_t above = row[j];
      row[j] = std::min({row[j] + 1, row[j - 1] + 1,
                         diagonal + (a[i - 1] == b[j - 1] ? 0 : 1)});
      diagonal = above;
    }
  }
  return row[b.size()];
}

std::vector<std::string> MisspeltSwitchWarnings(
    const CommandLine& commandLine) {
  std::vector<std::string> warnings;
  for (const std::string& argument : commandLine.SwitchArguments()) {
    const std::string name = argument.substr(2, argument.find('=') - 2);
    if (name == "h")
      continue;
    const ProgramSwitch* closest = nullptr;
    size_t best = 3;
    for (const ProgramSwitch& programSwitch : kSwitches) {
      const size_t distance = EditDistance(name, programSwitch.name);
      if (distance < best) {
        best = distance;
        closest = &programSwitch;
      }
    }
    // Distance 0 is ours; anything further is the engine's business.
    if (closest && best > 0) {
      warnings.push_back("warning: unknown switch --" + name +
                         " (handed to the browser engine); did you mean --" +
                         std::string(closest->name) + "?");
    }
  }
  return warnings;
}

std::string HelpText(std::string_view programName,
                     std::string_view dataFolder) {
  std::string text = "Usage: ";
  text += programName;
  text +=
      " [--switch[=value] ...]\n"
      "\n"
      "Shows the device user interface kept in the data folder.\n"
      "\n"
      "Switches:\n";
  size_t width = 0;
  for (const ProgramSwitch& programSwitch : kSwitches)
    width = std::max(width, Flag(programSwitch).size());
  for (const ProgramSwitch& programSwitch : kSwitches) {
    std::string help(programSwitch.help);
    if (!programSwitch.variable.empty())
      help += " (or " + Setting(programSwitch) + ")";
    AppendColumns(text, Flag(programSwitch), width, help);
  }
  text += "\nOther switches are handed to the browser engine unchanged.\n\n";
  text += "Data folder: ";
  text += dataFolder.empty() ? "none (neither XDG_DATA_HOME nor HOME is an "
                               "absolute path)"
                             : dataFolder;
  text += "\n\nEnvironment (a switch wins over its variable):\n";
  width = 0;
  for (const ProgramSwitch& programSwitch : kSwitches) {
    if (!programSwitch.variable.empty())
      width = std::max(width, Setting(programSwitch).size());
  }
  for (const Variable& variable : kOtherVariables)
    width = std::max(width, variable.name.size());
  for (const ProgramSwitch& programSwitch : kSwitches) {
    if (!programSwitch.variable.empty())
      AppendColumns(text, Setting(programSwitch), width,
                    "as " + Flag(programSwitch));
  }
  for (const Variable& variable : kOtherVariables)
    AppendColumns(text, variable.name, width, variable.help);
  return text;
}

std::string VersionText(std::string_view version) {
  return std::string(platform::kProductName) + " " + std::string(version) +
         "\n";
}

bool HasDisplay(const char* display,
                const char* waylandDisplay,
                const char* qpaPlatform) {
  for (const char* value : {display, waylandDisplay, qpaPlatform}) {
    if (value && value[0])
      return true;
  }
  return false;
}

bool HasDisplay() {
  return HasDisplay(std::getenv("DISPLAY"), std::getenv("WAYLAND_DISPLAY"),
                    std::getenv("QT_QPA_PLATFORM"));
}

std::optional<int> RemoteDebuggingPort(std::string_view value) {
  const auto port = platform::ParseDecimal(value, 1, 65535);
  if (!port)
    return std::nullopt;
  return static_cast<int>(*port);
}
