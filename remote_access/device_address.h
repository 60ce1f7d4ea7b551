#ifndef REMOTE_ACCESS_DEVICE_ADDRESS_H_
#define REMOTE_ACCESS_DEVICE_ADDRESS_H_

#include <optional>
#include <string_view>

namespace remote_access {

// Whether `id` may name a device: the library's one rule.
bool IsValidDeviceId(std::string_view id);

// The device id of an RPC address: what stands between "nabto://" (in any
// letter case) and the next "/". Addresses of other forms name no device
// and go to the library as they are, which refuses them.
std::optional<std::string_view> RpcDeviceId(std::string_view address);

// The device id of a stream argument ("ID?PAYLOAD"): cut at the first
// service domain suffix (without its dot) followed by "?". Arguments
// without one name no device.
std::optional<std::string_view> StreamDeviceId(std::string_view argument);

}  // namespace remote_access

#endif  // REMOTE_ACCESS_DEVICE_ADDRESS_H_
