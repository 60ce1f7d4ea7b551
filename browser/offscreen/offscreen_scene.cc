/*
 * Runs a web view inside a Quick window that a render control drives. The view is built from QML
 * text with the host, and an optional profile, in its context. The window paints into a
 * premultiplied ARGB image of device pixels. Resize must come first: until then the image is null
 * and no frame is scheduled. Scene changes start one single-shot timer bounded by the frame
 * interval. Render then paints the image, compares it tile by tile with a kept copy and emits
 * framePainted with the changed tiles. Keys go to the deepest focused item, and presses the view
 * leaves unhandled come back out as unhandledKey.
 */
#include "browser/offscreen/offscreen_scene.h"

#include <QCoreApplication>
#include <QFocusEvent>
#include <QKeyEvent>
#include <QQmlComponent>
#include <QQmlContext>
#include <QQmlEngine>
#include <QQuickItem>
#include <QQuickRenderControl>
#include <QQuickRenderTarget>
#include <QQuickWindow>
#include <algorithm>
#include <cmath>
#include <cstring>

#include "browser/offscreen/offscreen_geometry.h"
#include "platform/message_log.h"

namespace {

// The view's events go to `host`, whose types Quick knows only as objects:
// the engine's request classes have no public C++ signal to connect to.
constexpr char kViewSource[] = R"(
import QtQuick
import QtWebEngine
WebEngineView {
  id: view
  backgroundColor: /*background*/"white"
  /*profile*/
  function runScript(code) { runJavaScript(code) }
  function requestClose() { triggerWebAction(WebEngineView.RequestClose) }
  function triggerAction(action) { triggerWebAction(action) }
  function adopt(request) { request.openIn(view) }
  function find(text, backward) {
    findText(text, backward ? WebEngineView.FindBackward : 0)
  }
  onFindTextFinished: (result) =>
      host.findTextFinished(result.activeMatch, result.numberOfMatches)
  onNewWindowRequested: (request) => host.newWindowRequested(request)
  onNavigationRequested: (request) => {
    if (!host.navigationAllowed(request.url, request.isMainFrame))
      request.reject()
  }
  onJavaScriptConsoleMessage: (level, message, line, source) =>
      host.consoleMessage(message, line, source)
  onLoadingChanged: (info) => host.loadingChanged(info.url, info.status,
      info.errorDomain, info.errorCode, info.errorString)
  onFeaturePermissionRequested: (origin, feature) =>
      grantFeaturePermission(origin, feature,
                             host.grants(feature === WebEngineView.Geolocation))
  onRenderProcessTerminated: (status, code) => host.renderProcessTerminated()
  onWindowCloseRequested: host.windowCloseRequested()
  onUrlChanged: host.urlChanged(url)
  onTitleChanged: host.titleChanged(title)
  onFullScreenRequested: (request) => {
    request.accept()
    host.fullScreenChanged(request.toggleOn)
  }
  onContextMenuRequested: (request) => { request.accepted = true }
}
)";

// Frames come in pairs of scene changes; one short wait takes both.
constexpr int kCoalesceMs = 2;

// Quick asks renderWindow which real window shows the scene and where; the callback answers, or
// null is returned when it is empty.
class SceneRenderControl : public QQuickRenderControl {
 public:
  explicit SceneRenderControl(OffscreenScene::RenderWindow renderWindow)
      : renderWindow_(std::move(renderWindow)) {}

  QWindow* renderWindow(QPoint* offset) override {
    return renderWindow_ ? renderWindow_(offset) : nullptr;
  }

 private:
  const OffscreenScene::RenderWindow renderWindow_;
};

}  // namespace

