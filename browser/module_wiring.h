#ifndef BROWSER_MODULE_WIRING_H_
#define BROWSER_MODULE_WIRING_H_

#include "bridge/bridge_operations.h"

class CommandLine;

// Where start-up meets the core modules: their start and stop in the order
// of the entry sequence, and the bridge operations each supplies.
namespace wiring {

// Before the engine starts; the result is not looked at.
void StartRemoteAccess(const CommandLine& commandLine);
// After the main loop has ended; waits for running fetches.
void StopRemoteAccess();
void AddRemoteAccessOperations(bridge::BridgeOperations& operations);

// With the engine; chooses the update server.
void CreatePackageUpdater(const CommandLine& commandLine);
// Once the main loop has ended, before anything waits for workers: every
// transfer ends within about a second and the update run stops.
void CancelPackageTransfers();
// First thing at engine shutdown; waits for the update thread.
void DeletePackageUpdater();
void AddPackageOperations(bridge::BridgeOperations& operations);

}  // namespace wiring

#endif  // BROWSER_MODULE_WIRING_H_
