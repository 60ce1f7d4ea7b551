#ifndef BRIDGE_BRIDGE_QUERY_HANDLER_H_
#define BRIDGE_BRIDGE_QUERY_HANDLER_H_

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "bridge/bridge_operations.h"
#include "bridge/page_frame.h"
#include "bridge/query_callback.h"
#include "bridge/window_opener.h"

namespace bridge {

// Answers the pages' "Nabto." requests. One per message router; used on the
// GUI thread only.
class BridgeQueryHandler {
 public:
  // `windows` must outlive the handler.
  explicit BridgeQueryHandler(WindowOpener& windows,
                              BridgeOperations operations = {});
  BridgeQueryHandler(const BridgeQueryHandler&) = delete;
  BridgeQueryHandler& operator=(const BridgeQueryHandler&) = delete;

  // Replaces the operations; workers already started keep their own.
  void SetOperations(BridgeOperations operations);

  // Handles one page query (`request` in UTF-8) from `frame`. True when the
  // query is taken: answered now, or answered later by a worker or the
  // updater, or left pending by them. False when it is declined; the router
  // then fails it with -1, "The query has been canceled". `callback` is
  // answered at most once, and never when false is returned.
  bool OnQuery(const std::shared_ptr<PageFrame>& frame,
               int64_t queryId,
               const std::string& request,
               bool persistent,
               const std::shared_ptr<QueryCallback>& callback);

 private:
  WindowOpener& windows_;
  BridgeOperations operations_;
};

// The "Nabto.GetVersion" answer for a product version "a.b.c.d": "SW a.b.c.d"
// with each number as a decimal of up to 16 bits. Nothing for any other
// version text.
std::optional<std::string> VersionAnswer(std::string_view productVersion);

}  // namespace bridge

#endif  // BRIDGE_BRIDGE_QUERY_HANDLER_H_
