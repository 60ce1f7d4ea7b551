// Shows one animated page for a while, either off-screen (our OpenGL window
// draws it) or in an ordinary windowed view, and prints one JSON line: the
// frames the page made and those that reached the window, the CPU time of
// this process and the engine's helper processes, and for the off-screen
// window what each step of a frame cost.
//   offscreen_bench offscreen|windowed SECONDS FRAME_RATE ADDRESS
#include <dirent.h>
#include <unistd.h>

#include <GL/gl.h>
#include <QtWebEngineQuick/qtwebenginequickglobal.h>
#include <QApplication>
#include <QElapsedTimer>
#include <QJsonDocument>
#include <QJsonObject>
#include <QQuickItem>
#include <QQuickWindow>
#include <QTimer>
#include <QUrl>
#include <QWebEngineView>

#include <cstdint>
#include <cstdio>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>

#include "browser/offscreen/offscreen_browser_pane.h"
#include "browser/offscreen/offscreen_scene.h"
#include "browser/offscreen/osr_window_qt.h"

namespace {

// utime + stime of one process, in clock ticks; 0 once it is gone.
long long ProcessTicks(const std::string& pid) {
  // Reads the whole /proc stat line. The name field sits in parentheses and may itself contain
  // ')', so the search for its end runs from the back with rfind.
  std::ifstream stat("/proc/" + pid + "/stat");
  std::string text((std::istreambuf_iterator<char>(stat)), {});
  const size_t close = text.rfind(')');
  if (close == std::string::npos)
    return 0;
  // Skipping ") " makes the stream start at field 3, the state. In the loop, i counts fields from
  // 3, so field 14 (utime) and field 15 (stime) are taken and the rest is never read.
  std::istringstream rest(text.substr(close + 2));
  std::string field;
  long long utime = 0, stime = 0;
  for (int i = 3; i <= 15 && rest >> field; ++i) {
    if (i == 14)
      utime = std::stoll(field);
    if (i == 15)
      stime = std::stoll(field);
  }
  // A process that has exited leaves an empty read with no ')', so the function returns 0 and adds
  // nothing.
  return utime + stime;
}

// This process and every process whose parent is this one.
double TreeCpuMs() {
  // Only processes whose field 4 (parent pid) equals this pid are added, one level deep. This
  // process's own parent is not itself, so its own ticks are not counted twice.
  const std::string self = std::to_string(getpid());
  long long ticks = ProcessTicks(self);
  if (DIR* proc = opendir("/proc")) {
    while (dirent* entry = readdir(proc)) {
      const std::string pid = entry->d_name;
      // Entries in /proc that are not all digits, such as "self", are skipped.
      if (pid.empty() || pid.find_first_not_of("0123456789") != std::string::npos)
        continue;
      std::ifstream stat("/proc/" + pid + "/stat");
      std::string text((std::istreambuf_iterator<char>(stat)), {});
      const size_t close = text.rfind(')');
      if (close == std::string::npos)
        continue;
      std::istringstream rest(text.substr(close + 2));
      // After the name, field 3 is the state and field 4 is the parent pid.
      std::string state, parent;
      rest >> state >> parent;
      if (parent == self)
        ticks += ProcessTicks(pid);
    }
    closedir(proc);
  }
  // Converts clock ticks to milliseconds. For example, 250 ticks at 100 ticks per second gives
  // 2500 ms.
  return ticks * 1000.0 / sysconf(_SC_CLK_TCK);
}

// Time spent per drawn frame. Each step waits for OpenGL to complete it, so
// the times are the work's own.
struct DrawCosts {
  // Counts uploaded frames. The draw times below are summed over those same frames.
  int64_t frames = 0;
  int64_t uploadNs = 0;
  int64_t drawNs = 0;
  // Texels uploaded over all frames, as reported by the window at each upload step.
  int64_t uploadedTexels = 0;
};

OsrWindowQt::DrawProbe MeasureInto(DrawCosts* costs) {
  // The clock sits behind a shared_ptr, so every copy of the returned probe starts and reads the
  // same timer.
  auto clock = std::make_shared<QElapsedTimer>();
  return [costs, clock](OsrWindowQt::DrawStep step, int64_t texels) {
    switch (step) {
      case OsrWindowQt::DrawStep::kStart:
        clock->start();
        break;
      case OsrWindowQt::DrawStep::kUploaded:
        // glFinish blocks until queued OpenGL work is done, so the elapsed time covers the upload
        // itself and not just its submission.
        glFinish();
        costs->uploadNs += clock->nsecsElapsed();
        costs->uploadedTexels += texels;
        ++costs->frames;
        // The clock restarts here, so the draw time measured at kDrawn covers only the steps after
        // the upload.
        clock->restart();
        break;
      case OsrWindowQt::DrawStep::kDrawn:
        glFinish();
        costs->drawNs += clock->nsecsElapsed();
        break;
    }
  };
}

}  // namespace

