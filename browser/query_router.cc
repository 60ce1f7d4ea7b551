/*
 * Connects web pages to the bridge's query handler through a Qt web channel. QueryRouter attaches
 * a PageQueryChannel to each widget page or Quick view, registers it on that channel, and injects
 * a page script built from the channel library and the router script, with the data folders, test
 * origins and the channel's random key written in. A page's query() checks the key and the
 * address, records the query as pending and hands it to the shared handler. Answers come through
 * PageQueryCallback on the loop thread to Deliver, which returns them from a still-running query()
 * call or emits answered. Navigation and the router's destruction cancel pending queries.
 */
#include "browser/query_router.h"

#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QRandomGenerator>
#include <QStringList>
#include <QWebChannel>
#include <QWebEnginePage>
#include <QWebEngineScript>
#include <QWebEngineScriptCollection>
#include <algorithm>

#include "browser/page_address.h"
#include "browser/page_frame_qt.h"
#include "platform/data_folder.h"
#include "platform/main_message_loop.h"

namespace {

constexpr char kChannelObjectName[] = "cefQueryRouter";

// One process-wide set of operations that every router's handler is built from; SetOperations
// overwrites it.
bridge::BridgeOperations& Operations() {
  static bridge::BridgeOperations operations;
  return operations;
}

// Origins added by ServeOriginForTesting. They count as served pages and are written into each
// page script.
QStringList& TestOrigins() {
  static QStringList origins;
  return origins;
}

// "http://127.0.0.1:8080", as a page's location.origin reads.
QString Origin(const QUrl& url) {
  return url.toString(QUrl::RemoveUserInfo | QUrl::RemovePath |
                      QUrl::RemoveQuery | QUrl::RemoveFragment);
}

bool IsServedPage(const QUrl& url) {
  return IsLocalPage(url) || TestOrigins().contains(Origin(url));
}

// The channel client library followed by our router, read once.
const QString& PageScript() {
  // Built on first use. A missing resource stops the program through qFatal, since no page could
  // reach the bridge without it.
  static const QString script = [] {
    QString text;
    for (const char* name :
         {":/qtwebchannel/qwebchannel.js", ":/renderer/query_router.js"}) {
      QFile file(QString::fromLatin1(name));
      if (file.open(QIODevice::ReadOnly))
        text += QString::fromUtf8(file.readAll()) + QLatin1Char('\n');
      else
        qFatal("Check failed: page script %s is missing.", name);
    }
    return text;
  }();
  return script;
}

// The data folder as the page script compares it with a document's path:
// as given, and with its links resolved.
QString LocalFoldersJson() {
  QJsonArray folders;
  const QString folder = QString::fromStdString(platform::DataFolderPath());
  if (!folder.isEmpty()) {
    folders.append(folder);
    // canonicalFilePath is empty for a folder that does not exist. The resolved form gets a
    // trailing slash to match the given one and is skipped when it equals it. Example:
    // "/home/u/data/" linked to "/srv/data" adds "/srv/data/".
    const QString resolved = QFileInfo(folder).canonicalFilePath();
    if (!resolved.isEmpty() && resolved + QLatin1Char('/') != folder)
      folders.append(resolved + QLatin1Char('/'));
  }
  return QString::fromUtf8(
      QJsonDocument(folders).toJson(QJsonDocument::Compact));
}

QString NewKey() {
  QString key;
  // Four 32-bit values from the system generator, each written as eight hex digits padded with
  // zeros, give a 32-character key. Example: 0xabc becomes "00000abc".
  for (int i = 0; i < 4; ++i)
    key += QString::number(QRandomGenerator::system()->generate(), 16)
               .rightJustified(8, QLatin1Char('0'));
  return key;
}

// Answers one query from any thread; the answer is carried to the GUI
// thread and dropped there if the query is no longer pending.
class PageQueryCallback
    : public bridge::QueryCallback,
      public std::enable_shared_from_this<PageQueryCallback> {
 public:
  PageQueryCallback(PageQueryChannel* channel, QString token, int id)
      : channel_(channel), token_(std::move(token)), id_(id) {}

  void Success(const std::string& response) override {
    Post(true, 0, response);
  }
  void Failure(int errorCode, const std::string& errorMessage) override {
    Post(false, errorCode, errorMessage);
  }

 private:
  void Post(bool success, int code, const std::string& text) {
    // The lambda holds a shared_ptr to the callback, keeping token and id alive until it runs. The
    // QPointer turns null if the channel is destroyed first, and the answer is then dropped.
    platform::RunOnLoopThread([self = shared_from_this(), success, code,
                               text = QString::fromStdString(text)] {
      // channel_ is only ever read here, on the GUI thread.
      if (PageQueryChannel* channel = self->channel_.data())
        channel->Deliver(self->token_, self->id_, success, code, text);
    });
  }

  const QPointer<PageQueryChannel> channel_;
  const QString token_;
  const int id_;
};

}  // namespace

