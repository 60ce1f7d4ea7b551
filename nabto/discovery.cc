/*
 * Builds and parses discovery datagrams and runs one discovery round over UDP. Discover encodes a
 * single request and sends it to every endpoint at each offset in kDiscoverySends. Between sends
 * it waits on the socket until the next send or the end of the window, and parses each datagram
 * with ParseDiscoveryReply, keeping each device's first reply. LocalDiscoveryTargets builds the
 * endpoint list from the up IPv4 interfaces through BroadcastAddress, then adds loopback.
 */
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

// Three 32-bit words and an address word fill bytes 0 to 15; the 16-bit port is at 16, so records
// start at 18.
constexpr size_t kRecordsOffset = 18;
constexpr uint8_t kTextRecord = 1;
// Preshared-key connections supported.
constexpr uint8_t kPskRecord = 6;

// A linear search keeps the endpoints in the order they were first added.
void AddOnce(std::vector<Endpoint>& endpoints, const Endpoint& endpoint) {
  if (std::find(endpoints.begin(), endpoints.end(), endpoint) ==
      endpoints.end()) {
    endpoints.push_back(endpoint);
  }
}

}  // namespace

// A 12-byte header of query word, sequence and zero, then the target and a zero byte; for example,
// "*" ends the datagram with '*' '\0'.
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
  // A reply must carry the reply flag on the query word and echo the sequence. A datagram shorter
  // than 18 bytes is rejected before any read.
  if (datagram.size() < kRecordsOffset ||
      ReadUint32(datagram, 0) != (kReplyFlag | kDiscoveryQuery) ||
      ReadUint32(datagram, 4) != sequence || ReadUint32(datagram, 8) != 0) {
    return std::nullopt;
  }
  DiscoveryReply reply;
  reply.port = ReadUint16(datagram, 16);
  int texts = 0;
  size_t position = kRecordsOffset;
  while (position < datagram.size()) {
    const auto type = static_cast<uint8_t>(datagram[position]);
    // The search starts after the type byte, so a type byte of zero is not taken as the
    // terminator.
    const size_t end = datagram.find('\0', position + 1);
    if (end == std::string_view::npos)
      break;
    const std::string_view text =
        datagram.substr(position + 1, end - position - 1);
    position = end + 1;
    // The PSK record is checked before the text filter, so it counts in any position, even after
    // two texts.
    if (type == kPskRecord && text == "1")
      reply.pskSupported = true;
    // For example, records (1,"dev"), (6,"1"), (1,""), (1,"fw") give deviceId "dev", firmware "fw"
    // and pskSupported.
    if (type != kTextRecord || text.empty() || texts >= 2)
      continue;
    (texts == 0 ? reply.deviceId : reply.firmware).assign(text);
    ++texts;
  }
  if (!IsValidDeviceId(reply.deviceId))
    return std::nullopt;
  return reply;
}

std::optional<uint32_t> BroadcastAddress(uint32_t address,
                                         uint32_t netmask,
                                         uint32_t configured) {
  // An address added without "brd" reports no broadcast address, or (from
  // getifaddrs) the interface's own address in its place: then the directed
  // broadcast of its subnet. /31 and /32 subnets have none.
  if (configured != 0 && configured != address)
    return configured;
  if (address == 0 || (~netmask & 0xFFFFFFFFu) < 3)
    return std::nullopt;
  return address | ~netmask;
}

std::vector<Endpoint> LocalDiscoveryTargets(uint16_t port, bool broadcast) {
  std::vector<Endpoint> endpoints;
  ifaddrs* interfaces = nullptr;
  if (broadcast && getifaddrs(&interfaces) == 0) {
    // Gives 0 for a missing or non-IPv4 sockaddr, which BroadcastAddress reads as "none
    // configured" or as no address.
    const auto ipv4 = [](const sockaddr* address) -> uint32_t {
      if (!address || address->sa_family != AF_INET)
        return 0;
      return Endpoint::FromSockaddr(
                 *reinterpret_cast<const sockaddr_in*>(address))
          .address;
    };
    for (const ifaddrs* item = interfaces; item; item = item->ifa_next) {
      if (!item->ifa_addr || item->ifa_addr->sa_family != AF_INET ||
          !(item->ifa_flags & IFF_UP) || !(item->ifa_flags & IFF_BROADCAST)) {
        continue;
      }
      const auto address =
          BroadcastAddress(ipv4(item->ifa_addr), ipv4(item->ifa_netmask),
                           ipv4(item->ifa_broadaddr));
      if (address)
        AddOnce(endpoints, Endpoint{*address, port});
    }
    freeifaddrs(interfaces);
  }
  // Loopback is added even without `broadcast`, and only once.
  AddOnce(endpoints, Endpoint{INADDR_LOOPBACK, port});
  return endpoints;
}

std::vector<FoundDevice> Discover(std::span<const Endpoint> endpoints,
                                  std::string_view target,
                                  std::chrono::milliseconds window,
                                  uint32_t sequence) {
  std::vector<FoundDevice> found;
  auto socket = UdpSocket::Open(/*broadcast=*/true);
  // Without a socket the round ends at once with nothing found.
  if (!socket)
    return found;
  const std::string request = EncodeDiscoveryRequest(sequence, target);
  const bool oneDevice = target != "*";
  const auto start = UdpSocket::Clock::now();
  const auto deadline = start + window;
  // The request goes out again inside the window, so that one lost
  // datagram each way does not hide a device; the same sequence number,
  // so a late answer to an earlier copy counts too.
  size_t sent = 0;
  // Sends are checked before the deadline, so several overdue copies go out back to back, and a
  // copy due at the very moment of the deadline still goes out.
  for (;;) {
    const auto now = UdpSocket::Clock::now();
    if (sent < kDiscoverySends.size() && now >= start + kDiscoverySends[sent]) {
      for (const Endpoint& endpoint : endpoints)
        socket->SendTo(endpoint, request);
      ++sent;
      continue;
    }
    if (now >= deadline)
      break;
    auto wakeUp = deadline;
    // The wait ends at the next send time, so resends are not delayed by a quiet socket.
    if (sent < kDiscoverySends.size())
      wakeUp = std::min(wakeUp, start + kDiscoverySends[sent]);
    auto datagram = socket->Receive(wakeUp);
    // With no datagram, the loop returns to the top, where the due send and the deadline are
    // checked again.
    if (!datagram)
      continue;
    const auto reply = ParseDiscoveryReply(datagram->bytes, sequence);
    // With a single target, replies from other ids are ignored; ids are compared with
    // SameDeviceId.
    if (!reply || (oneDevice && !SameDeviceId(reply->deviceId, target)))
      continue;
    const bool known =
        std::any_of(found.begin(), found.end(), [&](const FoundDevice& d) {
          return SameDeviceId(d.deviceId, reply->deviceId);
        });
    if (known)
      continue;
    // The address comes from the datagram's source; the port comes from the reply unless it is 0.
    Endpoint endpoint = datagram->from;
    if (reply->port != 0)
      endpoint.port = reply->port;
    found.push_back(
        FoundDevice{reply->deviceId, endpoint, reply->pskSupported});
    if (oneDevice)
      break;
  }
  return found;
}

}  // namespace nabto
