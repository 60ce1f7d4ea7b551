#include <cstdlib>
#include <optional>
#include <string>

#include "browser/command_line.h"
#include "browser/module_wiring.h"
#include "platform/data_folder.h"
#include "platform/message_log.h"
#include "remote_access/remote_access_client.h"

namespace wiring {
namespace {

using remote_access::RemoteAccessClient;

// Extra discovery targets, "host:port" separated by commas: simulated
// devices on this machine, or devices that broadcasts do not reach. The
// switch wins over the environment variable.
constexpr char kDiscoveryTargetsSwitch[] = "discovery-targets";
constexpr char kDiscoveryTargetsVariable[] = "VARNO_DISCOVERY_TARGETS";
// "off": discovery asks only 127.0.0.1 and the extra targets, nothing goes
// to the networks' broadcast addresses.
constexpr char kDiscoveryBroadcastSwitch[] = "discovery-broadcast";
constexpr char kDiscoveryBroadcastVariable[] = "VARNO_DISCOVERY_BROADCAST";
// The devices' preshared keys, in place of the library's own device_keys.
constexpr char kDeviceKeysSwitch[] = "device-keys";
constexpr char kDeviceKeysVariable[] = "VARNO_DEVICE_KEYS";

// The bridge builds the devices text in a buffer of this size.
constexpr size_t kSearchReplyCapacity = 40000;

}  // namespace

void StartRemoteAccess(const CommandLine& commandLine) {
  const std::string targets = commandLine.GetSetting(
      kDiscoveryTargetsSwitch, kDiscoveryTargetsVariable);
  if (!RemoteAccessClient::SetDiscoveryTargets(targets)) {
    platform::LogMessage(
        "Ignoring the discovery targets \"%s\": not a list of "
        "host:port.",
        targets.c_str());
  }
  const std::string broadcast = commandLine.GetSetting(
      kDiscoveryBroadcastSwitch, kDiscoveryBroadcastVariable);
  if (broadcast == "off") {
    RemoteAccessClient::SetDiscoveryBroadcast(false);
  } else if (!broadcast.empty() && broadcast != "on") {
    platform::LogMessage("Ignoring --%s=%s: the value is \"on\" or \"off\".",
                         kDiscoveryBroadcastSwitch, broadcast.c_str());
  }
  RemoteAccessClient::SetDeviceKeysFile(
      commandLine.GetSetting(kDeviceKeysSwitch, kDeviceKeysVariable));
  // Without remote access the program goes on; fetches stay unanswered.
  RemoteAccessClient::Startup(platform::DataFolderPath());
}

void StopRemoteAccess() {
  RemoteAccessClient::Shutdown();
}

void AddRemoteAccessOperations(bridge::BridgeOperations& operations) {
  operations.invokeRpc = [](const std::string& rpcAddress) {
    return RemoteAccessClient::InvokeRpc(rpcAddress);
  };
  operations.listLocalDevices = []() -> std::optional<std::string> {
    std::string text;
    if (RemoteAccessClient::ListLocalDevices(text, kSearchReplyCapacity) != 0)
      return std::nullopt;
    return text;
  };
  operations.setDeviceInterface = [](const std::string& deviceId,
                                     int32_t firmwareNumber,
                                     std::string* pageAddress) {
    return RemoteAccessClient::SetDeviceInterface(deviceId, firmwareNumber,
                                                  pageAddress);
  };
  operations.buildPackagePageAddress = [](const std::string& folderName) {
    return RemoteAccessClient::BuildPackagePageAddress(folderName);
  };
  operations.exchangeOverStream = [](const std::string& argument) {
    return RemoteAccessClient::ExchangeOverStream(argument);
  };
}

}  // namespace wiring
