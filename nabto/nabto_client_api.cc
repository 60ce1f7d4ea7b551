// The C calls: thin shims over the library's state, the query policy and
// the stream engine; handles in, statuses out, no exception crossing.

#include "nabto/nabto_client_api.h"

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <new>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "nabto/client_library.h"
#include "nabto/query_policy.h"
#include "nabto/rpc_request.h"
#include "platform/message_log.h"

namespace nabto {
namespace {

// Copies the text out only when a place was given, so a null errorMessage means the caller wants
// no text.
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
    // Any other exception is reported as an invalid argument.
    return NABTO_INVALID_ARGUMENT;
  }
}

// Installs an interface for one device (deviceId given) or as the session default (null deviceId).
// The text is parsed into a fresh object before the session lock is taken, so a refused text
// leaves the installed interface as it was. A later call for the same id replaces the earlier
// interface.
nabto_status_t SetInterface(nabto_handle_t handle,
                            const char* deviceId,
                            const char* xml,
                            char** errorMessage) {
  // Cleared first, so every return leaves it null unless a message is set.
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
  // The parser's error text goes back to the caller along with NABTO_INVALID_INTERFACE.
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

// Discovers with the wildcard id over the configured targets and window. The ids come back in one
// malloc block, so a single nabtoFree on *devices releases the pointers and the texts together.
nabto_status_t LocalDevices(char*** devices, int* count) {
  if (!devices || !count)
    return NABTO_INVALID_ARGUMENT;
  *devices = nullptr;
  *count = 0;
  if (!IsStarted())
    return NABTO_API_NOT_INITIALIZED;
  // One snapshot for the whole call. SetLibraryConfig installs a new object rather than changing
  // this one, so the endpoints and the window always come from the same config.
  const auto config = CurrentConfig();
  const std::vector<FoundDevice> found =
      Discover(DiscoveryEndpoints(*config), "*", config->discoveryWindow,
               NextSequence());
  RememberDevices(found);
  // One block: the pointer array, then the texts it points to.
  size_t size = (found.size() + 1) * sizeof(char*);
  for (const FoundDevice& device : found)
    size += device.deviceId.size() + 1;
  // For two ids "ab" and "cde" on a 64-bit build, the three pointers take 24 bytes and the texts 3
  // + 4, so 31 bytes in all.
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
  // The array ends with a null pointer even when no device answered; in that case count is 0.
  pointers[found.size()] = nullptr;
  *devices = pointers;
  *count = static_cast<int>(found.size());
  return NABTO_OK;
}

// Closes a session's streams and connections; calls still running on them
// return errors.
void CloseStreams(Session& session) {
  // The engine is taken out under the session mutex and shut down after the mutex is released.
  // Since it was moved out, a second call finds no engine and only sets closed again.
  std::shared_ptr<StreamEngine> engine;
  {
    std::lock_guard lock(session.mutex);
    session.closed = true;
    engine = std::move(session.streams);
  }
  if (engine)
    engine->Shutdown();
}

// Looks up a stream handle under the library mutex. The handle is returned by value, so the caller
// uses its engine and key after the mutex is released, and the copy does not refer to the map
// entry.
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

// Checks the arguments, session, device id, engine, key and device, in that order, before
// engine->Open. Each failure returns at once with *stream left null.
nabto_status_t StreamOpen(nabto_stream_t* stream,
                          nabto_handle_t handle,
                          const char* deviceId) {
  if (!stream || !deviceId)
    return NABTO_INVALID_ARGUMENT;
  *stream = nullptr;
  CallContext context;
  if (const nabto_status_t status = TakeSessionContext(handle, context);
      status != NABTO_OK) {
    return status;
  }
  if (!IsValidDeviceId(deviceId))
    return NABTO_INVALID_ARGUMENT;
  const auto engine = SessionEngine(*context.session, *context.config);
  if (!engine)
    return NABTO_INVALID_SESSION;
  const DeviceKeyLookup deviceKey = LookupDeviceKey(deviceId, *context.config);
  // A failed key lookup refuses the connect. A lookup that finds no key leaves psk empty below,
  // and the stream opens without one.
  if (deviceKey.kind == DeviceKeyLookup::Kind::kFailed)
    return NABTO_CONNECT_FAILED;
  const auto device = FindDevice(deviceId, *context.config);
  if (!device)
    return NABTO_CONNECT_FAILED;
  std::optional<DeviceKey> psk;
  if (deviceKey.kind == DeviceKeyLookup::Kind::kKey) {
    // Never downgraded to the null cipher.
    if (!device->pskSupported) {
      platform::LogMessage(
          "Device %s: has a preshared key, but the device does not "
          "announce preshared-key connections; not connecting",
          deviceId);
      return NABTO_CONNECT_FAILED;
    }
    psk = deviceKey.key;
  }
  // The engine's own stream key. The caller instead gets a library number that maps to the engine
  // and this key.
  uint64_t key = 0;
  const int status =
      engine->Open(device->deviceId, device->endpoint, psk, &key);
  // Only a connect failure is passed to ForgetDevice, with the endpoint that was tried; other
  // statuses leave the device as it was.
  if (status == NABTO_CONNECT_FAILED)
    ForgetDevice(deviceId, device->endpoint);
  if (status != NABTO_OK)
    return status;
  Library& library = State();
  std::lock_guard lock(library.mutex);
  // Stream numbers come from a counter that only rises in this code, so a closed stream's number
  // is not handed out again. The pointer type carries a number, not an address.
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
  // Only the receive time-out option is accepted, given as exactly four bytes. memcpy reads it
  // because value need not be aligned for int32_t.
  if (option != NABTO_STREAM_OPTION_RCVTIMEO || !value ||
      length != sizeof(int32_t)) {
    return NABTO_INVALID_STREAM_OPTION;
  }
  int32_t milliseconds;
  std::memcpy(&milliseconds, value, sizeof milliseconds);
  // Zero and negative time-outs are refused.
  if (milliseconds <= 0)
    return NABTO_INVALID_STREAM_OPTION;
  return found->engine->SetReadTimeout(found->key,
                                       std::chrono::milliseconds(milliseconds));
}

nabto_status_t StreamWrite(nabto_stream_t stream,
                           const char* bytes,
                           size_t count) {
  // A null buffer is allowed only with count 0, which gives an empty view.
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
  // The caller frees the copy with nabtoFree.
  auto* copy = static_cast<char*>(std::malloc(bytes.size()));
  if (!copy)
    return NABTO_OUT_OF_MEMORY;
  std::memcpy(copy, bytes.data(), bytes.size());
  *buffer = copy;
  *length = bytes.size();
  return NABTO_OK;
}

nabto_status_t StreamClose(nabto_stream_t stream) {
  // The handle is erased under the lock and the engine closed after the lock is released, so a
  // second close of the same handle returns NABTO_INVALID_STREAM. Unlike FindStream it does not
  // check started, but after nabtoShutdown the map is empty, so the answer is the same.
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

// The transport is built from resendWaits and giveUp outside the lock. Config and transport are
// then swapped in together, so a reader holding the mutex sees a matching pair, and snapshots
// taken earlier keep the old values.
void SetLibraryConfig(const LibraryConfig& config) {
  Library& library = State();
  auto transport = std::make_shared<DatagramQueryTransport>(config.resendWaits,
                                                            config.giveUp);
  std::lock_guard lock(library.mutex);
  library.config = std::make_shared<LibraryConfig>(config);
  library.transport = std::move(transport);
}

// Returns a copy: changing it has no effect until it is passed to SetLibraryConfig.
LibraryConfig GetLibraryConfig() {
  return *CurrentConfig();
}

}  // namespace nabto

using nabto::Guarded;
using nabto::State;

extern "C" {

// Creates the home folder if needed. create_directories reports no error for a folder that already
// exists, and is_directory catches a file in the way. A repeat call while started only replaces
// the home folder and leaves sessions as they are.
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

// Sessions are swapped out under the library mutex and their streams closed after it is released.
// Remembered devices and stream handles are dropped, so later stream calls get
// NABTO_API_NOT_INITIALIZED, or NABTO_INVALID_STREAM from close.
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
    // Only the guest id with an empty password is accepted; anything else is an invalid argument.
    if (std::strcmp(id, "guest") != 0 || *password != '\0')
      return NABTO_INVALID_ARGUMENT;
    nabto::Library& library = State();
    std::lock_guard lock(library.mutex);
    if (!library.started)
      return NABTO_API_NOT_INITIALIZED;
    // Session handles come from their own rising counter, separate from stream numbers.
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
      // The session is removed from the map under the lock and closed outside it, as in
      // nabtoShutdown.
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
    // A null host is refused here, because SetInterface reads a null device id as the default
    // interface.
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

// Frees what nabtoGetLocalDevices and nabtoStreamRead hand out. std::free on null does nothing, so
// the call always answers NABTO_OK.
nabto_status_t nabtoFree(void* p) {
  std::free(p);
  return NABTO_OK;
}

}  // extern "C"
