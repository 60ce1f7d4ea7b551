/*
 * Pulls the device id out of an RPC address or a stream argument, as a view into the given text.
 */
#include "remote_access/device_address.h"

#include <string>

#include "nabto/rpc_request.h"
#include "remote_access/remote_access_client.h"

namespace remote_access {

bool IsValidDeviceId(std::string_view id) {
  return nabto::IsValidDeviceId(id);
}

std::optional<std::string_view> RpcDeviceId(std::string_view address) {
  constexpr std::string_view kScheme = "nabto://";
  if (address.size() < kScheme.size())
    return std::nullopt;
  for (size_t i = 0; i < kScheme.size(); ++i) {
    const char c = address[i];
    if ((c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c) !=
        kScheme[i]) {
      return std::nullopt;
    }
  }
  address.remove_prefix(kScheme.size());
  return address.substr(0, address.find('/'));
}

std::optional<std::string_view> StreamDeviceId(std::string_view argument) {
  // The mark is the service suffix without its dot plus "?"; the id ends just before the "?", so
  // "d1.nabto.example?ping" gives "d1.nabto.example".
  const std::string mark =
      std::string(kServiceDeviceDomainSuffix.substr(1)) + "?";
  const size_t at = argument.find(mark);
  if (at == std::string_view::npos)
    return std::nullopt;
  return argument.substr(0, at + mark.size() - 1);
}

}  // namespace remote_access