PageQueryChannel::PageQueryChannel(QWebEnginePage* page, Handler handler)
    : QObject(page),
      handler_(std::move(handler)),
      key_(NewKey()),
      frame_(PageFrameQt::Create(page)),
      channel_(new QWebChannel(this)) {
  channel_->registerObject(QString::fromLatin1(kChannelObjectName), this);
  page->setWebChannel(channel_);
}

PageQueryChannel::PageQueryChannel(QObject* view,
                                   QWebChannel* viewChannel,
                                   Handler handler)
    : QObject(view),
      handler_(std::move(handler)),
      key_(NewKey()),
      frame_(PageFrameQt::CreateForView(view)),
      channel_(viewChannel) {
  channel_->registerObject(QString::fromLatin1(kChannelObjectName), this);
}

PageQueryChannel::~PageQueryChannel() = default;

QVariantList PageQueryChannel::query(const QString& key,
                                     const QString& token,
                                     int id,
                                     const QString& request,
                                     bool persistent) {
  const auto query = std::make_pair(token, id);
  // A token and id that are already pending are ignored and get an empty list.
  if (pending_.count(query))
    return {};
  pending_[query] = Pending{persistent};
  auto callback = std::make_shared<PageQueryCallback>(this, token, id);
  // Each call pushes a Taking record linked to any outer one, so a nested query() call on the same
  // stack keeps its own answers.
  Taking taking{query, {}, taking_};
  taking_ = &taking;
  // The key keeps out documents that our script does not serve (frames,
  // remote pages that reach the channel themselves); the address, pages
  // that are not ours.
  const QUrl address = frame_->CurrentUrl();
  const bool allowed =
      key == key_ && !address.isEmpty() && IsServedPage(address);
  // A failed check, a missing handler or a handler that declines gets the canceled failure.
  // Deliver finds this call's Taking record and puts the answer straight into the returned list.
  const bool taken =
      allowed && handler_ &&
      handler_(frame_, id, request.toStdString(), persistent, callback);
  if (!taken)
    Deliver(token, id, false, QueryRouter::kCanceledCode,
            QString::fromLatin1(QueryRouter::kCanceledMessage));
  // The outer record is restored before returning, so Deliver never sees a record that has gone
  // out of scope.
  taking_ = taking.outer;
  return taking.answers;
}

void PageQueryChannel::cancel(const QString& token, int id) {
  pending_.erase(std::make_pair(token, id));
}

void PageQueryChannel::focusChanged(bool editable) {
  editableFocus_ = editable;
}

void PageQueryChannel::draggableRegionsChanged(const QString& regions) {
  emit regionsChanged(regions);
}

void PageQueryChannel::CancelPending() {
  // The map is moved out and cleared first, so anything the emitted signals do sees no pending
  // queries. Each former query gets one canceled answer.
  auto pending = std::move(pending_);
  pending_.clear();
  for (const auto& [key, query] : pending)
    emit answered(key.first, key.second, false, QueryRouter::kCanceledCode,
                  QString::fromLatin1(QueryRouter::kCanceledMessage));
}

void PageQueryChannel::Deliver(const QString& token,
                               int id,
                               bool success,
                               int code,
                               const QString& text) {
  const auto key = std::make_pair(token, id);
  const auto found = pending_.find(key);
  if (found == pending_.end())
    return;
  // A persistent query stays pending after a success so it can answer again; a failure ends any
  // query.
  if (!success || !found->second.persistent)
    pending_.erase(found);
  // An answer for a query whose query() call is still on the stack is returned from that call
  // rather than emitted.
  for (Taking* taking = taking_; taking; taking = taking->outer) {
    if (taking->key == key) {
      taking->answers.append(QVariant(QVariantList{success, code, text}));
      return;
    }
  }
  emit answered(token, id, success, code, text);
}

