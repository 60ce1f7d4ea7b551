/*
 * Converts Endpoint between host-order fields and sockaddr_in, formats it as text, and parses the
 * text forms. ParseEndpointList splits the text on separators and passes each item to
 * ParseEndpoint, and the whole list fails on its first bad item.
 */
#include "nabto/endpoint.h"

#include <arpa/inet.h>

#include <cstring>

#include "platform/decimal_number.h"

namespace nabto {

sockaddr_in Endpoint::ToSockaddr() const {
  sockaddr_in result;
  // Zeroing clears sin_zero before the fields are set in network order.
  std::memset(&result, 0, sizeof result);
  result.sin_family = AF_INET;
  result.sin_addr.s_addr = htonl(address);
  result.sin_port = htons(port);
  return result;
}

Endpoint Endpoint::FromSockaddr(const sockaddr_in& address) {
  return Endpoint{ntohl(address.sin_addr.s_addr), ntohs(address.sin_port)};
}

std::string Endpoint::ToString() const {
  return std::to_string(address >> 24) + "." +
         std::to_string((address >> 16) & 0xFF) + "." +
         std::to_string((address >> 8) & 0xFF) + "." +
         std::to_string(address & 0xFF) + ":" + std::to_string(port);
}

std::optional<Endpoint> ParseEndpoint(std::string_view text) {
  Endpoint endpoint{0, kDefaultDevicePort};
  // The last colon splits host from port. Without a colon, substr(0, npos) takes the whole text as
  // the host and the default port stays.
  const size_t colon = text.rfind(':');
  std::string_view host = text.substr(0, colon);
  if (colon != std::string_view::npos) {
    const auto port = platform::ParseDigits(text.substr(colon + 1), 5);
    // Up to five digits are read, and 0 and values above 65535 such as 70000 are rejected.
    if (!port || *port == 0 || *port > 0xFFFF)
      return std::nullopt;
    endpoint.port = static_cast<uint16_t>(*port);
  }
  // Only the exact lowercase "localhost" is accepted.
  if (host == "localhost") {
    endpoint.address = INADDR_LOOPBACK;
    return endpoint;
  }
  // inet_pton takes exactly four decimal parts, no leading zeros tricks.
  if (host.empty() || host.size() > 15)
    return std::nullopt;
  char buffer[16] = {};
  host.copy(buffer, host.size());
  in_addr parsed;
  if (inet_pton(AF_INET, buffer, &parsed) != 1)
    return std::nullopt;
  endpoint.address = ntohl(parsed.s_addr);
  return endpoint;
}

std::optional<std::vector<Endpoint>> ParseEndpointList(std::string_view text) {
  std::vector<Endpoint> endpoints;
  const auto isSeparator = [](char c) {
    return c == ',' || c == ';' || c == ' ' || c == '\t' || c == '\n' ||
           c == '\r';
  };
  size_t i = 0;
  while (i < text.size()) {
    // Runs of separators are skipped, so "a,,b" and " a ; b " both give two endpoints.
    if (isSeparator(text[i])) {
      ++i;
      continue;
    }
    size_t end = i;
    while (end < text.size() && !isSeparator(text[end]))
      ++end;
    const auto endpoint = ParseEndpoint(text.substr(i, end - i));
    if (!endpoint)
      return std::nullopt;
    endpoints.push_back(*endpoint);
    i = end;
  }
  return endpoints;
}

}  // namespace nabto
