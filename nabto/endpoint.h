#ifndef NABTO_ENDPOINT_H_
#define NABTO_ENDPOINT_H_

#include <netinet/in.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace nabto {

// Devices listen here unless configured otherwise.
inline constexpr uint16_t kDefaultDevicePort = 5570;

// An IPv4 address and UDP port, both in host order.
struct Endpoint {
  uint32_t address = 0;
  uint16_t port = 0;

  bool operator==(const Endpoint&) const = default;

  sockaddr_in ToSockaddr() const;
  static Endpoint FromSockaddr(const sockaddr_in& address);
  // "a.b.c.d:port".
  std::string ToString() const;
};

// "a.b.c.d:port", "localhost:port", or either without ":port" for the
// default device port. Port 1 to 65535 in decimal; nothing else.
std::optional<Endpoint> ParseEndpoint(std::string_view text);

// Endpoints separated by ",", ";" or white space; an empty text is an empty
// list. Nothing when any item is not an endpoint.
std::optional<std::vector<Endpoint>> ParseEndpointList(std::string_view text);

}  // namespace nabto

#endif  // NABTO_ENDPOINT_H_
