#include "browser/command_line.h"
#include "browser/module_wiring.h"

namespace wiring {

void CreatePackageUpdater(const CommandLine& /*commandLine*/) {}

void DeletePackageUpdater() {}

void AddPackageOperations(bridge::BridgeOperations& /*operations*/) {}

}  // namespace wiring
