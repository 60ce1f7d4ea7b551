// Round trips of "Nabto.GetVersion" from a page through the real query
// router, beside a bare web channel echo in the same engine. Prints one
// tab-separated line per measurement for bench/bridge/run:
//   <carrier> sequential <p50 us> <p99 us> <count>
//   <carrier> pipelined <queries per second> <count>
// with carrier "router" or "echo". Options: --sequential=N (round trips per
// carrier and round), --pipelined=N (in flight at once), --batches=N (of
// those per carrier and round, median kept), --rounds=N.

#include <unistd.h>

#include <QApplication>
#include <QEventLoop>
#include <QFile>
#include <QHostAddress>
#include <QJsonDocument>
#include <QJsonObject>
#include <QObject>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTimer>
#include <QUrl>
#include <QWebChannel>
#include <QWebEnginePage>
#include <QWebEngineProfile>
#include <QWebEngineScript>
#include <QWebEngineScriptCollection>
#include <QWebEngineView>
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <optional>
#include <string>
#include <system_error>
#include <vector>

#include "bench/bench_rows.h"
#include "bridge/bridge_query_handler.h"
#include "bridge/window_opener.h"
#include "browser/browser_process_app.h"
#include "browser/command_line.h"
#include "browser/main_message_loop_qt.h"
#include "browser/query_router.h"
#include "platform/decimal_number.h"
#include "platform/product_version.h"

namespace {

// The least a web channel round trip can cost: a slot that signals back.
class Echo : public QObject {
  Q_OBJECT

 public slots:
  void echo(int id, const QString& text) { emit echoed(id, text); }

 signals:
  void echoed(int id, const QString& text);
};

// GetVersion opens and closes nothing.
class NoWindows : public bridge::WindowOpener {
 public:
  void OpenRootWindow(const std::string& /*address*/,
                      bool /*offscreen*/) override {}
  void CloseBrowser(
      const std::shared_ptr<bridge::PageFrame>& /*frame*/) override {}
  void ShowStartPage() override {}
};

QString Resource(const char* name) {
  QFile file(QString::fromLatin1(name));
  if (!file.open(QIODevice::ReadOnly))
    qFatal("resource %s is missing", name);
  return QString::fromUtf8(file.readAll());
}

int SwitchValue(const CommandLine& line, const char* name, int fallback) {
  const auto parsed =
      platform::ParseDecimal(line.GetSwitchValue(name), 1, INT32_MAX);
  return parsed ? static_cast<int>(*parsed) : fallback;
}

// Serves the one empty page both carriers run in, from 127.0.0.1 and
// cross-origin isolated: only then does the engine give the page a clock
// finer than 100 us, too coarse for round trips of a few hundred.
class PageServer {
 public:
  bool Start() {
    QObject::connect(&server_, &QTcpServer::newConnection, &server_, [this] {
      while (QTcpSocket* socket = server_.nextPendingConnection()) {
        QObject::connect(socket, &QTcpSocket::readyRead, socket,
                         [socket] { Answer(socket); });
        QObject::connect(socket, &QTcpSocket::disconnected, socket,
                         &QObject::deleteLater);
      }
    });
    return server_.listen(QHostAddress::LocalHost);
  }

  QUrl Url() const {
    return QUrl(
        QStringLiteral("http://127.0.0.1:%1/").arg(server_.serverPort()));
  }

 private:
  static void Answer(QTcpSocket* socket) {
    // Requests are small; answer once the header is complete.
    if (!socket->peek(65536).contains("\r\n\r\n"))
      return;
    const QByteArray firstLine = socket->readAll().split('\n').value(0);
    const bool page = firstLine.startsWith("GET / ");
    const QByteArray body =
        page ? QByteArray("<!doctype html><title>bench</title>") : QByteArray();
    QByteArray reply = page ? "HTTP/1.1 200 OK\r\n"
                              "Content-Type: text/html\r\n"
                              "Cross-Origin-Opener-Policy: same-origin\r\n"
                              "Cross-Origin-Embedder-Policy: require-corp\r\n"
                            : "HTTP/1.1 404 Not Found\r\n";
    reply += "Content-Length: " + QByteArray::number(body.size()) +
             "\r\nConnection: close\r\n\r\n" + body;
    socket->write(reply);
    socket->disconnectFromHost();
  }

