#include "nabto/discovery.h"

#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>

#include <algorithm>

#include "nabto/rpc_codec.h"
#include "nabto/rpc_request.h"
#include "nabto/udp_socket.h"

namespace nabto {
namespace {

constexpr size_t kRecordsOffset = 18;
constexpr uint8_t kTextRecord = 1;

void AddOnce(std::vector<Endpoint>& endpoints, const Endpoint& endpoint) {
  if (std::find(endpoints.begin(), endpoints.end(), endpoint) ==
      endpoints.end()) {
    endpoints.push_back(endpoint);
  }
}

}  // namespace

std::string EncodeDiscoveryRequest(uint32_t sequence, std::string_view target) {
  std::string datagram;
  AppendUint32(datagram, kDiscoveryQuery);
  AppendUint32(datagram, sequence);
  AppendUint32(datagram, 0);
  datagram += target;
  datagram += '\0';
  return datagram;
}

std::optional<DiscoveryReply> ParseDiscoveryReply(std::string_view datagram,
                                                  uint32_t sequence) {
  if (datagram.size() < kRecordsOffset ||
      ReadUint32(datagram, 0) != (kReplyFlag | kDiscoveryQuery) ||
      ReadUint32(datagram, 4) != sequence || ReadUint32(datagram, 8) != 0) {
    return std::nullopt;
  }
  DiscoveryReply reply;
  reply.port = ReadUint16(datagram, 16);
  int texts = 0;
  size_t position = kRecordsOffset;
  while (position < datagram.size() && texts < 2) {
    const auto type = static_cast<uint8_t>(datagram[position]);
    const size_t end = datagram.find('\0', position + 1);
    if (end == std::string_view::npos)
      break;
    const std::string_view text =
        datagram.substr(position + 1, end - position - 1);
    position = end + 1;
    if (type != kTextRecord || text.empty())
      continue;
    (texts == 0 ? reply.deviceId : reply.firmware).assign(text);
    ++texts;
  }
  if (!IsValidDeviceId(reply.deviceId))
    return std::nullopt;
  return reply;
}

std::vector<Endpoint> LocalDiscoveryTargets(uint16_t port) {
  std::vector<Endpoint> endpoints;
  ifaddrs* interfaces = nullptr;
  if (getifaddrs(&interfaces) == 0) {
    for (const ifaddrs* item = interfaces; item; item = item->ifa_next) {
      if (!item->ifa_addr || item->ifa_addr->sa_family != AF_INET ||
          !(item->ifa_flags & IFF_UP) || !(item->ifa_flags & IFF_BROADCAST) ||
          !item->ifa_broadaddr) {
        continue;
      }
      const auto& broadcast =
          *reinterpret_cast<const sockaddr_in*>(item->ifa_broadaddr);
      Endpoint endpoint = Endpoint::FromSockaddr(broadcast);
      endpoint.port = port;
      if (endpoint.address != 0)
        AddOnce(endpoints, endpoint);
    }
    freeifaddrs(interfaces);
  }
  AddOnce(endpoints, Endpoint{INADDR_LOOPBACK, port});
  return endpoints;
}

std::vector<FoundDevice> Discover(std::span<const Endpoint> endpoints,
                                  std::string_view target,
                                  std::chrono::milliseconds window,
                                  uint32_t sequence) {
  std::vector<FoundDevice> found;
  auto socket = UdpSocket::Open(/*broadcast=*/true);
  if (!socket)
    return found;
  const std::string request = EncodeDiscoveryRequest(sequence, target);
  for (const Endpoint& endpoint : endpoints)
    socket->SendTo(endpoint, request);
  const bool oneDevice = target != "*";
  const auto deadline = UdpSocket::Clock::now() + window;
  while (auto datagram = socket->Receive(deadline)) {
    const auto reply = ParseDiscoveryReply(datagram->bytes, sequence);
    if (!reply || (oneDevice && reply->deviceId != target))
      continue;
    const bool known = std::any_of(
        found.begin(), found.end(),
        [&](const FoundDevice& d) { return d.deviceId == reply->deviceId; });
    if (known)
      continue;
    Endpoint endpoint = datagram->from;
    if (reply->port != 0)
      endpoint.port = reply->port;
    found.push_back(FoundDevice{reply->deviceId, endpoint});
    if (oneDevice)
      break;
  }
  return found;
}

}  // namespace nabto
