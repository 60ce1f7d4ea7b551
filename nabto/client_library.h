#ifndef NABTO_CLIENT_LIBRARY_H_
#define NABTO_CLIENT_LIBRARY_H_

// The library's process-wide state behind the C calls: sessions with their
// interfaces, handle tables, remembered device addresses and keys.

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "nabto/device_keys.h"
#include "nabto/discovery.h"
#include "nabto/interface_xml.h"
#include "nabto/library_config.h"
#include "nabto/nabto_client_api.h"
#include "nabto/query_transport.h"
#include "nabto/stream_engine.h"

namespace nabto {

struct Session {
  std::mutex mutex;
  bool closed = false;
  // Made at the first stream; shut down when the session closes.
  std::shared_ptr<StreamEngine> streams;
  std::shared_ptr<const Interface> defaultInterface;
  // By folded device id, as every table of devices here.
  std::map<std::string, std::shared_ptr<const Interface>, std::less<>>
      deviceInterfaces;
};

// Process-wide; never destroyed, so that a worker thread still inside a
// call at exit finds it whole.
struct Library {
  std::mutex mutex;
  bool started = false;
  std::string homeFolder;
  // Replaced whole when the configuration changes; calls keep the one they
  // started with.
  std::shared_ptr<const LibraryConfig> config =
      std::make_shared<LibraryConfig>();
  std::shared_ptr<QueryTransport> transport =
      std::make_shared<DatagramQueryTransport>(config->resendWaits,
                                               config->giveUp);
  // Handles are numbers, never pointers: a closed or made-up handle finds
  // nothing instead of freed memory.
  std::map<uintptr_t, std::shared_ptr<Session>> sessions;
  uintptr_t nextHandle = 1;
  // Where each device answered last.
  std::map<std::string, FoundDevice, std::less<>> devices;
  // Devices that answer queries only inside a connection, until they are
  // looked up again.
  std::set<std::string, std::less<>> connectionQueries;
  // Stream handles, numbers like session handles: the engine that holds
  // the stream and its key there.
  struct StreamHandle {
    std::shared_ptr<StreamEngine> engine;
    uint64_t key = 0;
  };
  std::map<uintptr_t, StreamHandle> streams;
  uintptr_t nextStream = 1;
  DeviceKeyStore deviceKeys;
};

Library& State();
uint32_t NextSequence();
// A copy for the caller to release with nabtoFree; null when out of memory.
char* CopyOut(std::string_view text);

bool IsStarted();
std::shared_ptr<Session> FindSession(nabto_handle_t handle);
std::shared_ptr<const LibraryConfig> CurrentConfig();

// What one invocation works with, taken under one lock.
struct CallContext {
  bool started = false;
  std::shared_ptr<Session> session;
  std::shared_ptr<const LibraryConfig> config;
  std::shared_ptr<QueryTransport> transport;
};

// What a call on `handle` works with, for a call that needs a started
// library and an open session: NABTO_OK, or the status that says which is
// missing.
nabto_status_t TakeSessionContext(nabto_handle_t handle, CallContext& context);

std::vector<Endpoint> DiscoveryEndpoints(const LibraryConfig& config);
void RememberDevices(const std::vector<FoundDevice>& found);
// A device that stopped answering is looked for afresh next time, unless
// it has been found elsewhere meanwhile.
void ForgetDevice(std::string_view deviceId, const Endpoint& endpoint);
std::optional<FoundDevice> FindDevice(const std::string& deviceId,
                                      const LibraryConfig& config);
// The device's key, from the key file named by the configuration or the
// one in the home folder. A device that must fail is told on standard
// error (never with a key).
DeviceKeyLookup LookupDeviceKey(std::string_view deviceId,
                                const LibraryConfig& config);
bool ConnectionQueriesOnly(std::string_view deviceId);
std::shared_ptr<StreamEngine> SessionEngine(Session& session,
                                            const LibraryConfig& config);

}  // namespace nabto

#endif  // NABTO_CLIENT_LIBRARY_H_
