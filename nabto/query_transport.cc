#include "nabto/query_transport.h"

#include <algorithm>
#include <optional>
#include <utility>

#include "nabto/rpc_codec.h"
#include "nabto/udp_socket.h"

namespace nabto {
namespace {

// How often a waiting exchange asks whether to give up.
constexpr auto kGiveUpCheck = std::chrono::milliseconds(100);

}  // namespace

DatagramQueryTransport::DatagramQueryTransport(
    std::vector<std::chrono::milliseconds> waits,
    std::function<bool()> giveUp)
    : waits_(std::move(waits)), giveUp_(std::move(giveUp)) {}

QueryTransport::Result DatagramQueryTransport::Exchange(
    const Endpoint& device,
    std::string_view request,
    uint32_t sequence) {
  Result result;
  // One socket per thread, kept between exchanges: a late reply to an
  // earlier exchange carries another sequence number and is read over.
  thread_local std::optional<UdpSocket> socket;
  if (!socket)
    socket = UdpSocket::Open(/*broadcast=*/false);
  if (!socket) {
    result.outcome = Outcome::kNoNetwork;
    return result;
  }
  for (const std::chrono::milliseconds wait : waits_) {
    if (GaveUp())
      break;
    socket->SendTo(device, request);
    ++result.sends;
    const auto deadline = UdpSocket::Clock::now() + wait;
    while (true) {
      const auto slice =
          std::min(deadline, UdpSocket::Clock::now() + kGiveUpCheck);
      auto datagram = socket->Receive(slice);
      if (!datagram) {
        if (UdpSocket::Clock::now() >= deadline || GaveUp())
          break;
        continue;
      }
      if (datagram->from != device)
        continue;
      const auto reply = ParseQueryReply(datagram->bytes);
      if (!reply || reply->sequence != sequence)
        continue;
      result.outcome = Outcome::kReply;
      result.datagram = std::move(datagram->bytes);
      return result;
    }
  }
  result.outcome = Outcome::kNoReply;
  return result;
}

}  // namespace nabto
