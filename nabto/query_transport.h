#ifndef NABTO_QUERY_TRANSPORT_H_
#define NABTO_QUERY_TRANSPORT_H_

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "nabto/endpoint.h"

namespace nabto {

// Carries one encoded application query to a device and brings back its
// reply. The connectionless datagram path is below; a path through a local
// connection (tag 0 inside the connection) can stand beside it without the
// RPC code above noticing.
class QueryTransport {
 public:
  enum class Outcome { kReply, kNoReply, kNoNetwork };

  struct Result {
    Outcome outcome = Outcome::kNoReply;
    std::string datagram;  // The reply whose sequence matched.
    int sends = 0;
  };

  virtual ~QueryTransport() = default;

  // `request` is a whole query datagram whose sequence number is
  // `sequence`. Callable from several threads at once.
  virtual Result Exchange(const Endpoint& device,
                          std::string_view request,
                          uint32_t sequence) = 0;
};

// One socket per calling thread; the same datagram is sent again after each
// wait of `waits` that passes without a matching reply, then the exchange
// fails. Datagrams from other senders, other sequence numbers and anything that
// is not a query reply are read over. `giveUp`, when given, is asked during
// the waits; true ends the exchange without a reply.
class DatagramQueryTransport final : public QueryTransport {
 public:
  explicit DatagramQueryTransport(std::vector<std::chrono::milliseconds> waits,
                                  std::function<bool()> giveUp = {});

  Result Exchange(const Endpoint& device,
                  std::string_view request,
                  uint32_t sequence) override;

 private:
  bool GaveUp() const { return giveUp_ && giveUp_(); }

  const std::vector<std::chrono::milliseconds> waits_;
  const std::function<bool()> giveUp_;
};

}  // namespace nabto

#endif  // NABTO_QUERY_TRANSPORT_H_
