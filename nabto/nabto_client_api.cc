// The C calls over the protocol code: library state, sessions with their
// interfaces, remembered device addresses, RPC invoke and discovery.

#include "nabto/nabto_client_api.h"

#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <new>
#include <random>
#include <set>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "nabto/device_keys.h"
#include "nabto/discovery.h"
#include "nabto/interface_xml.h"
#include "nabto/library_config.h"
#include "nabto/query_transport.h"
#include "nabto/rpc_codec.h"
#include "nabto/rpc_request.h"
#include "nabto/stream_engine.h"

namespace nabto {
namespace {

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

Library& State() {
  static Library* const library = new Library;
  return *library;
}

uint32_t NextSequence() {
  static std::atomic<uint32_t> sequence{std::random_device{}()};
  return sequence.fetch_add(1);
}

char* CopyOut(std::string_view text) {
  auto* copy = static_cast<char*>(std::malloc(text.size() + 1));
  if (copy) {
    std::memcpy(copy, text.data(), text.size());
    copy[text.size()] = '\0';
  }
  return copy;
}

void SetText(char** place, std::string_view text) {
  if (place)
    *place = CopyOut(text);
}

// Runs `body`, turning an escaping exception into a status: nothing crosses
// the C calls.
template <typename Body>
nabto_status_t Guarded(Body&& body) {
  try {
    return body();
  } catch (const std::bad_alloc&) {
    return NABTO_OUT_OF_MEMORY;
  } catch (...) {
    return NABTO_INVALID_ARGUMENT;
  }
}

bool IsStarted() {
  Library& library = State();
  std::lock_guard lock(library.mutex);
  return library.started;
}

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

// What one invocation works with, taken under one lock.
struct CallContext {
  bool started = false;
  std::shared_ptr<Session> session;
  std::shared_ptr<const LibraryConfig> config;
  std::shared_ptr<QueryTransport> transport;
};

CallContext TakeContext(nabto_handle_t handle) {
  Library& library = State();
  std::lock_guard lock(library.mutex);
  CallContext context;
  context.started = library.started;
  const auto found = library.sessions.find(reinterpret_cast<uintptr_t>(handle));
  if (found != library.sessions.end())
    context.session = found->second;
  context.config = library.config;
  context.transport = library.transport;
  return context;
}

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

void RememberDevices(const std::vector<FoundDevice>& found) {
  Library& library = State();
  std::lock_guard lock(library.mutex);
  for (const FoundDevice& device : found) {
    const std::string id = FoldDeviceId(device.deviceId);
    library.devices[id] = device;
    library.connectionQueries.erase(id);
  }
}

std::optional<FoundDevice> RememberedDevice(std::string_view deviceId) {
  Library& library = State();
  std::lock_guard lock(library.mutex);
  const auto found = library.devices.find(FoldDeviceId(deviceId));
  if (found == library.devices.end())
    return std::nullopt;
  return found->second;
}

// A device that stopped answering is looked for afresh next time, unless
// it has been found elsewhere meanwhile.
void ForgetDevice(std::string_view deviceId, const Endpoint& endpoint) {
  Library& library = State();
  std::lock_guard lock(library.mutex);
  const auto found = library.devices.find(FoldDeviceId(deviceId));
  if (found != library.devices.end() && found->second.endpoint == endpoint)
    library.devices.erase(found);
}

std::optional<FoundDevice> FindDevice(const std::string& deviceId,
                                      const LibraryConfig& config) {
  if (config.rememberDevices) {
    if (auto known = RememberedDevice(deviceId))
      return known;
  }
  const std::vector<Endpoint> endpoints = DiscoveryEndpoints(config);
  // Asked for in lower case, as devices spell their ids.
  const auto found = Discover(endpoints, FoldDeviceId(deviceId),
                              config.discoveryWindow, NextSequence());
  if (found.empty())
    return std::nullopt;
  if (config.rememberDevices) {
    RememberDevices(found);
  } else {
    Library& library = State();
    std::lock_guard lock(library.mutex);
    library.connectionQueries.erase(FoldDeviceId(deviceId));
  }
  return found.front();
}

// The device's key, from the key file named by the configuration or the
// one in the home folder. A device that must fail is told on standard
// error (never with a key).
DeviceKeyLookup LookupDeviceKey(std::string_view deviceId,
                                const LibraryConfig& config) {
  Library& library = State();
  std::string path = config.deviceKeysFile;
  if (path.empty()) {
    std::lock_guard lock(library.mutex);
    path = (std::filesystem::path(library.homeFolder) / kDeviceKeysFileName)
               .string();
  }
  if (library.deviceKeys.Path() != path)
    library.deviceKeys.SetPath(path);
  DeviceKeyLookup lookup = library.deviceKeys.Lookup(deviceId);
  if (lookup.kind == DeviceKeyLookup::Kind::kFailed) {
    std::fprintf(stderr, "Device %.*s: %s\n", static_cast<int>(deviceId.size()),
                 deviceId.data(), lookup.reason.c_str());
  }
  return lookup;
}

nabto_status_t SetInterface(nabto_handle_t handle,
                            const char* deviceId,
                            const char* xml,
                            char** errorMessage) {
  if (errorMessage)
    *errorMessage = nullptr;
  if (!IsStarted())
    return NABTO_API_NOT_INITIALIZED;
  const std::shared_ptr<Session> session = FindSession(handle);
  if (!session)
    return NABTO_INVALID_SESSION;
  if (!xml) {
    SetText(errorMessage, "no interface text");
    return NABTO_INVALID_ARGUMENT;
  }
  auto parsed = std::make_shared<Interface>();
  std::string error;
  if (!ParseInterface(xml, *parsed, error)) {
    SetText(errorMessage, error);
    return NABTO_INVALID_INTERFACE;
  }
  std::lock_guard lock(session->mutex);
  if (deviceId)
    session->deviceInterfaces[FoldDeviceId(deviceId)] = std::move(parsed);
  else
    session->defaultInterface = std::move(parsed);
  return NABTO_OK;
}

// The query of `deviceId` named `queryName`: the device's interface first,
// then the default one. The interface is kept alive with the result.
struct FoundQuery {
  std::shared_ptr<const Interface> interface;
  const QueryDefinition* query = nullptr;
};

FoundQuery FindQuery(Session& session,
                     std::string_view deviceId,
                     std::string_view queryName) {
  std::lock_guard lock(session.mutex);
  const auto own = session.deviceInterfaces.find(FoldDeviceId(deviceId));
  for (const auto& candidate :
       {own == session.deviceInterfaces.end() ? nullptr : own->second,
        session.defaultInterface}) {
    if (!candidate)
      continue;
    if (const QueryDefinition* query = candidate->Find(queryName))
      return FoundQuery{candidate, query};
  }
  return FoundQuery{};
}

nabto_status_t Fail(char** jsonResponse,
                    RpcEvent event,
                    std::string_view detail) {
  *jsonResponse = CopyOut(ErrorJson(event, detail));
  return *jsonResponse ? NABTO_FAILED_WITH_JSON_MESSAGE : NABTO_OUT_OF_MEMORY;
}

bool ConnectionQueriesOnly(std::string_view deviceId) {
  Library& library = State();
  std::lock_guard lock(library.mutex);
  return library.connectionQueries.contains(FoldDeviceId(deviceId));
}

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

// The reason codes of a query refused inside a connection, as events.
RpcEvent ReasonEvent(uint32_t reason) {
  switch (reason) {
    case 7:
      return RpcEvent::kUnknownQuery;
    case 5:
    case 11:
      return RpcEvent::kBadParameters;
    case 6:
      return RpcEvent::kRequestTooLarge;
    default:
      return RpcEvent::kDeviceError;
  }
}

// Plaintext inside a connection: query id and parameters, at most this.
constexpr size_t kMaxConnectionQuery = 200;

// `deviceId` as the page spelled it, for the messages; the connection is
// made with the device's own spelling (its handshake keys are made of it).
nabto_status_t InvokeInConnection(const CallContext& context,
                                  const std::string& deviceId,
                                  const FoundDevice& device,
                                  const std::optional<DeviceKey>& psk,
                                  const QueryDefinition& query,
                                  const std::vector<Value>& request,
                                  const std::string& parameters,
                                  char** jsonResponse) {
  std::string plaintext;
  AppendUint32(plaintext, query.id);
  plaintext += parameters;
  if (plaintext.size() > kMaxConnectionQuery) {
    return Fail(jsonResponse, RpcEvent::kRequestTooLarge,
                "the request takes " + std::to_string(plaintext.size()) +
                    " bytes inside a connection; devices take " +
                    std::to_string(kMaxConnectionQuery));
  }
  const auto engine = SessionEngine(*context.session, *context.config);
  if (!engine)
    return NABTO_INVALID_SESSION;
  const auto result = engine->Query(device.deviceId, device.endpoint, psk,
                                    plaintext, context.config->resendWaits);
  using Outcome = StreamEngine::QueryResult::Outcome;
  switch (result.outcome) {
    case Outcome::kConnectFailed:
      return Fail(jsonResponse, RpcEvent::kNoReply,
                  "no connection to device " + deviceId + " for \"" +
                      query.name + "\"");
    case Outcome::kNoReply:
      return Fail(jsonResponse, RpcEvent::kNoReply,
                  "device " + deviceId + " did not answer \"" + query.name +
                      "\" inside its connection (sent " +
                      std::to_string(result.sends) + " times)");
    case Outcome::kRefused:
      return Fail(jsonResponse, ReasonEvent(result.reason),
                  "device " + deviceId + " refused \"" + query.name +
                      "\" (reason " + std::to_string(result.reason) + ")");
    case Outcome::kAnswered:
      break;
  }
  std::vector<Value> response;
  std::string error;
  if (!DecodeValues(query.response, result.body, response, error))
    return Fail(jsonResponse, RpcEvent::kMalformedReply, error);
  *jsonResponse = CopyOut(SuccessJson(query, request, response));
  return *jsonResponse ? NABTO_OK : NABTO_OUT_OF_MEMORY;
}

nabto_status_t Invoke(nabto_handle_t handle,
                      const char* address,
                      char** jsonResponse) {
  if (!jsonResponse)
    return NABTO_INVALID_ARGUMENT;
  *jsonResponse = nullptr;
  const CallContext context = TakeContext(handle);
  if (!context.started)
    return NABTO_API_NOT_INITIALIZED;
  if (!context.session)
    return NABTO_INVALID_SESSION;
  RpcAddress parsed;
  if (!address || !ParseRpcAddress(address, parsed))
    return NABTO_INVALID_ARGUMENT;

  const FoundQuery found =
      FindQuery(*context.session, parsed.deviceId, parsed.queryName);
  if (!found.query) {
    return Fail(
        jsonResponse, RpcEvent::kUnknownQuery,
        "no query \"" + parsed.queryName + "\" for device " + parsed.deviceId);
  }
  const QueryDefinition& query = *found.query;
  std::vector<Value> request;
  std::string error;
  if (!RequestValuesFromAddress(query, parsed.parameters, request, error))
    return Fail(jsonResponse, RpcEvent::kBadParameters, error);
  std::string parameters;
  if (!EncodeValues(query.request, request, parameters, error))
    return Fail(jsonResponse, RpcEvent::kBadParameters, error);
  const uint32_t sequence = NextSequence();
  const std::string datagram =
      EncodeQueryRequest(sequence, query.id, parameters);
  if (datagram.size() > kMaxQueryRequestSize) {
    return Fail(jsonResponse, RpcEvent::kRequestTooLarge,
                "the request takes " + std::to_string(datagram.size()) +
                    " bytes; devices take " +
                    std::to_string(kMaxQueryRequestSize));
  }

  // Fail closed: a device with a key is never asked connectionless.
  const DeviceKeyLookup key = LookupDeviceKey(parsed.deviceId, *context.config);
  if (key.kind == DeviceKeyLookup::Kind::kFailed)
    return Fail(jsonResponse, RpcEvent::kDeviceError, key.reason);
  const auto foundDevice = FindDevice(parsed.deviceId, *context.config);
  if (!foundDevice) {
    return Fail(jsonResponse, RpcEvent::kDeviceNotFound,
                "device " + parsed.deviceId + " did not answer discovery");
  }
  const Endpoint* const device = &foundDevice->endpoint;
  std::optional<DeviceKey> psk;
  if (key.kind == DeviceKeyLookup::Kind::kKey) {
    if (!foundDevice->pskSupported) {
      const std::string reason =
          "device " + parsed.deviceId +
          " has a preshared key, but does not announce preshared-key "
          "connections; not asked";
      std::fprintf(stderr, "%s\n", reason.c_str());
      return Fail(jsonResponse, RpcEvent::kDeviceError, reason);
    }
    psk = key.key;
  }
  if (psk || ConnectionQueriesOnly(parsed.deviceId)) {
    return InvokeInConnection(context, parsed.deviceId, *foundDevice, psk,
                              query, request, parameters, jsonResponse);
  }
  const auto exchanged =
      context.transport->Exchange(*device, datagram, sequence);
  if (exchanged.outcome == QueryTransport::Outcome::kNoNetwork)
    return NABTO_NO_NETWORK;
  if (exchanged.outcome == QueryTransport::Outcome::kNoReply) {
    // Some devices answer queries only inside a connection, which
    // discovery does not reveal: ask there, and remember when it works.
    char* inside = nullptr;
    const nabto_status_t status =
        InvokeInConnection(context, parsed.deviceId, *foundDevice, std::nullopt,
                           query, request, parameters, &inside);
    if (status == NABTO_OK ||
        (status == NABTO_FAILED_WITH_JSON_MESSAGE && inside &&
         std::string_view(inside).find("\"event\":4,") ==
             std::string_view::npos)) {
      Library& library = State();
      std::lock_guard lock(library.mutex);
      library.connectionQueries.insert(FoldDeviceId(parsed.deviceId));
      *jsonResponse = inside;
      return status;
    }
    std::free(inside);
    ForgetDevice(parsed.deviceId, *device);
    return Fail(jsonResponse, RpcEvent::kNoReply,
                "device " + parsed.deviceId + " did not answer \"" +
                    query.name + "\" (sent " + std::to_string(exchanged.sends) +
                    " times)");
  }
  const auto reply = ParseQueryReply(exchanged.datagram);
  if (!reply)  // The transport matched it; cannot happen.
    return Fail(jsonResponse, RpcEvent::kMalformedReply, "not a reply");
  if (reply->deviceError) {
    return Fail(jsonResponse, RpcEvent::kDeviceError,
                "device " + parsed.deviceId + " refused or failed \"" +
                    query.name + "\"");
  }
  std::vector<Value> response;
  if (!DecodeValues(query.response, reply->body, response, error))
    return Fail(jsonResponse, RpcEvent::kMalformedReply, error);
  *jsonResponse = CopyOut(SuccessJson(query, request, response));
  return *jsonResponse ? NABTO_OK : NABTO_OUT_OF_MEMORY;
}

nabto_status_t LocalDevices(char*** devices, int* count) {
  if (!devices || !count)
    return NABTO_INVALID_ARGUMENT;
  *devices = nullptr;
  *count = 0;
  if (!IsStarted())
    return NABTO_API_NOT_INITIALIZED;
  const auto config = CurrentConfig();
  const std::vector<FoundDevice> found =
      Discover(DiscoveryEndpoints(*config), "*", config->discoveryWindow,
               NextSequence());
  RememberDevices(found);
  // One block: the pointer array, then the texts it points to.
  size_t size = (found.size() + 1) * sizeof(char*);
  for (const FoundDevice& device : found)
    size += device.deviceId.size() + 1;
  auto* block = static_cast<char*>(std::malloc(size));
  if (!block)
    return NABTO_OUT_OF_MEMORY;
  auto** pointers = reinterpret_cast<char**>(block);
  char* text = block + (found.size() + 1) * sizeof(char*);
  for (size_t i = 0; i < found.size(); ++i) {
    const std::string& id = found[i].deviceId;
    std::memcpy(text, id.c_str(), id.size() + 1);
    pointers[i] = text;
    text += id.size() + 1;
  }
  pointers[found.size()] = nullptr;
  *devices = pointers;
  *count = static_cast<int>(found.size());
  return NABTO_OK;
}

// Closes a session's streams and connections; calls still running on them
// return errors.
void CloseStreams(Session& session) {
  std::shared_ptr<StreamEngine> engine;
  {
    std::lock_guard lock(session.mutex);
    session.closed = true;
    engine = std::move(session.streams);
  }
  if (engine)
    engine->Shutdown();
}

std::optional<Library::StreamHandle> FindStream(nabto_stream_t stream,
                                                nabto_status_t& status) {
  Library& library = State();
  std::lock_guard lock(library.mutex);
  if (!library.started) {
    status = NABTO_API_NOT_INITIALIZED;
    return std::nullopt;
  }
  const auto found = library.streams.find(reinterpret_cast<uintptr_t>(stream));
  if (found == library.streams.end()) {
    status = NABTO_INVALID_STREAM;
    return std::nullopt;
  }
  status = NABTO_OK;
  return found->second;
}

nabto_status_t StreamOpen(nabto_stream_t* stream,
                          nabto_handle_t handle,
                          const char* deviceId) {
  if (!stream || !deviceId)
    return NABTO_INVALID_ARGUMENT;
  *stream = nullptr;
  const CallContext context = TakeContext(handle);
  if (!context.started)
    return NABTO_API_NOT_INITIALIZED;
  if (!context.session)
    return NABTO_INVALID_SESSION;
  if (!IsValidDeviceId(deviceId))
    return NABTO_INVALID_ARGUMENT;
  const auto engine = SessionEngine(*context.session, *context.config);
  if (!engine)
    return NABTO_INVALID_SESSION;
  const DeviceKeyLookup deviceKey = LookupDeviceKey(deviceId, *context.config);
  if (deviceKey.kind == DeviceKeyLookup::Kind::kFailed)
    return NABTO_CONNECT_FAILED;
  const auto device = FindDevice(deviceId, *context.config);
  if (!device)
    return NABTO_CONNECT_FAILED;
  std::optional<DeviceKey> psk;
  if (deviceKey.kind == DeviceKeyLookup::Kind::kKey) {
    // Never downgraded to the null cipher.
    if (!device->pskSupported) {
      std::fprintf(stderr,
                   "Device %s: has a preshared key, but the device does not "
                   "announce preshared-key connections; not connecting\n",
                   deviceId);
      return NABTO_CONNECT_FAILED;
    }
    psk = deviceKey.key;
  }
  uint64_t key = 0;
  const int status =
      engine->Open(device->deviceId, device->endpoint, psk, &key);
  if (status == NABTO_CONNECT_FAILED)
    ForgetDevice(deviceId, device->endpoint);
  if (status != NABTO_OK)
    return status;
  Library& library = State();
  std::lock_guard lock(library.mutex);
  const uintptr_t number = library.nextStream++;
  library.streams[number] = Library::StreamHandle{engine, key};
  *stream = reinterpret_cast<nabto_stream_t>(number);
  return NABTO_OK;
}

nabto_status_t StreamSetOption(nabto_stream_t stream,
                               int option,
                               const void* value,
                               size_t length) {
  nabto_status_t status;
  const auto found = FindStream(stream, status);
  if (!found)
    return status;
  if (option != NABTO_STREAM_OPTION_RCVTIMEO || !value ||
      length != sizeof(int32_t)) {
    return NABTO_INVALID_STREAM_OPTION;
  }
  int32_t milliseconds;
  std::memcpy(&milliseconds, value, sizeof milliseconds);
  if (milliseconds <= 0)
    return NABTO_INVALID_STREAM_OPTION;
  return found->engine->SetReadTimeout(found->key,
                                       std::chrono::milliseconds(milliseconds));
}

nabto_status_t StreamWrite(nabto_stream_t stream,
                           const char* bytes,
                           size_t count) {
  if (!bytes && count > 0)
    return NABTO_INVALID_ARGUMENT;
  nabto_status_t status;
  const auto found = FindStream(stream, status);
  if (!found)
    return status;
  return found->engine->Write(found->key, std::string_view(bytes, count));
}

nabto_status_t StreamRead(nabto_stream_t stream,
                          char** buffer,
                          size_t* length) {
  if (!buffer || !length)
    return NABTO_INVALID_ARGUMENT;
  *buffer = nullptr;
  *length = 0;
  nabto_status_t status;
  const auto found = FindStream(stream, status);
  if (!found)
    return status;
  std::string bytes;
  status = found->engine->Read(found->key, bytes);
  if (status != NABTO_OK)
    return status;
  auto* copy = static_cast<char*>(std::malloc(bytes.size()));
  if (!copy)
    return NABTO_OUT_OF_MEMORY;
  std::memcpy(copy, bytes.data(), bytes.size());
  *buffer = copy;
  *length = bytes.size();
  return NABTO_OK;
}

nabto_status_t StreamClose(nabto_stream_t stream) {
  Library::StreamHandle found;
  {
    Library& library = State();
    std::lock_guard lock(library.mutex);
    const auto it = library.streams.find(reinterpret_cast<uintptr_t>(stream));
    if (it == library.streams.end())
      return NABTO_INVALID_STREAM;
    found = std::move(it->second);
    library.streams.erase(it);
  }
  return found.engine->Close(found.key);
}

}  // namespace

void SetLibraryConfig(const LibraryConfig& config) {
  Library& library = State();
  auto transport = std::make_shared<DatagramQueryTransport>(config.resendWaits,
                                                            config.giveUp);
  std::lock_guard lock(library.mutex);
  library.config = std::make_shared<LibraryConfig>(config);
  library.transport = std::move(transport);
}

LibraryConfig GetLibraryConfig() {
  return *CurrentConfig();
}

}  // namespace nabto

