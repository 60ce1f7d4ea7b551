#include "browser/browser_event_handler.h"

#include <QEvent>
#include <QKeyEvent>
#include <QWebEngineView>

#include "browser/browser_page.h"
#include "browser/main_context.h"
#include "browser/query_router.h"
#include "browser/window_manager.h"

namespace {

QPointer<QWebEnginePage>& FirstBrowserStorage() {
  static QPointer<QWebEnginePage> first;
  return first;
}

bool firstBrowserSet = false;

// Space outside editable fields would scroll the page; the user interface
// does not want that, so the key never reaches the page there.
class SpaceKeyFilter : public QObject {
 public:
  SpaceKeyFilter(BrowserEventHandler* handler, QWebEnginePage* page,
                 QObject* parent)
      : QObject(parent), handler_(handler), page_(page) {}

  bool eventFilter(QObject* watched, QEvent* event) override {
    // Keys go to the engine's input widget inside the view, which may come
    // and go with the page.
    if (event->type() == QEvent::ChildAdded) {
      QObject* child = static_cast<QChildEvent*>(event)->child();
      if (child->isWidgetType())
        child->installEventFilter(this);
    }
    if (event->type() == QEvent::KeyPress ||
        event->type() == QEvent::KeyRelease) {
      auto* key = static_cast<QKeyEvent*>(event);
      if (key->key() == Qt::Key_Space && page_ &&
          !handler_->EditableFocus(page_)) {
        return true;
      }
    }
    return QObject::eventFilter(watched, event);
  }

 private:
  BrowserEventHandler* const handler_;
  const QPointer<QWebEnginePage> page_;
};

}  // namespace

BrowserEventHandler::BrowserEventHandler(bool offscreen,
                                         std::string startAddress)
    : offscreen_(offscreen), startAddress_(std::move(startAddress)) {}

BrowserEventHandler::~BrowserEventHandler() = default;

QWebEnginePage* BrowserEventHandler::FirstBrowser() {
  return FirstBrowserStorage().data();
}

void BrowserEventHandler::OnAfterCreated(BrowserPage* page,
                                         QWebEngineView* view) {
  if (!firstBrowserSet) {
    firstBrowserSet = true;
    FirstBrowserStorage() = page;
  }
  if (!router_) {
    WindowManager* windows =
        MainContext::Instance() ? MainContext::Instance()->GetWindowManager()
                                : nullptr;
    if (windows)
      router_ = std::make_unique<QueryRouter>(*windows);
  }
  ++browserCount_;
  if (router_)
    router_->AttachPage(page);
  if (view) {
    auto* filter = new SpaceKeyFilter(this, page, page);
    view->installEventFilter(filter);
    for (QObject* child : view->children()) {
      if (child->isWidgetType())
        child->installEventFilter(filter);
    }
  }
}

void BrowserEventHandler::OnBeforeClose(BrowserPage* /*page*/) {
  if (--browserCount_ <= 0) {
    browserCount_ = 0;
    router_.reset();
  }
}

void BrowserEventHandler::OnBeforeBrowse(BrowserPage* page) {
  if (router_)
    router_->OnBeforeBrowse(page);
}

bool BrowserEventHandler::EditableFocus(const QWebEnginePage* page) const {
  const auto* channel = page->findChild<PageQueryChannel*>(
      QString(), Qt::FindDirectChildrenOnly);
  return channel && channel->editableFocus();
}