  QTcpServer server_;
};

// One page in a shown view: a page without one counts as hidden and would
// run at background priority, unlike the application's.
class BenchPage {
 public:
  BenchPage(QWebEngineProfile* profile, const char* carrier)
      : carrier_(carrier), page_(new QWebEnginePage(profile, &view_)) {
    view_.setPage(page_);
    view_.resize(320, 240);
    view_.setWindowTitle(QString::fromLatin1(carrier));
  }

  QWebEnginePage* page() const { return page_; }
  const char* carrier() const { return carrier_; }

  bool Load(const QUrl& url) {
    view_.show();
    QEventLoop wait;
    bool loaded = false;
    QObject::connect(page_, &QWebEnginePage::loadFinished, &wait, [&](bool ok) {
      loaded = ok;
      wait.quit();
    });
    QTimer::singleShot(30000, &wait, &QEventLoop::quit);
    page_->load(url);
    wait.exec();
    return loaded;
  }

  // Runs `call` in the page and waits for the outcome it puts into the
  // title; nothing on a timeout or a reported error.
  std::optional<QJsonObject> Ask(const QString& call) {
    QEventLoop wait;
    std::optional<QJsonObject> outcome;
    QObject::connect(
        page_, &QWebEnginePage::titleChanged, &wait, [&](const QString& title) {
          if (!title.startsWith(QLatin1String("done:")))
            return;
          outcome = QJsonDocument::fromJson(
                        title.section(QLatin1Char(':'), 2).toUtf8())
                        .object();
          wait.quit();
        });
    QTimer::singleShot(120000, &wait, &QEventLoop::quit);
    page_->runJavaScript(call);
    wait.exec();
    if (!outcome) {
      std::fprintf(stderr, "bridge_bench: %s: no answer to %s\n", carrier_,
                   qPrintable(call.section(QLatin1Char('\n'), -1)));
    } else if (outcome->contains(QLatin1String("error"))) {
      std::fprintf(
          stderr, "bridge_bench: %s: %s\n", carrier_,
          qPrintable(outcome->value(QLatin1String("error")).toString()));
      outcome.reset();
    }
    return outcome;
  }

 private:
  const char* const carrier_;
  QWebEngineView view_;
  QWebEnginePage* const page_;
};

struct Counts {
  int sequential = 2000;  // per carrier and round
  int pipelined = 1000;   // in flight at once
  int batches = 5;        // of pipelined queries per carrier and round
  int rounds = 5;
};

// Short stretches of each carrier in turn, so that load from elsewhere on
// the machine falls on both alike.
constexpr int kStretches = 20;

// Sets both pages up and warms them, then measures them in turns; each
// round prints one line per carrier and figure.
bool Measure(const std::vector<BenchPage*>& pages,
             const Counts& counts,
             const PageServer& server) {
  const QString measure = Resource(":/bench/measure.js");
  const auto version = platform::ProductVersion();
  const auto answer =
      version ? bridge::VersionAnswer(*version) : std::optional<std::string>();
  if (!answer) {
    std::fprintf(stderr, "bridge_bench: the build has no product version\n");
    return false;
  }
  const QString sequential =
      QStringLiteral("bench.sequential(%1)")
          .arg(std::max(1, counts.sequential / kStretches));
  const QString pipelined =
      QStringLiteral("bench.pipelined(%1)").arg(counts.pipelined);
  const QString latency = QStringLiteral("bench.latency()");

  for (BenchPage* page : pages) {
    if (!page->Load(server.Url())) {
      std::fprintf(stderr, "bridge_bench: %s: the page did not load\n",
                   page->carrier());
      return false;
    }
    const auto ready =
        page->Ask(measure + QStringLiteral("\nbench.setUp('%1', '%2');")
                                .arg(QLatin1String(page->carrier()),
                                     QString::fromStdString(*answer)));
    if (!ready)
      return false;
    std::fprintf(
        stderr, "bridge_bench: %s: clock step %.1f us, %s, %s\n",
        page->carrier(), ready->value(QLatin1String("clockStepUs")).toDouble(),
        ready->value(QLatin1String("isolated")).toBool() ? "isolated"
                                                         : "not isolated",
        qPrintable(ready->value(QLatin1String("visibility")).toString()));
    for (int stretch = 0; stretch < kStretches / 2; ++stretch) {
      if (!page->Ask(sequential))
        return false;
    }
    if (!page->Ask(latency) || !page->Ask(pipelined))
      return false;
  }

  for (int round = 0; round < counts.rounds; ++round) {
    std::vector<BenchPage*> order = pages;
    for (int stretch = 0; stretch < kStretches; ++stretch) {
      std::reverse(order.begin(), order.end());
      for (BenchPage* page : order) {
        if (!page->Ask(sequential))
          return false;
      }
    }
    for (BenchPage* page : pages) {
      const auto outcome = page->Ask(latency);
      if (!outcome)
        return false;
      std::printf("%s\tsequential\t%.1f\t%.1f\t%d\n", page->carrier(),
                  outcome->value(QLatin1String("p50")).toDouble(),
                  outcome->value(QLatin1String("p99")).toDouble(),
                  outcome->value(QLatin1String("count")).toInt());
    }

    std::vector<std::vector<double>> rates(pages.size());
    for (int batch = 0; batch < counts.batches; ++batch) {
      std::reverse(order.begin(), order.end());
      for (BenchPage* page : order) {
        const auto outcome = page->Ask(pipelined);
        if (!outcome)
          return false;
        const size_t index =
            std::find(pages.begin(), pages.end(), page) - pages.begin();
        rates[index].push_back(outcome->value(QLatin1String("qps")).toDouble());
      }
    }
    for (size_t index = 0; index < pages.size(); ++index) {
      std::printf("%s\tpipelined\t%.0f\t%d\n", pages[index]->carrier(),
                  bench::Median(rates[index]), counts.pipelined);
    }
    std::fflush(stdout);
  }
  return true;
}

}  // namespace