// The window is built on the render control, which is declared and so created before it. The frame
// interval caps the rate at 60: a rate of 30 gives 1000 / 30 = 33 ms, while 0, a negative rate or
// 120 all give 1000 / 60 = 16 ms.
OffscreenScene::OffscreenScene(QObject* host, QObject* profile, int frameRate,
                               bool transparent, QColor background,
                               RenderWindow renderWindow, QObject* parent)
    : QObject(parent),
      control_(std::make_unique<SceneRenderControl>(std::move(renderWindow))),
      window_(std::make_unique<QQuickWindow>(control_.get())),
      engine_(std::make_unique<QQmlEngine>()),
      transparent_(transparent),
      frameIntervalMs_(1000 / std::clamp(frameRate > 0 ? frameRate : 60, 1,
                                         60)) {
  window_->setColor(transparent ? QColor(Qt::transparent) : background);
  engine_->rootContext()->setContextProperty(QStringLiteral("host"), host);
  QQmlComponent component(engine_.get());
  // The placeholders in this copy of the QML text are replaced below; a background of QColor(0x33,
  // 0x66, 0x99) becomes the QML colour string #336699.
  QByteArray source(kViewSource);
  // What a page without a background of its own shows: the program's
  // background colour, as in a windowed browser.
  source.replace("/*background*/\"white\"",
                 transparent ? QByteArray("\"transparent\"")
                             : "\"" + background.name().toLatin1() + "\"");
  if (profile) {
    engine_->rootContext()->setContextProperty(QStringLiteral("sceneProfile"),
                                               profile);
    // The profile is shared: each view takes its own page's downloads.
    source.replace("/*profile*/",
                   "profile: sceneProfile\n"
                   "  Connections {\n"
                   "    target: sceneProfile\n"
                   "    function onDownloadRequested(download) {\n"
                   "      if (download.view === view)\n"
                   "        host.downloadRequested(download)\n"
                   "    }\n"
                   "  }");
  }
  component.setData(source, QUrl());
  QObject* made = component.create();
  view_ = qobject_cast<QQuickItem*>(made);
  // A failed create gives null, and a root that is not an item is deleted here.
  if (!view_) {
    platform::LogMessage("The off-screen page view could not be made: %s",
                         qPrintable(component.errorString()));
    delete made;
  } else {
    view_->setParent(window_->contentItem());
    view_->setParentItem(window_->contentItem());
    // The view hands the keys the page did not handle to its parent item.
    window_->contentItem()->installEventFilter(this);
  }

  // Single-shot, so ScheduleRender can tell from isActive that a render is already pending.
  renderTimer_.setSingleShot(true);
  connect(&renderTimer_, &QTimer::timeout, this, &OffscreenScene::Render);
  connect(control_.get(), &QQuickRenderControl::sceneChanged, this,
          &OffscreenScene::ScheduleRender);
  connect(control_.get(), &QQuickRenderControl::renderRequested, this,
          &OffscreenScene::ScheduleRender);
  sinceFrame_.start();
}

OffscreenScene::~OffscreenScene() {
  // Stopped first so that no render runs on a half-destroyed scene; the window goes before the
  // render control it was built on.
  renderTimer_.stop();
  // The view goes before the window and engine it lives in.
  delete view_.data();
  window_.reset();
  control_.reset();
  engine_.reset();
}

void OffscreenScene::Resize(QSize logical, qreal scale) {
  // An empty size is ignored, and an unchanged one keeps the image and its contents.
  if (logical.isEmpty() || (logical == logical_ && scale == scale_))
    return;
  logical_ = logical;
  scale_ = scale;
  window_->resize(logical);
  window_->contentItem()->setSize(logical);
  if (view_)
    view_->setSize(logical);
  // The device size is floored: 801 by 601 at scale 1.25 gives 1001.25 and 751.25, so 1001 by 751.
  const QSize device(static_cast<int>(std::floor(logical.width() * scale)),
                     static_cast<int>(std::floor(logical.height() * scale)));
  image_ = QImage(device, QImage::Format_ARGB32_Premultiplied);
  image_.setDevicePixelRatio(scale);
  image_.fill(Qt::transparent);
  window_->setRenderTarget(QQuickRenderTarget::fromPaintDevice(&image_));
  // The next Render reports the whole image and takes a fresh copy to compare against.
  resized_ = true;
  ScheduleRender();
}

void OffscreenScene::MoveTo(QPoint screenTopLeft) {
  window_->setPosition(screenTopLeft);
}

