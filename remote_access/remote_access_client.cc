/*
 * Wraps the remote-access C library in static calls that share one ClientState: the guest session
 * handle, the `ready` flag and the data folder. Startup must run first; it sets the folder, the
 * library's give-up hook and the session, and sets `ready` only after them. Shutdown clears
 * `ready`, waits for counted RPC workers and then closes the session. Worker calls read the
 * session and `ready` atomically and return no answer when either is missing. Interface files are
 * read from the data folder and handed to the library, per device in SetDeviceInterface, and
 * ListLocalDevices and DevicesText build the JSON device list.
 */
#include "remote_access/remote_access_client.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdio>
#include <thread>

#include "nabto/endpoint.h"
#include "nabto/json_text.h"
#include "nabto/library_config.h"
#include "nabto/nabto_client_api.h"
#include "nabto/rpc_request.h"
#include "platform/answer_texts.h"
#include "platform/busy_count.h"
#include "platform/json_string.h"
#include "platform/package_folder.h"
#include "platform/query_value.h"
#include "platform/read_file.h"
#include "remote_access/device_address.h"

namespace remote_access {
namespace {

using platform::kAnswerFailed;
constexpr char kDevicesOpening[] = "{ \"devices\" : [";
constexpr char kDevicesClosing[] = "]}";
constexpr auto kShutdownStep = std::chrono::milliseconds(200);

// The session and `ready` are atomics because workers read them while Shutdown changes them.
struct ClientState {
  std::atomic<nabto_handle_t> session{nullptr};
  std::atomic<bool> ready{false};
  // Written by start-up only, before any worker or page exists.
  std::string homeFolder;
};

ClientState& State() {
  // Allocated once and never destroyed, so calls made while the program ends still find it.
  static ClientState* const state = new ClientState;
  return *state;
}

}  // namespace

// A list that fails to parse returns before the configuration is read, so nothing changes.
bool RemoteAccessClient::SetDiscoveryTargets(std::string_view targets) {
  const auto endpoints = nabto::ParseEndpointList(targets);
  if (!endpoints)
    return false;
  nabto::LibraryConfig config = nabto::GetLibraryConfig();
  config.extraTargets = *endpoints;
  nabto::SetLibraryConfig(config);
  return true;
}

void RemoteAccessClient::SetDiscoveryBroadcast(bool on) {
  nabto::LibraryConfig config = nabto::GetLibraryConfig();
  config.broadcastDiscovery = on;
  nabto::SetLibraryConfig(config);
}

void RemoteAccessClient::SetDeviceKeysFile(const std::string& path) {
  nabto::LibraryConfig config = nabto::GetLibraryConfig();
  config.deviceKeysFile = path;
  nabto::SetLibraryConfig(config);
}

int RemoteAccessClient::Startup(const std::string& dataFolder) {
  ClientState& state = State();
  // The session is cleared before anything can fail, so Shutdown after a failed start skips the
  // close and only stops the library.
  state.session = nullptr;
  state.homeFolder = dataFolder;
  // Once shutdown clears `ready`, fetches waiting for resends give up
  // instead of holding the program's end for seconds.
  nabto::LibraryConfig config = nabto::GetLibraryConfig();
  config.giveUp = [] { return !State().ready.load(); };
  nabto::SetLibraryConfig(config);
  // Paths are bytes here: the data folder goes to the library unchanged.
  const std::string libraryHome = dataFolder + "nabto";
  int status = nabtoStartup(libraryHome.c_str());
  if (status != NABTO_OK)
    return status;
  nabto_handle_t session = nullptr;
  status = nabtoOpenSession(&session, "guest", "");
  if (status != NABTO_OK)
    return status;
  // The session is stored before `ready`, so a worker that sees `ready` also finds the session.
  state.session = session;
  state.ready = true;
  std::string text;
  // A failure from here on leaves the session open and `ready` set; only the status tells it.
  status = ReadInterfaceFile(kBasicInterfaceFile, text);
  if (status != 0)
    return status;
  char* error = nullptr;
  status = nabtoRpcSetDefaultInterface(session, text.c_str(), &error);
  nabtoFree(error);
  return status;
}

void RemoteAccessClient::Shutdown() {
  ClientState& state = State();
  // Without a session there is nothing to close or wait for, but the library is still stopped
  // below.
  if (const nabto_handle_t session = state.session.load()) {
    state.ready = false;
    // A worker raises the count before it looks at `ready` (InvokeRpc), so
    // once `ready` is clear a zero here means no worker can still start.
    while (platform::BusyCount().load() != 0)
      std::this_thread::sleep_for(kShutdownStep);
    nabtoCloseSession(session);
    state.session = nullptr;
  }
  nabtoShutdown();
}

int RemoteAccessClient::ReadInterfaceFile(const std::string& fileName,
                                          std::string& buffer) {
  const std::string path = State().homeFolder + fileName;
  if (path.size() >= PATH_MAX)
    return kInterfaceFileUnreadable;
  // Files must be shorter than kMaxInterfaceFileSize.
  auto text = platform::ReadFileUpTo(path, kMaxInterfaceFileSize - 1);
  if (!text)
    return kInterfaceFileUnreadable;
  buffer = std::move(*text);
  return 0;
}

std::string RemoteAccessClient::FirmwareFolder(int32_t firmwareNumber) {
  // For 0x0312 this gives major 3 and minor 18; a negative number is taken as unsigned and only
  // its low 16 bits count.
  const auto bits = static_cast<uint32_t>(firmwareNumber);
  return platform::PackageFolderName(static_cast<int>((bits >> 8) & 0xFF),
                                     static_cast<int>(bits & 0xFF)) +
         "//";
}

int RemoteAccessClient::SetDeviceInterface(const std::string& deviceId,
                                           int32_t firmwareNumber,
                                           std::string* pageAddress) {
  // The id goes into the device page address; valid ids are also shorter
  // than kDeviceIdCapacity.
  if (!nabto::IsValidDeviceId(deviceId))
    return NABTO_INVALID_ARGUMENT;
  std::string file = kBasicInterfaceFile;
  if (firmwareNumber != 0) {
    const std::string folder = FirmwareFolder(firmwareNumber);
    // The page address is written before the interface file is read, so the caller gets it even
    // when the call then fails.
    if (pageAddress) {
      *pageAddress = State().homeFolder + folder +
                     "static//index.html?device_id=" +
                     platform::EncodeQueryValue(deviceId);
    }
    file = folder + kFirmwareInterfaceFile;
  }
  std::string text;
  const int status = ReadInterfaceFile(file, text);
  if (status != 0)
    return status;
  char* error = nullptr;
  const int libraryStatus = nabtoRpcSetInterface(
      State().session.load(), deviceId.c_str(), text.c_str(), &error);
  nabtoFree(error);
  return libraryStatus;
}

std::string RemoteAccessClient::BuildPackagePageAddress(
    const std::string& folderName) {
  // With data folder "/d/" and "pkg" this gives "/d/pkg//static//index.html?htmldd=pkg?", since
  // letters pass the encoding unchanged.
  return State().homeFolder + folderName + "//static//index.html?htmldd=" +
         platform::EncodeQueryValue(folderName) + "?";
}

std::optional<std::string> RemoteAccessClient::InvokeRpc(
    const std::string& rpcAddress) {
  // Counted before `ready` is looked at: shutdown clears `ready` before it
  // reads the count, so either it waits for this fetch or the fetch sees
  // `ready` clear and leaves the session alone.
  const platform::BusyScope busy;
  ClientState& state = State();
  const nabto_handle_t session = state.session.load();
  if (!state.ready.load() || !session)
    return std::nullopt;
  char* result = nullptr;
  const int status = nabtoRpcInvoke(session, rpcAddress.c_str(), &result);
  // Any other status, or a success with no result, answers kAnswerFailed; the result is freed on
  // every path.
  std::optional<std::string> answer = kAnswerFailed;
  if ((status == NABTO_OK || status == NABTO_FAILED_WITH_JSON_MESSAGE) &&
      result) {
    answer = std::string(result);
  }
  nabtoFree(result);
  return answer;
}

std::optional<std::string> RemoteAccessClient::ExchangeOverStream(
    const std::string& argument) {
  ClientState& state = State();
  const nabto_handle_t session = state.session.load();
  if (!session || !state.ready.load())
    return std::nullopt;
  const auto id = StreamDeviceId(argument);
  if (!id)
    return kAnswerFailed;
  // Copied because the view ends inside `argument`, and c_str needs a terminator of its own.
  const std::string deviceId(*id);
  // The id goes to the library as a C string: a zero byte would cut it
  // into another id.
  if (deviceId.find('\0') != std::string::npos)
    return kAnswerFailed;
  // The payload and one zero byte: the argument's length minus the id's.
  const std::string payload = argument.substr(id->size() + 1) + '\0';

  nabto_stream_t stream = nullptr;
  if (nabtoStreamOpen(&stream, session, deviceId.c_str()) != NABTO_OK)
    return kAnswerFailed;
  // Set before the write, so the first read already waits at most 3000 ms.
  const int32_t timeout = kStreamReadTimeoutMs;
  if (nabtoStreamSetOption(stream, NABTO_STREAM_OPTION_RCVTIMEO, &timeout,
                           sizeof timeout) != NABTO_OK ||
      nabtoStreamWrite(stream, payload.data(), payload.size()) != NABTO_OK) {
    nabtoStreamClose(stream);
    return kAnswerFailed;
  }
  // The 5000 ms window starts only once the write has succeeded.
  const auto deadline = std::chrono::steady_clock::now() +
                        std::chrono::milliseconds(kStreamCollectionMs);
  std::string collected;
  collected.reserve(kStreamBufferCapacity);
  // Collecting ends at the deadline, when `ready` clears, on a failed read, or at
  // kStreamCollectionStop bytes.
  for (auto now = std::chrono::steady_clock::now();
       now < deadline && state.ready.load();
       now = std::chrono::steady_clock::now()) {
    // A read that starts late ends by the deadline too.
    const auto left =
        std::chrono::ceil<std::chrono::milliseconds>(deadline - now).count();
    // With 1200 ms left the time-out drops from 3000 to 1200 and stays lowered; ceil turns 0.4 ms
    // into 1 rather than 0.
    if (left < kStreamReadTimeoutMs) {
      const auto shorter = static_cast<int32_t>(left);
      nabtoStreamSetOption(stream, NABTO_STREAM_OPTION_RCVTIMEO, &shorter,
                           sizeof shorter);
    }
    char* chunk = nullptr;
    size_t length = 0;
    if (nabtoStreamRead(stream, &chunk, &length) != NABTO_OK)
      break;
    // Cut at the buffer's end, leaving room for the terminating zero.
    const size_t room = kStreamBufferCapacity - 1 - collected.size();
    collected.append(chunk, std::min(length, room));
    nabtoFree(chunk);
    if (collected.size() >= kStreamCollectionStop)
      break;
  }
  nabtoStreamClose(stream);
  // An empty collection counts as failure even when every stream call succeeded.
  if (collected.empty())
    return kAnswerFailed;
  // Bytes after the first zero are dropped; without a zero the whole collection is answered.
  return collected.substr(0, collected.find('\0'));
}

int RemoteAccessClient::ListLocalDevices(std::string& text, size_t capacity) {
  char** devices = nullptr;
  int count = 0;
  if (nabtoGetLocalDevices(&devices, &count) != NABTO_OK)
    return 1;
  std::vector<std::string> ids;
  // A null array with a non-zero count yields no ids.
  for (int i = 0; i < count && devices; ++i)
    ids.emplace_back(devices[i]);
  nabtoFree(devices);
  text = DevicesText(ids, capacity);
  return 0;
}

bool RemoteAccessClient::IsListedDevice(std::string_view deviceId) {
  // The vendor suffix counts only when it starts at byte 12 exactly, so an id carrying it at byte
  // 11 is not listed; the service suffix counts anywhere.
  constexpr size_t kSuffixAt = 12;
  const bool vendor =
      deviceId.size() >= kSuffixAt + kVendorDeviceDomainSuffix.size() &&
      deviceId.substr(kSuffixAt, kVendorDeviceDomainSuffix.size()) ==
          kVendorDeviceDomainSuffix;
  return vendor ||
         deviceId.find(kServiceDeviceDomainSuffix) != std::string_view::npos;
}

std::string RemoteAccessClient::DevicesText(
    const std::vector<std::string>& deviceIds,
    size_t capacity) {
  std::string text = kDevicesOpening;
  // The literal's terminator is left out, so the closing counts 2 bytes.
  const size_t closing = sizeof kDevicesClosing - 1;
  bool first = true;
  for (const std::string& id : deviceIds) {
    if (!IsListedDevice(id))
      continue;
    std::string entry;
    platform::AppendJsonString(entry, id);
    // An escaped entry of 500 bytes or more is skipped, so each kept entry fits
    // kDeviceEntryCapacity with its zero.
    if (entry.size() >= kDeviceEntryCapacity)
      continue;
    const size_t comma = first ? 0 : 1;
    // Room for the closing and the terminating zero.
    if (text.size() + comma + entry.size() + closing >= capacity)
      continue;
    if (!first)
      text += ',';
    text += entry;
    first = false;
  }
  text += kDevicesClosing;
  return text;
}

bool RemoteAccessClient::ready() {
  return State().ready.load();
}

}  // namespace remote_access
