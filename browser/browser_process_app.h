#ifndef BROWSER_BROWSER_PROCESS_APP_H_
#define BROWSER_BROWSER_PROCESS_APP_H_

#include <string>

class CommandLine;

// The browser process's hooks into the engine's start-up.
class BrowserProcessApp {
 public:
  // Registers the "client" scheme. Must run before the application object
  // exists.
  static void RegisterCustomSchemes();

  // Adds the switches the browser process always runs with. Only the browser
  // process itself (empty `processType`) is changed.
  static void OnBeforeCommandLineProcessing(const std::string& processType,
                                            CommandLine& commandLine);
};

#endif  // BROWSER_BROWSER_PROCESS_APP_H_