void OffscreenScene::SetHidden(bool hidden) {
  // A hidden page's view is invisible and ScheduleRender refuses to run, so the page makes no
  // frames until it is shown again.
  hidden_ = hidden;
  if (view_)
    view_->setVisible(!hidden);
  if (!hidden)
    ScheduleRender();
}

void OffscreenScene::SendEvent(QEvent* event) {
  QCoreApplication::sendEvent(window_.get(), event);
}

void OffscreenScene::SendKeyEvent(QEvent* event) {
  // Keys sent to a window no screen shows get lost on their way to the
  // focused item, so they go to that item directly.
  QQuickItem* target = view_;
  // Walks the chain of focus scopes down to the item that actually holds the focus.
  while (target && target->scopedFocusItem())
    target = target->scopedFocusItem();
  if (target)
    QCoreApplication::sendEvent(target, event);
}

bool OffscreenScene::eventFilter(QObject* watched, QEvent* event) {
  // A key press reaching the content item was left alone by the view; it is stopped here and
  // handed out as unhandledKey.
  if (event->type() == QEvent::KeyPress && window_ &&
      watched == window_->contentItem()) {
    emit unhandledKey(static_cast<QKeyEvent*>(event));
    return true;
  }
  return QObject::eventFilter(watched, event);
}

void OffscreenScene::SetFocus(bool focus) {
  QFocusEvent event(focus ? QEvent::FocusIn : QEvent::FocusOut,
                    Qt::ActiveWindowFocusReason);
  SendEvent(&event);
  if (focus && view_)
    view_->forceActiveFocus();
}

void OffscreenScene::ScheduleRender() {
  // Any number of scene changes before the timer fires cost one render; nothing is scheduled while
  // hidden or before the first Resize.
  if (hidden_ || image_.isNull() || renderTimer_.isActive())
    return;
  // The wait is what remains of the frame interval, at least 2 ms: with a 16 ms interval and 5 ms
  // elapsed it is 11, with 40 ms elapsed it is 2.
  const int wait = std::max<int>(
      kCoalesceMs, frameIntervalMs_ - static_cast<int>(sinceFrame_.elapsed()));
  renderTimer_.start(wait);
}

void OffscreenScene::Render() {
  if (image_.isNull())
    return;
  sinceFrame_.restart();
  QElapsedTimer clock;
  clock.start();
  if (transparent_) {
    // Repainting only what changed would blend a transparent page over its
    // last frame; a grab paints everything onto a cleared image.
    QImage frame = window_->grabWindow();
    // A grab of another size leaves the image as it was, so this frame shows no change.
    if (frame.size() == image_.size()) {
      // The image is premultiplied and the renderer blends it as such, so the grab is brought to
      // that format first.
      frame = frame.convertToFormat(QImage::Format_ARGB32_Premultiplied);
      for (int row = 0; row < frame.height(); ++row)
        std::memcpy(image_.scanLine(row), frame.constScanLine(row),
                    static_cast<size_t>(frame.width()) * 4);
    }
  } else {
    // The render control's sequence: polish the items, sync them to the scene graph, then render
    // into the target image.
    control_->polishItems();
    control_->beginFrame();
    control_->sync();
    control_->render();
    control_->endFrame();
  }
  costs_.renderNs += clock.nsecsElapsed();
  clock.restart();
  std::vector<QRect> dirty;
  const bool resized = resized_;
  if (resized) {
    // After a resize there is nothing to compare against: the whole image is dirty and becomes the
    // kept copy.
    dirty.push_back(image_.rect());
    previous_ = image_.copy();
  } else {
    dirty = offscreen::ChangedTiles(previous_, image_);
    // Only the changed tiles are copied into the kept frame, since everywhere else it already
    // matches; the next comparison is then against this frame.
    for (const QRect& rect : dirty) {
      for (int row = rect.top(); row <= rect.bottom(); ++row)
        std::memcpy(previous_.scanLine(row) + rect.left() * 4,
                    image_.constScanLine(row) + rect.left() * 4,
                    static_cast<size_t>(rect.width()) * 4);
    }
  }
  resized_ = false;
  costs_.imageNs += clock.nsecsElapsed();
  ++costs_.frames;
  if (!dirty.empty())
    emit framePainted(dirty, resized);
}
