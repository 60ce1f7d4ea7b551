/*
 * Connects each page of a windowed pane to a query router, which the handler makes with its first
 * page and drops once its page count falls back to zero. It also turns the page script's region
 * lists into one QRegion for the window. Process-wide, it remembers the first page ever created
 * until SetFirstBrowser hands that role to another page.
 */
#include "browser/browser_event_handler.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QPointer>
#include <QWebEngineView>

#include "browser/browser_page.h"
#include "browser/query_router.h"
#include "browser/space_key_filter.h"

namespace {

// A QPointer, so FirstBrowser reads null as soon as that page is deleted.
QPointer<QWebEnginePage>& FirstBrowserStorage() {
  static QPointer<QWebEnginePage> first;
  return first;
}

bool firstBrowserSet = false;

}  // namespace

BrowserEventHandler::BrowserEventHandler(
    std::shared_ptr<const PagePolicy> policy,
    bool cursorChangeDisabled,
    bridge::WindowOpener& windows,
    QObject* parent)
    : QObject(parent),
      policy_(std::move(policy)),
      cursorChangeDisabled_(cursorChangeDisabled),
      windows_(windows) {}

BrowserEventHandler::~BrowserEventHandler() = default;

QWebEnginePage* BrowserEventHandler::FirstBrowser() {
  return FirstBrowserStorage().data();
}

void BrowserEventHandler::SetFirstBrowser(QWebEnginePage* page) {
  firstBrowserSet = true;
  FirstBrowserStorage() = page;
}

void BrowserEventHandler::OnAfterCreated(BrowserPage* page,
                                         QWebEngineView* view) {
  // Only the very first page of the process claims the role here; the flag stays set after that
  // page is gone, so later pages take the role only through SetFirstBrowser.
  if (!firstBrowserSet) {
    firstBrowserSet = true;
    FirstBrowserStorage() = page;
  }
  ++browserCount_;
  if (!router_)
    router_ = std::make_unique<QueryRouter>(windows_);
  PageQueryChannel* channel = router_->AttachPage(page);
  connect(channel, &PageQueryChannel::regionsChanged, this,
          &BrowserEventHandler::OnRegionsChanged);
  connect(page, &BrowserPage::documentLeaving, this,
          [this, page = QPointer<BrowserPage>(page)] {
            if (router_ && page)
              router_->OnBeforeBrowse(page);
          });
  if (view) {
    view->setContextMenuPolicy(Qt::NoContextMenu);
    auto* filter = new SpaceKeyFilter(page, cursorChangeDisabled_, page);
    filter->Watch(view);
  }
}

void BrowserEventHandler::OnBeforeClose() {
  if (--browserCount_ <= 0) {
    browserCount_ = 0;
    router_.reset();
  }
}

QRegion BrowserEventHandler::DraggableRegionFrom(const QString& text) {
  // The page is not trusted: anything but a list of five-item lists is
  // ignored.
  QRegion region;
  const QJsonArray list = QJsonDocument::fromJson(text.toUtf8()).array();
  // Entries apply in order, so a later non-draggable area cuts a hole in earlier draggable ones:
  // [[0,0,100,20,true],[80,0,20,20,false]] leaves only the 80 by 20 strip at the left.
  for (const QJsonValue& item : list) {
    const QJsonArray area = item.toArray();
    if (area.size() != 5)
      continue;
    const QRect bounds(area[0].toInt(), area[1].toInt(), area[2].toInt(),
                       area[3].toInt());
    if (area[4].toBool())
      region += bounds;
    else
      region -= bounds;
  }
  return region;
}

void BrowserEventHandler::OnRegionsChanged(const QString& text) {
  emit draggableRegionChanged(DraggableRegionFrom(text));
}
