/*
 * Runs before anything else. It sets the UI language from the ui-language setting, falling back to
 * the environment, then answers --help or --version with exit code 0. It prints warnings that let
 * the start go on, and returns 1 when no display is found; nullopt lets the program continue.
 */
#include "browser/startup_checks.h"

#include <cstdio>
#include <cstdlib>
#include <string>

#include "browser/command_line.h"
#include "browser/program_switches.h"
#include "platform/data_folder.h"
#include "platform/product_version.h"
#include "platform/ui_language.h"

namespace {

// Writes the bytes as they are and flushes at once, so each message appears even if the process
// ends right after.
void Print(std::FILE* stream, const std::string& text) {
  std::fwrite(text.data(), 1, text.size(), stream);
  std::fflush(stream);
}

platform::UiLanguage ChooseUiLanguage(const CommandLine& commandLine,
                                      const std::string& name) {
  const platform::UiLanguage fromEnvironment =
      platform::LanguageFromEnvironment(
          platform::LanguageEnvironmentOfProcess());
  const std::string chosen =
      commandLine.GetSetting("ui-language", "VARNO_UI_LANGUAGE");
  // An empty setting means none was given, so the environment decides.
  if (chosen.empty())
    return fromEnvironment;
  if (const auto language = platform::ParseUiLanguage(chosen))
    return *language;
  // An unknown value is not fatal: it warns and falls back like an empty one.
  Print(stderr, name + ": warning: --ui-language=" + chosen +
                    " is neither \"en\" nor \"it\"; the language comes "
                    "from the environment\n");
  return fromEnvironment;
}

}  // namespace

std::optional<int> RunStartupChecks(const CommandLine& commandLine) {
  // The prefix of every message and the folder name shown in help.
  const std::string name = platform::ExecutableBaseName();
  const platform::UiLanguage language = ChooseUiLanguage(commandLine, name);
  // Set before any text is chosen.
  platform::SetUiLanguage(language);
  if (commandLine.HasSwitch("help") || commandLine.HasSwitch("h")) {
    // Only named here: asking for help creates no folder.
    const auto roaming = platform::RoamingFolderFrom(
        std::getenv("XDG_DATA_HOME"), std::getenv("HOME"));
    // With no roaming folder from these variables, help gets an empty folder name.
    Print(stdout, HelpText(name,
                           roaming ? platform::ComposeDataFolder(*roaming, name)
                                   : std::string(),
                           language));
    return 0;
  }
  if (commandLine.HasSwitch("version")) {
    Print(stdout,
          VersionText(platform::ProductVersion().value_or("(unknown)")));
    return 0;
  }
  // Warnings only; the start goes on.
  for (const std::string& warning :
       MisspeltSwitchWarnings(commandLine, language))
    Print(stderr, name + ": " + warning + "\n");
  // A bad port is reported, not refused.
  if (commandLine.HasSwitch("remote-debugging-port") &&
      !RemoteDebuggingPort(
          commandLine.GetSwitchValue("remote-debugging-port"))) {
    Print(stderr, name + ": " + BadDebuggingPortText(language) + "\n");
  }
  // The only check here that ends a run other than help or version.
  if (!HasDisplay()) {
    Print(stderr, name + ": " + NoDisplayText(language) + "\n");
    return 1;
  }
  return std::nullopt;
}
