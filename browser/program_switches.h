#ifndef BROWSER_PROGRAM_SWITCHES_H_
#define BROWSER_PROGRAM_SWITCHES_H_

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "browser/command_line.h"
#include "platform/ui_language.h"

// One switch the program itself reads; --help, the misspelling warning and
// the manual page all come from this table.
struct ProgramSwitch {
  std::string_view name;
  std::string_view value;  // the value's placeholder; empty for none
  std::string_view help;
  std::string_view variable;  // environment variable of the same meaning
  std::string_view helpIt;    // `help` in Italian
};

std::span<const ProgramSwitch> ProgramSwitches();

// Levenshtein distance, for telling a misspelt switch from a foreign one.
size_t EditDistance(std::string_view a, std::string_view b);

// One line per switch of `commandLine` that is not ours but lies one or two
// edits from one of ours.
std::vector<std::string> MisspeltSwitchWarnings(
    const CommandLine& commandLine,
    platform::UiLanguage language = platform::UiLanguage::kEnglish);

// The --help text. `dataFolder` is empty when none can be had.
std::string HelpText(
    std::string_view programName,
    std::string_view dataFolder,
    platform::UiLanguage language = platform::UiLanguage::kEnglish);

// Why the program cannot start without a display.
std::string NoDisplayText(platform::UiLanguage language);
// --remote-debugging-port was given something that is no port.
std::string BadDebuggingPortText(platform::UiLanguage language);

// "NAME VERSION".
std::string VersionText(std::string_view version);

// Whether Qt has a display to open windows on: DISPLAY, WAYLAND_DISPLAY or a
// chosen QT_QPA_PLATFORM, each set and not empty.
bool HasDisplay(const char* display,
                const char* waylandDisplay,
                const char* qpaPlatform);
// The same for this process's environment.
bool HasDisplay();

// The port --remote-debugging-port asks for, or nothing when the value is
// not a port number (the engine takes no 0 for "any").
std::optional<int> RemoteDebuggingPort(std::string_view value);

#endif  // BROWSER_PROGRAM_SWITCHES_H_