using nabto::Guarded;
using nabto::State;

extern "C" {

nabto_status_t nabtoStartup(const char* homeDir) {
  return Guarded([&]() -> nabto_status_t {
    if (!homeDir || !*homeDir)
      return NABTO_INVALID_ARGUMENT;
    std::error_code error;
    std::filesystem::create_directories(homeDir, error);
    if (error || !std::filesystem::is_directory(homeDir, error))
      return NABTO_HOME_FOLDER_FAILED;
    nabto::Library& library = State();
    std::lock_guard lock(library.mutex);
    library.started = true;
    library.homeFolder = homeDir;
    return NABTO_OK;
  });
}

nabto_status_t nabtoShutdown(void) {
  return Guarded([]() -> nabto_status_t {
    std::map<uintptr_t, std::shared_ptr<nabto::Session>> sessions;
    {
      nabto::Library& library = State();
      std::lock_guard lock(library.mutex);
      library.started = false;
      sessions.swap(library.sessions);
      library.devices.clear();
      library.streams.clear();
    }
    for (auto& [handle, session] : sessions)
      nabto::CloseStreams(*session);
    return NABTO_OK;
  });
}

nabto_status_t nabtoOpenSession(nabto_handle_t* session,
                                const char* id,
                                const char* password) {
  return Guarded([&]() -> nabto_status_t {
    if (!session || !id || !password)
      return NABTO_INVALID_ARGUMENT;
    *session = nullptr;
    if (std::strcmp(id, "guest") != 0 || *password != '\0')
      return NABTO_INVALID_ARGUMENT;
    nabto::Library& library = State();
    std::lock_guard lock(library.mutex);
    if (!library.started)
      return NABTO_API_NOT_INITIALIZED;
    const uintptr_t handle = library.nextHandle++;
    library.sessions[handle] = std::make_shared<nabto::Session>();
    *session = reinterpret_cast<nabto_handle_t>(handle);
    return NABTO_OK;
  });
}

nabto_status_t nabtoCloseSession(nabto_handle_t session) {
  return Guarded([&]() -> nabto_status_t {
    std::shared_ptr<nabto::Session> closing;
    {
      nabto::Library& library = State();
      std::lock_guard lock(library.mutex);
      if (!library.started)
        return NABTO_API_NOT_INITIALIZED;
      const auto found =
          library.sessions.find(reinterpret_cast<uintptr_t>(session));
      if (found == library.sessions.end())
        return NABTO_INVALID_SESSION;
      closing = std::move(found->second);
      library.sessions.erase(found);
    }
    nabto::CloseStreams(*closing);
    return NABTO_OK;
  });
}

nabto_status_t nabtoRpcSetDefaultInterface(nabto_handle_t session,
                                           const char* interfaceDefinition,
                                           char** errorMessage) {
  return Guarded([&] {
    return nabto::SetInterface(session, nullptr, interfaceDefinition,
                               errorMessage);
  });
}

nabto_status_t nabtoRpcSetInterface(nabto_handle_t session,
                                    const char* host,
                                    const char* interfaceDefinition,
                                    char** errorMessage) {
  return Guarded([&]() -> nabto_status_t {
    if (!host) {
      if (errorMessage)
        *errorMessage = nullptr;
      return NABTO_INVALID_ARGUMENT;
    }
    return nabto::SetInterface(session, host, interfaceDefinition,
                               errorMessage);
  });
}

nabto_status_t nabtoRpcInvoke(nabto_handle_t session,
                              const char* nabtoUrl,
                              char** jsonResponse) {
  return Guarded(
      [&] { return nabto::Invoke(session, nabtoUrl, jsonResponse); });
}

nabto_status_t nabtoGetLocalDevices(char*** devices, int* numberOfDevices) {
  return Guarded([&] { return nabto::LocalDevices(devices, numberOfDevices); });
}

nabto_status_t nabtoStreamOpen(nabto_stream_t* stream,
                               nabto_handle_t session,
                               const char* deviceId) {
  return Guarded([&] { return nabto::StreamOpen(stream, session, deviceId); });
}

nabto_status_t nabtoStreamSetOption(nabto_stream_t stream,
                                    int optionName,
                                    const void* optionValue,
                                    size_t optionLength) {
  return Guarded([&] {
    return nabto::StreamSetOption(stream, optionName, optionValue,
                                  optionLength);
  });
}

nabto_status_t nabtoStreamWrite(nabto_stream_t stream,
                                const char* buf,
                                size_t len) {
  return Guarded([&] { return nabto::StreamWrite(stream, buf, len); });
}

nabto_status_t nabtoStreamRead(nabto_stream_t stream, char** buf, size_t* len) {
  return Guarded([&] { return nabto::StreamRead(stream, buf, len); });
}

nabto_status_t nabtoStreamClose(nabto_stream_t stream) {
  return Guarded([&] { return nabto::StreamClose(stream); });
}

nabto_status_t nabtoFree(void* p) {
  std::free(p);
  return NABTO_OK;
}

}  // extern "C"
