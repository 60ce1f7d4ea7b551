#include "browser/run_application.h"

#include <unistd.h>

#include <QtWebEngineQuick/qtwebenginequickglobal.h>
#include <QApplication>
#include <QLocale>
#include <QLoggingCategory>
#include <QQuickWindow>
#include <memory>
#include <string>
#include <vector>

#include "browser/browser_process_app.h"
#include "browser/color_scheme.h"
#include "browser/command_line.h"
#include "browser/dev_tools_window.h"
#include "browser/main_context_impl.h"
#include "browser/main_message_loop_qt.h"
#include "browser/module_wiring.h"
#include "browser/qt_notifier.h"
#include "browser/query_router.h"
#include "browser/root_window_qt.h"
#include "browser/start_page.h"
#include "browser/startup_checks.h"
#include "browser/window_manager.h"
#include "platform/data_folder.h"
#include "platform/message_log.h"
#include "platform/notifier.h"
#include "platform/product_version.h"
#include "platform/ui_language.h"
#include "resources/program_icon.h"

namespace {

// The start page's About shows this many of the log's last lines.
constexpr size_t kLogLinesShown = 20;

// The application's own arguments, then the engine's switches after the
// marker the engine looks for.
std::vector<std::string> ApplicationArguments(int argc,
                                              char* argv[],
                                              const CommandLine& engineLine) {
  std::vector<std::string> arguments(argv, argv + argc);
  arguments.push_back("--webEngineArgs");
  for (std::string& engineSwitch : engineLine.SwitchArguments())
    arguments.push_back(std::move(engineSwitch));
  return arguments;
}

}  // namespace

int RunApplication(int argc, char* argv[]) {
  // The engine prints its settings at every start as information. Rules of
  // the user's own (QT_LOGGING_RULES, a configuration file) come later and
  // win.
  QLoggingCategory::setFilterRules("qt.webenginecontext.info=false");
  if (const auto exitCode = RunStartupChecks(CommandLine(argc, argv)))
    return *exitCode;
  QtNotifier notifier;
  if (!platform::InitDataFolder()) {
    platform::ShowMessageBox("Problemi di accesso alla cartella APPDATA",
                             "Errore");
    return 1;
  }
  // Without a log the program runs as before, on standard error alone.
  const auto logFolder = platform::MessageLogFolder();
  if (!logFolder || !platform::OpenMessageLog(*logFolder)) {
    platform::LogMessage(
        "The message log cannot be opened in %s; messages go to standard "
        "error only.",
        logFolder ? logFolder->c_str()
                  : "a state folder (no usable XDG_STATE_HOME or HOME)");
  }

  auto commandLine = std::make_shared<const CommandLine>(argc, argv);
  BrowserProcessApp::RegisterCustomSchemes();

  auto context = std::make_unique<MainContextImpl>(commandLine, true);
  wiring::StartRemoteAccess(*commandLine);
  auto loop = std::make_unique<MainMessageLoopQt>();

  CommandLine engineLine = *commandLine;
  BrowserProcessApp::OnBeforeCommandLineProcessing({}, engineLine);
  if (!context->WidevineCdmPath().empty())
    engineLine.AppendSwitchWithValue("widevine-path",
                                     context->WidevineCdmPath());
  if (const auto scheme = ColorSchemeSwitch(ChooseColorScheme(*commandLine)))
    engineLine.AppendSwitch(*scheme);
  // The engine's sandbox refuses to start as root.
  if (geteuid() == 0)
    engineLine.AppendSwitch("no-sandbox");
  std::vector<std::string> arguments =
      ApplicationArguments(argc, argv, engineLine);
  std::vector<char*> argumentPointers;
  for (std::string& argument : arguments)
    argumentPointers.push_back(argument.data());
  argumentPointers.push_back(nullptr);
  int applicationArgc = static_cast<int>(arguments.size());

  // The engine takes the pages' languages (navigator.languages and
  // Accept-Language) from the program's locale when it starts.
  QLocale::setDefault(QLocale(QString::fromLatin1(
      platform::LanguageCode(platform::CurrentUiLanguage()))));
  QCoreApplication::setAttribute(Qt::AA_ShareOpenGLContexts);
  // Off-screen pages are Quick scenes rendered into memory; the choice of
  // renderer has to come before the first scene.
  QQuickWindow::setGraphicsApi(QSGRendererInterface::Software);
  QtWebEngineQuick::initialize();
  QApplication application(applicationArgc, argumentPointers.data());
  QApplication::setApplicationName(QString::fromLatin1(platform::kProductName));
  QApplication::setQuitOnLastWindowClosed(false);
  QApplication::setWindowIcon(ProgramIcon());
  QGuiApplication::setDesktopFileName(QString::fromLatin1(kDesktopId));
  if (commandLine->HasSwitch("devtools"))
    new DevToolsWindow(&application);

  bridge::BridgeOperations operations;
  wiring::AddRemoteAccessOperations(operations);
  wiring::AddPackageOperations(operations);
  operations.messageLog = [] {
    return platform::MessageLogJson(kLogLinesShown);
  };
  QueryRouter::SetOperations(std::move(operations));

  int exitCode = 1;
  std::shared_ptr<RootWindowQt> firstWindow;
  // The per-user cache wins over any "cache-path".
  if (context->InitializeCef(platform::DataFolderPath() + "cache")) {
    firstWindow = context->GetWindowManager()->OpenRootWindow(
        false, WindowBounds{}, PrepareStartPage());
    notifier.SetLoopRunning(true);
    exitCode = loop->Run();
    notifier.SetLoopRunning(false);
    // Nothing after this may wait on a server that trickles or stalls.
    wiring::CancelPackageTransfers();
  } else {
    platform::LogMessage("The browser engine could not be started.");
  }

  wiring::StopRemoteAccess();
  context->ShutdownCef();
  loop.reset();
  context.reset();
  firstWindow.reset();
  return exitCode;
}