int main(int argc, char* argv[]) {
  QCoreApplication::setAttribute(Qt::AA_ShareOpenGLContexts);
  // Qt Quick is set to software rendering, and QtWebEngineQuick::initialize runs before the
  // QApplication is built, as that library requires.
  QQuickWindow::setGraphicsApi(QSGRendererInterface::Software);
  QtWebEngineQuick::initialize();
  QApplication application(argc, argv);
  const QStringList arguments = QCoreApplication::arguments();
  // Four arguments plus the program name are needed.
  if (arguments.size() < 5) {
    std::fprintf(stderr,
                 "usage: offscreen_bench offscreen|windowed SECONDS "
                 "FRAME_RATE ADDRESS\n");
    return 2;
  }
  const bool offscreen = arguments[1] == QLatin1String("offscreen");
  // toInt gives 0 for text that is not a number.
  const int seconds = arguments[2].toInt();
  const int frameRate = arguments[3].toInt();
  const QUrl address = QUrl::fromUserInput(arguments[4]);

  QWidget top;
  top.resize(800, 600);
  OffscreenSettings settings;
  OffscreenPageHost host(nullptr);
  OsrWindowQt* window = nullptr;
  DrawCosts windowCosts;
  QWebEngineView* view = nullptr;
  QObject* pageTitleSource = nullptr;
  if (offscreen) {
    // Off-screen mode gets the draw probe before CreateBrowser, so the first frames are timed as
    // well.
    window = new OsrWindowQt(nullptr, settings);
    window->SetDrawProbe(MeasureInto(&windowCosts));
    window->CreateBrowser(&top, QRect(0, 0, 800, 600), frameRate, &host,
                          nullptr, address);
    pageTitleSource = window->view();
  } else {
    view = new QWebEngineView(&top);
    view->setGeometry(0, 0, 800, 600);
    view->load(address);
    pageTitleSource = view;
  }
  top.show();

  // The page says "running" once it animates; measuring starts then, and
  // ends after SECONDS with the page's own frame count.
  double cpuStart = 0;
  int64_t sceneFramesStart = 0, drawnStart = 0;
  OffscreenScene::Costs sceneStart;
  DrawCosts windowStart;
  QElapsedTimer wall;
  // The off-screen view exposes its title as a property. The windowed view has a title() accessor.
  auto readTitle = [&]() -> QString {
    return offscreen ? window->view()->property("title").toString()
                     : view->title();
  };
  auto evaluate = [&](const QString& code, auto&& done) {
    // Off-screen, the code's value is written into document.title and read back 300 ms later.
    // Windowed, runJavaScript hands the value straight to its callback.
    if (offscreen) {
      // The view answers through a script value; the title carries it back.
      QMetaObject::invokeMethod(window->view(), "runScript",
                                Q_ARG(QVariant, "document.title = " + code));
      QTimer::singleShot(300, &application, [&, done] {
        done(readTitle());
      });
    } else {
      view->page()->runJavaScript(code, [done](const QVariant& value) {
        done(value.toString());
      });
    }
  };
  (void)pageTitleSource;
  (void)sceneFramesStart;
  (void)drawnStart;

  QTimer poll;
  poll.setInterval(100);
  bool started = false;
  double pageFramesStart = 0;
  // The title is checked every 100 ms. Once "running" is seen, started is set and the poll stops,
  // because the evaluate below then overwrites the title with a frame count.
  QObject::connect(&poll, &QTimer::timeout, &application, [&] {
    if (started || readTitle() != QLatin1String("running"))
      return;
    started = true;
    poll.stop();
    evaluate(QStringLiteral("String(window.frames_)"), [&](const QString& v) {
      pageFramesStart = v.toDouble();
      // Every start figure is taken in the same callback: CPU time, the wall clock, and copies of
      // the scene costs and draw costs. The end figures are later subtracted from these.
      cpuStart = TreeCpuMs();
      wall.start();
      if (offscreen) {
        sceneStart = window->scene()->costs();
        windowStart = windowCosts;
      }
      QTimer::singleShot(seconds * 1000, &application, [&] {
        // CPU time and wall time are read before the page is asked for its final frame count.
        const double cpu = TreeCpuMs() - cpuStart;
        const double elapsed = wall.elapsed();
        OffscreenScene::Costs scene;
        DrawCosts drawn;
        if (offscreen) {
          scene = window->scene()->costs();
          drawn = windowCosts;
        }
        evaluate(QStringLiteral("String(window.frames_)"),
                 [&, cpu, elapsed, scene, drawn](const QString& v) {
          QJsonObject result;
          result["mode"] = offscreen ? "offscreen" : "windowed";
          result["seconds"] = elapsed / 1000.0;
          result["cpu_ms"] = cpu;
          result["page_frames"] = v.toDouble() - pageFramesStart;
          if (offscreen) {
            const double frames = scene.frames - sceneStart.frames;
            const double shown = drawn.frames - windowStart.frames;
            result["scene_frames"] = frames;
            result["drawn_frames"] = shown;
            // Each figure is divided by the frames in its own stage. For example, 1.2e9 ns of
            // render time over 600 scene frames gives 2 ms.
            result["render_ms"] =
                (scene.renderNs - sceneStart.renderNs) / 1e6 / frames;
            result["image_ms"] =
                (scene.imageNs - sceneStart.imageNs) / 1e6 / frames;
            result["upload_ms"] =
                (drawn.uploadNs - windowStart.uploadNs) / 1e6 / shown;
            result["draw_ms"] =
                (drawn.drawNs - windowStart.drawNs) / 1e6 / shown;
            // An 800x600 full-frame upload would add 480000 texels per frame.
            result["texels_per_frame"] =
                (drawn.uploadedTexels - windowStart.uploadedTexels) / shown;
          }
          std::printf("%s\n", QJsonDocument(result)
                                  .toJson(QJsonDocument::Compact)
                                  .constData());
          std::fflush(stdout);
          application.quit();
        });
      });
    });
  });
  poll.start();
  // Nothing may keep the benchmark from ending.
  QTimer::singleShot((seconds + 60) * 1000, &application, [&] {
    std::fprintf(stderr, "offscreen_bench: the page never ran\n");
    application.exit(1);
  });
  return application.exec();
}
