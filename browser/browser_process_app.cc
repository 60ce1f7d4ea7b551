#include "browser/browser_process_app.h"

#include <QWebEngineUrlScheme>

#include "browser/command_line.h"

void BrowserProcessApp::RegisterCustomSchemes() {
  QWebEngineUrlScheme scheme("client");
  // Standard (host-based) syntax; without a default port the engine takes
  // none.
  scheme.setSyntax(QWebEngineUrlScheme::Syntax::Host);
  scheme.setFlags(QWebEngineUrlScheme::CorsEnabled);
  QWebEngineUrlScheme::registerScheme(scheme);
}

void BrowserProcessApp::OnBeforeCommandLineProcessing(
    const std::string& processType,
    CommandLine& commandLine) {
  if (!processType.empty())
    return;
  commandLine.AppendSwitch("disable-gpu");
  if (commandLine.HasSwitch("off-screen-rendering-enabled")) {
    if (!commandLine.HasSwitch("disable-extensions") &&
        !commandLine.HasSwitch("disable-pdf-extension")) {
      commandLine.AppendSwitch("disable-surfaces");
    }
    if (!commandLine.HasSwitch("enable-gpu")) {
      commandLine.AppendSwitch("disable-gpu");
      commandLine.AppendSwitch("disable-gpu-compositing");
    }
  }
  if (commandLine.HasSwitch("use-views") &&
      !commandLine.HasSwitch("top-chrome-md")) {
    commandLine.AppendSwitchWithValue("top-chrome-md", "non-material");
  }
  commandLine.AppendSwitch("disable-web-security");
  // Without web security a page from elsewhere in a frame or a popup of a
  // local page could script that page and so use its bridge; in a process
  // of its own it cannot reach it at all.
  commandLine.AppendSwitch("site-per-process");
}