QueryRouter::QueryRouter(bridge::WindowOpener& windows)
    : handler_(windows, Operations()) {}

QueryRouter::~QueryRouter() {
  // Entries whose channel has been destroyed are null and are skipped.
  for (const auto& channel : channels_) {
    if (channel)
      channel->CancelPending();
  }
}

void QueryRouter::SetOperations(bridge::BridgeOperations operations) {
  Operations() = std::move(operations);
}

void QueryRouter::ServeOriginForTesting(const QUrl& url) {
  TestOrigins().append(Origin(url));
}

PageQueryChannel::Handler QueryRouter::MakeHandler() {
  return [this](const std::shared_ptr<PageFrameQt>& frame, int64_t id,
                const std::string& request, bool persistent,
                const std::shared_ptr<bridge::QueryCallback>& callback) {
    return handler_.OnQuery(frame, id, request, persistent, callback);
  };
}

QString QueryRouter::ScriptSource(const PageQueryChannel& channel) const {
  QString source = PageScript();
  // Each placeholder is replaced textually, so the marker must match the script's text exactly. An
  // unmatched marker leaves the script's own default in place.
  source.replace(QStringLiteral("/*localFolders*/[]"), LocalFoldersJson());
  source.replace(
      QStringLiteral("/*localOrigins*/[]"),
      QString::fromUtf8(QJsonDocument(QJsonArray::fromStringList(TestOrigins()))
                            .toJson(QJsonDocument::Compact)));
  source.replace(QStringLiteral("/*channelKey*/\"\""),
                 QLatin1Char('"') + channel.key() + QLatin1Char('"'));
  return source;
}

namespace {

QWebEngineScript RouterScript(const QString& source) {
  QWebEngineScript script;
  script.setName(QStringLiteral("cefQuery"));
  script.setSourceCode(source);
  // Injected at document creation into the main world, so the router exists before the page's own
  // scripts run.
  script.setInjectionPoint(QWebEngineScript::DocumentCreation);
  script.setWorldId(QWebEngineScript::MainWorld);
  // Frames inside a page get no bridge, whatever their address.
  script.setRunsOnSubFrames(false);
  return script;
}

}  // namespace

PageQueryChannel* QueryRouter::AttachPage(QWebEnginePage* page) {
  auto* channel = new PageQueryChannel(page, MakeHandler());
  // Null entries for destroyed channels are pruned before each addition, so the list does not grow
  // with closed pages. The channel is a child of the page and goes with it.
  channels_.erase(std::remove(channels_.begin(), channels_.end(), nullptr),
                  channels_.end());
  channels_.emplace_back(channel);
  page->scripts().insert(RouterScript(ScriptSource(*channel)));
  return channel;
}

PageQueryChannel* QueryRouter::AttachView(QObject* view) {
  // The view must expose webChannel and userScripts properties. Without either, nothing is
  // attached and the result is null.
  auto* webChannel =
      qobject_cast<QWebChannel*>(view->property("webChannel").value<QObject*>());
  auto* scripts = view->property("userScripts").value<QObject*>();
  if (!webChannel || !scripts)
    return nullptr;
  auto* channel = new PageQueryChannel(view, webChannel, MakeHandler());
  const QWebEngineScript script = RouterScript(ScriptSource(*channel));
  // If the script cannot be inserted, the channel is deleted, so no half-attached channel remains.
  if (!QMetaObject::invokeMethod(scripts, "insert",
                                 Q_ARG(QWebEngineScript, script))) {
    delete channel;
    return nullptr;
  }
  channels_.erase(std::remove(channels_.begin(), channels_.end(), nullptr),
                  channels_.end());
  channels_.emplace_back(channel);
  return channel;
}

PageQueryChannel* QueryRouter::ChannelOf(const QObject* page) {
  // Looks only at the object's direct children; the result is null when no channel is attached.
  return page->findChild<PageQueryChannel*>(QString(),
                                            Qt::FindDirectChildrenOnly);
}

void QueryRouter::OnBeforeBrowse(QObject* page) {
  for (const auto& channel : channels_) {
    // Only channels whose parent is this page get their pending queries canceled. Queries of other
    // pages keep running.
    if (channel && channel->parent() == page)
      channel->CancelPending();
  }
}
