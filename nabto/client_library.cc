/*
 * Keeps the process-wide client library state in one Library object and gives short, locked
 * accessors to it: the session map, the remembered devices, the set of device ids marked for
 * connection queries only, the configuration, the transport and the device key file. Callers take
 * a snapshot under library.mutex and do slow work, such as discovery or reading keys, outside it.
 * FindDevice checks the remembered devices first and otherwise runs discovery on the endpoints
 * from DiscoveryEndpoints, then stores what was found. Device ids pass through FoldDeviceId before
 * every map lookup, so ids that differ only in spelling share one entry.
 */
#include "nabto/client_library.h"

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <random>

#include "nabto/rpc_request.h"
#include "platform/message_log.h"

namespace nabto {
namespace {

// Returns a copy taken under the lock, so the caller holds no reference into the map.
std::optional<FoundDevice> RememberedDevice(std::string_view deviceId) {
  Library& library = State();
  std::lock_guard lock(library.mutex);
  const auto found = library.devices.find(FoldDeviceId(deviceId));
  if (found == library.devices.end())
    return std::nullopt;
  return found->second;
}

}  // namespace

Library& State() {
  // Allocated once and never deleted, so it stays valid even while other static objects are being
  // destroyed at exit.
  static Library* const library = new Library;
  return *library;
}

uint32_t NextSequence() {
  // Starts at a random value so sequences differ between runs. The unsigned counter wraps at 2^32
  // instead of overflowing.
  static std::atomic<uint32_t> sequence{std::random_device{}()};
  return sequence.fetch_add(1);
}

// Gives C callers a NUL-terminated copy from malloc, which they must release with free. Returns
// null if malloc fails. An embedded NUL is copied, but the C string ends at it.
char* CopyOut(std::string_view text) {
  auto* copy = static_cast<char*>(std::malloc(text.size() + 1));
  if (copy) {
    std::memcpy(copy, text.data(), text.size());
    copy[text.size()] = '\0';
  }
  return copy;
}

bool IsStarted() {
  Library& library = State();
  std::lock_guard lock(library.mutex);
  return library.started;
}

// The handle's pointer value is the map key; an unknown handle gives null.
std::shared_ptr<Session> FindSession(nabto_handle_t handle) {
  Library& library = State();
  std::lock_guard lock(library.mutex);
  const auto found = library.sessions.find(reinterpret_cast<uintptr_t>(handle));
  return found == library.sessions.end() ? nullptr : found->second;
}

std::shared_ptr<const LibraryConfig> CurrentConfig() {
  Library& library = State();
  std::lock_guard lock(library.mutex);
  return library.config;
}

// Reads everything under one lock so the snapshot is consistent. The checks run after the lock is
// released, and not-started is reported before a bad handle.
nabto_status_t TakeSessionContext(nabto_handle_t handle, CallContext& context) {
  {
    Library& library = State();
    std::lock_guard lock(library.mutex);
    context.started = library.started;
    const auto found =
        library.sessions.find(reinterpret_cast<uintptr_t>(handle));
    if (found != library.sessions.end())
      context.session = found->second;
    context.config = library.config;
    context.transport = library.transport;
  }
  if (!context.started)
    return NABTO_API_NOT_INITIALIZED;
  if (!context.session)
    return NABTO_INVALID_SESSION;
  return NABTO_OK;
}

// Local discovery targets come first; extra targets follow in their own order, each skipped if
// already present.
std::vector<Endpoint> DiscoveryEndpoints(const LibraryConfig& config) {
  std::vector<Endpoint> endpoints;
  if (config.localDiscovery)
    endpoints =
        LocalDiscoveryTargets(config.discoveryPort, config.broadcastDiscovery);
  for (const Endpoint& extra : config.extraTargets) {
    if (std::find(endpoints.begin(), endpoints.end(), extra) == endpoints.end())
      endpoints.push_back(extra);
  }
  return endpoints;
}

// Remembering a device also clears its connection-queries-only mark.
void RememberDevices(const std::vector<FoundDevice>& found) {
  Library& library = State();
  std::lock_guard lock(library.mutex);
  for (const FoundDevice& device : found) {
    const std::string id = FoldDeviceId(device.deviceId);
    library.devices[id] = device;
    library.connectionQueries.erase(id);
  }
}

// A device that stopped answering is looked for afresh next time, unless
// it has been found elsewhere meanwhile.
void ForgetDevice(std::string_view deviceId, const Endpoint& endpoint) {
  Library& library = State();
  std::lock_guard lock(library.mutex);
  const auto found = library.devices.find(FoldDeviceId(deviceId));
  // Erased only if the stored endpoint matches, so an entry found at another endpoint meanwhile is
  // kept.
  if (found != library.devices.end() && found->second.endpoint == endpoint)
    library.devices.erase(found);
}

std::optional<FoundDevice> FindDevice(const std::string& deviceId,
                                      const LibraryConfig& config) {
  if (config.rememberDevices) {
    // A remembered device is returned without any network discovery.
    if (auto known = RememberedDevice(deviceId))
      return known;
  }
  const std::vector<Endpoint> endpoints = DiscoveryEndpoints(config);
  // Asked for in lower case, as devices spell their ids.
  const auto found = Discover(endpoints, FoldDeviceId(deviceId),
                              config.discoveryWindow, NextSequence());
  // When nothing answers, the cache and the connection-queries marks are left as they were.
  if (found.empty())
    return std::nullopt;
  // Without remembering, only the connection-queries-only mark for the asked id is cleared.
  if (config.rememberDevices) {
    RememberDevices(found);
  } else {
    Library& library = State();
    std::lock_guard lock(library.mutex);
    library.connectionQueries.erase(FoldDeviceId(deviceId));
  }
  // The first answer is returned; with remembering on, every device that answered is stored.
  return found.front();
}

// The device's key, from the key file named by the configuration or the
// one in the home folder. A device that must fail is told on standard
// error (never with a key).
DeviceKeyLookup LookupDeviceKey(std::string_view deviceId,
                                const LibraryConfig& config) {
  Library& library = State();
  // An empty deviceKeysFile means the key file in the home folder; homeFolder is read under the
  // lock.
  std::string path = config.deviceKeysFile;
  if (path.empty()) {
    std::lock_guard lock(library.mutex);
    path = (std::filesystem::path(library.homeFolder) / kDeviceKeysFileName)
               .string();
  }
  // SetPath is called only when the path differs from the one in use.
  if (library.deviceKeys.Path() != path)
    library.deviceKeys.SetPath(path);
  DeviceKeyLookup lookup = library.deviceKeys.Lookup(deviceId);
  // The log line carries the device id and the reason.
  if (lookup.kind == DeviceKeyLookup::Kind::kFailed) {
    platform::LogMessage("Device %.*s: %s", static_cast<int>(deviceId.size()),
                         deviceId.data(), lookup.reason.c_str());
  }
  return lookup;
}

bool ConnectionQueriesOnly(std::string_view deviceId) {
  Library& library = State();
  std::lock_guard lock(library.mutex);
  return library.connectionQueries.contains(FoldDeviceId(deviceId));
}

// Creates the stream engine on first use under the session's lock, so later calls share it and the
// configuration of the first call is kept. A closed session yields null.
std::shared_ptr<StreamEngine> SessionEngine(Session& session,
                                            const LibraryConfig& config) {
  std::lock_guard lock(session.mutex);
  if (session.closed)
    return nullptr;
  if (!session.streams)
    session.streams =
        std::make_shared<StreamEngine>(config.streams, config.giveUp);
  return session.streams;
}

}  // namespace nabto
