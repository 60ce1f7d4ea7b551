#ifndef BROWSER_STARTUP_CHECKS_H_
#define BROWSER_STARTUP_CHECKS_H_

#include <optional>

class CommandLine;

// What happens before any window: --help and --version, warnings about
// misspelt switches, and the refusal to start without a display. Returns the
// exit code when the process ends here.
std::optional<int> RunStartupChecks(const CommandLine& commandLine);

#endif  // BROWSER_STARTUP_CHECKS_H_
