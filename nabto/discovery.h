#ifndef NABTO_DISCOVERY_H_
#define NABTO_DISCOVERY_H_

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
};

// A discovery reply to the request with `sequence`: 0x00800001, the
// sequence, 0, an address word, the device's port, then records of a type
// byte and a zero-terminated text. The first type-1 record is the device
// id, the second the firmware; empty records (stray bytes) are dropped and
// an unterminated last record ends the list. Nothing unless the header
// matches and the id is a valid device id.
std::optional<DiscoveryReply> ParseDiscoveryReply(std::string_view datagram,
                                                  uint32_t sequence);

// The broadcast address of every up IPv4 interface that has one, then
// 127.0.0.1, each with `port`; no endpoint twice.
std::vector<Endpoint> LocalDiscoveryTargets(uint16_t port);

struct FoundDevice {
  std::string deviceId;
  Endpoint endpoint;
};

// Sends one discovery request for `target` to each endpoint and collects
// the replies that come within `window`, in arrival order, each device
// once (its first reply). For one exact id it returns at its first reply.
std::vector<FoundDevice> Discover(std::span<const Endpoint> endpoints,
                                  std::string_view target,
                                  std::chrono::milliseconds window,
                                  uint32_t sequence);

}  // namespace nabto

#endif  // NABTO_DISCOVERY_H_
