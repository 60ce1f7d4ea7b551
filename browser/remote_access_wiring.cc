#include "browser/command_line.h"
#include "browser/module_wiring.h"

namespace wiring {

void StartRemoteAccess(const CommandLine& /*commandLine*/) {}

void StopRemoteAccess() {}

void AddRemoteAccessOperations(bridge::BridgeOperations& /*operations*/) {}

}  // namespace wiring