int main(int argc, char* argv[]) {
  const CommandLine ownLine(argc, argv);
  Counts counts;
  counts.sequential = SwitchValue(ownLine, "sequential", counts.sequential);
  counts.pipelined = SwitchValue(ownLine, "pipelined", counts.pipelined);
  counts.batches = SwitchValue(ownLine, "batches", counts.batches);
  counts.rounds = SwitchValue(ownLine, "rounds", counts.rounds);

  // The engine switches the application starts with.
  BrowserProcessApp::RegisterCustomSchemes();
  CommandLine engineLine;
  BrowserProcessApp::OnBeforeCommandLineProcessing({}, engineLine);
  if (geteuid() == 0)
    engineLine.AppendSwitch("no-sandbox");
  std::vector<std::string> arguments = {argv[0], "--webEngineArgs"};
  for (std::string& engineSwitch : engineLine.SwitchArguments())
    arguments.push_back(std::move(engineSwitch));
  std::vector<char*> argumentPointers;
  for (std::string& argument : arguments)
    argumentPointers.push_back(argument.data());
  argumentPointers.push_back(nullptr);
  int applicationArgc = static_cast<int>(arguments.size());

  MainMessageLoopQt loop;
  QCoreApplication::setAttribute(Qt::AA_ShareOpenGLContexts);
  QApplication application(applicationArgc, argumentPointers.data());
  QApplication::setQuitOnLastWindowClosed(false);

  PageServer server;
  if (!server.Start()) {
    std::fprintf(stderr, "bridge_bench: no local port for the page\n");
    return 1;
  }
  // The router serves only our own pages; this one is ours too.
  QueryRouter::ServeOriginForTesting(server.Url());

  auto* profile = new QWebEngineProfile(&application);
  NoWindows windows;
  auto router = std::make_unique<QueryRouter>(windows);
  auto routerPage = std::make_unique<BenchPage>(profile, "router");
  router->AttachPage(routerPage->page());

  auto echoPage = std::make_unique<BenchPage>(profile, "echo");
  Echo echo;
  auto* channel = new QWebChannel(echoPage->page());
  channel->registerObject(QStringLiteral("echo"), &echo);
  echoPage->page()->setWebChannel(channel);
  // The channel's client library, put in the way the router puts its own.
  QWebEngineScript client;
  client.setName(QStringLiteral("qwebchannel"));
  client.setSourceCode(Resource(":/qtwebchannel/qwebchannel.js"));
  client.setInjectionPoint(QWebEngineScript::DocumentCreation);
  client.setWorldId(QWebEngineScript::MainWorld);
  client.setRunsOnSubFrames(false);
  echoPage->page()->scripts().insert(client);

  bool measured = false;
  loop.PostTask([&] {
    measured = Measure({echoPage.get(), routerPage.get()}, counts, server);
    loop.Quit();
  });
  loop.Run();

  echoPage.reset();
  routerPage.reset();
  router.reset();
  delete profile;
  return measured ? 0 : 1;
}

#include "bridge_bench.moc"
