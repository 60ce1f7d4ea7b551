#ifndef BROWSER_QUERY_ROUTER_H_
#define BROWSER_QUERY_ROUTER_H_

#include <QObject>
#include <QPointer>
#include <QString>
#include <QUrl>
#include <QVariantList>
#include <functional>
#include <map>
#include <memory>
#include <utility>
#include <vector>

#include "bridge/bridge_operations.h"
#include "bridge/bridge_query_handler.h"

class PageFrameQt;
class QWebChannel;
class QWebEnginePage;

// One page's end of the router, published on the page's web channel. Its
// slots are called by the page script; `answered` goes back to it.
class PageQueryChannel : public QObject {
  Q_OBJECT

 public:
  using Handler = std::function<bool(const std::shared_ptr<PageFrameQt>&,
                                     int64_t,
                                     const std::string&,
                                     bool,
                                     const std::shared_ptr<bridge::QueryCallback>&)>;

  PageQueryChannel(QWebEnginePage* page, Handler handler);
  // An off-screen page's view: published on the view's own web channel.
  PageQueryChannel(QObject* view, QWebChannel* viewChannel, Handler handler);
  ~PageQueryChannel() override;

  // Fails every pending query; their late answers go nowhere.
  void CancelPending();
  // GUI thread: hands an answer to the page if its query is still pending.
  void Deliver(const QString& token,
               int id,
               bool success,
               int code,
               const QString& text);

  bool editableFocus() const { return editableFocus_; }
  // Handed to the page script of local documents only; other documents
  // that reach the channel do not know it.
  const QString& key() const { return key_; }
  const std::shared_ptr<PageFrameQt>& frame() const { return frame_; }

  // Answers given before the handler returns come back as the call's
  // result, [success, code, text] each, sparing the page a message per
  // query; later ones go out through `answered`.
  // Declined unhandled unless `key` is this page's and the page shows a
  // local document (IsLocalPage).
  Q_INVOKABLE QVariantList query(const QString& key,
                                 const QString& token,
                                 int id,
                                 const QString& request,
                                 bool persistent);
  Q_INVOKABLE void cancel(const QString& token, int id);
  Q_INVOKABLE void focusChanged(bool editable);
  // A JSON list of [x, y, width, height, draggable].
  Q_INVOKABLE void draggableRegionsChanged(const QString& regions);

 signals:
  void regionsChanged(const QString& regions);
  void answered(const QString& token,
                int id,
                bool success,
                int code,
                const QString& text);

 private:
  struct Pending {
    bool persistent = false;
  };
  // A query the handler has not returned from yet. Nested when the handler
  // runs an event loop (a message box) in which the page asks again.
  struct Taking {
    std::pair<QString, int> key;
    QVariantList answers;
    Taking* outer = nullptr;
  };

  Handler handler_;
  const QString key_;
  std::shared_ptr<PageFrameQt> frame_;
  QWebChannel* channel_;
  std::map<std::pair<QString, int>, Pending> pending_;
  Taking* taking_ = nullptr;
  bool editableFocus_ = false;
};

// The host side of the router: puts the page script into pages, connects
// them to the one bridge handler and keeps their pending queries.
class QueryRouter {
 public:
  explicit QueryRouter(bridge::WindowOpener& windows);
  ~QueryRouter();

  // The operations every router's handler gets; set once at start-up.
  static void SetOperations(bridge::BridgeOperations operations);

  // Also serves pages from the origin of `url` to pages attached after
  // this: the bridge benchmark's page comes from a local server, for the
  // finer clock the engine gives only to cross-origin isolated pages.
  static void ServeOriginForTesting(const QUrl& url);

  // GUI thread. The page gets the script and a channel; the channel lives
  // as long as the page.
  PageQueryChannel* AttachPage(QWebEnginePage* page);
  // The same for an off-screen page's view; null when the view lacks what
  // the bridge needs.
  PageQueryChannel* AttachView(QObject* view);
  // The channel of `page` (or view), if attached.
  static PageQueryChannel* ChannelOf(const QObject* page);
  // A navigation of `page` (or view) cancels its pending queries.
  void OnBeforeBrowse(QObject* page);

  static constexpr int kCanceledCode = bridge::kDeclinedCode;
  static constexpr const char* kCanceledMessage = bridge::kDeclinedMessage;

 private:
  PageQueryChannel::Handler MakeHandler();
  QString ScriptSource(const PageQueryChannel& channel) const;

  bridge::BridgeQueryHandler handler_;
  std::vector<QPointer<PageQueryChannel>> channels_;
};

#endif  // BROWSER_QUERY_ROUTER_H_
