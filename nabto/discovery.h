#ifndef NABTO_DISCOVERY_H_
#define NABTO_DISCOVERY_H_

#include <array>
#include <chrono>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "nabto/endpoint.h"

namespace nabto {

// Asks every device ("*") or one device id to answer.
std::string EncodeDiscoveryRequest(uint32_t sequence, std::string_view target);

struct DiscoveryReply {
  std::string deviceId;
  std::string firmware;  // "-" or empty when the device gave none.
  uint16_t port = 0;     // 0: answer to the datagram's source port.
  bool pskSupported = false;  // Record type 6 "1".
};

// A discovery reply to the request with `sequence`: 0x00800001, the
// sequence, 0, an address word, the device's port, then records of a type
// byte and a zero-terminated text. The first type-1 record is the device
// id, the second the firmware; empty records (stray bytes) are dropped and
// an unterminated last record ends the list. Nothing unless the header
// matches and the id is a valid device id.
std::optional<DiscoveryReply> ParseDiscoveryReply(std::string_view datagram,
                                                  uint32_t sequence);

// Where an interface's broadcasts go: its configured broadcast address, or
// when it has none (0, or its own address), the directed broadcast of its
// subnet; nothing for /31 and /32 subnets. Host byte order.
std::optional<uint32_t> BroadcastAddress(uint32_t address,
                                         uint32_t netmask,
                                         uint32_t configured);

// With `broadcast`, the broadcast address of every up IPv4 interface that
// can broadcast; then 127.0.0.1; each with `port`, no endpoint twice.
std::vector<Endpoint> LocalDiscoveryTargets(uint16_t port, bool broadcast);

struct FoundDevice {
  std::string deviceId;
  Endpoint endpoint;
  bool pskSupported = false;
};

// When within the window the request goes out again.
inline constexpr std::array<std::chrono::milliseconds, 3> kDiscoverySends{
    std::chrono::milliseconds(0), std::chrono::milliseconds(100),
    std::chrono::milliseconds(200)};

// Sends a discovery request for `target` to each endpoint at each of
// kDiscoverySends that falls inside `window`, and collects the replies that
// come within it, in arrival order, each device once (its first reply). For
// one id (in any case) it returns at its first reply.
std::vector<FoundDevice> Discover(std::span<const Endpoint> endpoints,
                                  std::string_view target,
                                  std::chrono::milliseconds window,
                                  uint32_t sequence);

}  // namespace nabto

#endif  // NABTO_DISCOVERY_H_
