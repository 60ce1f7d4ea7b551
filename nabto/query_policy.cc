/*
 * Sends one parsed RPC address to its device and writes the JSON answer. Invoke finds the query
 * definition, turns the address parameters into encoded values, and chooses the route. A device
 * with a preshared key, or one already known to answer only inside a connection, is asked through
 * InvokeInConnection. Any other device gets a connectionless datagram first. If that datagram gets
 * no reply, the query is tried inside a keyless connection, and success there is recorded in the
 * library-wide set of connection-only devices. Every path leaves `*jsonResponse` either null or
 * pointing at text from CopyOut.
 */
#include "nabto/query_policy.h"

#include <cstdlib>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "nabto/client_library.h"
#include "nabto/rpc_codec.h"
#include "nabto/rpc_request.h"
#include "platform/message_log.h"

namespace nabto {
namespace {

// The query of `deviceId` named `queryName`: the device's interface first,
// then the default one. The interface is kept alive with the result.
struct FoundQuery {
  std::shared_ptr<const Interface> interface;
  const QueryDefinition* query = nullptr;
};

FoundQuery FindQuery(Session& session,
                     std::string_view deviceId,
                     std::string_view queryName) {
  // The session lock is held only for this lookup; the returned shared_ptr keeps the interface,
  // and with it `query`, valid after the lock is released.
  std::lock_guard lock(session.mutex);
  // Interfaces are keyed by the folded id, so "ABC" and "abc" find the same entry.
  const auto own = session.deviceInterfaces.find(FoldDeviceId(deviceId));
  // The candidates are tried in order: the device's own interface (null when it has none), then
  // the default. The first one that defines the query wins, so a device interface can override a
  // default query of the same name.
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
  // A null from CopyOut means the message could not be copied out; the caller then gets a bare
  // status with no JSON.
  return *jsonResponse ? NABTO_FAILED_WITH_JSON_MESSAGE : NABTO_OUT_OF_MEMORY;
}

// The reason codes of a query refused inside a connection, as events.
RpcEvent ReasonEvent(uint32_t reason) {
  // Maps refusal reasons to events. For example, reason 5 or 11 becomes kBadParameters, and any
  // reason not listed becomes kDeviceError.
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
                                  char** jsonResponse,
                                  std::optional<RpcEvent>& failedWith) {
  // Besides writing the message, the lambda records the event, so the fallback in Invoke can tell
  // a silent device (kNoReply) apart from one that answered.
  const auto fail = [&](RpcEvent event, std::string_view detail) {
    failedWith = event;
    return Fail(jsonResponse, event, detail);
  };
  std::string plaintext;
  // The connection plaintext is the 4-byte big-endian query id followed by the encoded parameters.
  // There is no sequence header, unlike the connectionless datagram.
  AppendUint32(plaintext, query.id);
  plaintext += parameters;
  // For example, 197 bytes of parameters make 4 + 197 = 201 bytes, which is over 200 and is
  // refused before any connection is tried.
  if (plaintext.size() > kMaxConnectionQuery) {
    return fail(RpcEvent::kRequestTooLarge,
                "the request takes " + std::to_string(plaintext.size()) +
                    " bytes inside a connection; devices take " +
                    std::to_string(kMaxConnectionQuery));
  }
  // Without a session engine the call returns NABTO_INVALID_SESSION and writes no JSON message.
  const auto engine = SessionEngine(*context.session, *context.config);
  if (!engine)
    return NABTO_INVALID_SESSION;
  // `psk` is nullopt on the keyless fallback path.
  const auto result = engine->Query(device.deviceId, device.endpoint, psk,
                                    plaintext, context.config->resendWaits);
  using Outcome = StreamEngine::QueryResult::Outcome;
  switch (result.outcome) {
    // A failed connect is reported as kNoReply, like silence, so the fallback in Invoke does not
    // record such a device as connection-only.
    case Outcome::kConnectFailed:
      return fail(RpcEvent::kNoReply, "no connection to device " + deviceId +
                                          " for \"" + query.name + "\"");
    case Outcome::kNoReply:
      return fail(RpcEvent::kNoReply,
                  "device " + deviceId + " did not answer \"" + query.name +
                      "\" inside its connection (sent " +
                      std::to_string(result.sends) + " times)");
    case Outcome::kRefused:
      return fail(ReasonEvent(result.reason),
                  "device " + deviceId + " refused \"" + query.name +
                      "\" (reason " + std::to_string(result.reason) + ")");
    case Outcome::kAnswered:
      break;
  }
  std::vector<Value> response;
  std::string error;
  // The body must match the query's response parameters exactly; leftover or missing bytes become
  // kMalformedReply.
  if (!DecodeValues(query.response, result.body, response, error))
    return fail(RpcEvent::kMalformedReply, error);
  *jsonResponse = CopyOut(SuccessJson(query, request, response));
  return *jsonResponse ? NABTO_OK : NABTO_OUT_OF_MEMORY;
}

}  // namespace

nabto_status_t Invoke(nabto_handle_t handle,
                      const char* address,
                      char** jsonResponse) {
  // `*jsonResponse` is cleared before any other check, so every later failure leaves it either
  // null or set to a message.
  if (!jsonResponse)
    return NABTO_INVALID_ARGUMENT;
  *jsonResponse = nullptr;
  CallContext context;
  if (const nabto_status_t status = TakeSessionContext(handle, context);
      status != NABTO_OK) {
    return status;
  }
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
  // Address parameters are first checked and converted against the definition, then encoded to
  // wire bytes. Both steps report their error text as kBadParameters.
  if (!RequestValuesFromAddress(query, parsed.parameters, request, error))
    return Fail(jsonResponse, RpcEvent::kBadParameters, error);
  std::string parameters;
  if (!EncodeValues(query.request, request, parameters, error))
    return Fail(jsonResponse, RpcEvent::kBadParameters, error);
  const uint32_t sequence = NextSequence();
  // The datagram is a 16-byte header plus the parameters, so with the 270-byte limit at most 254
  // bytes of parameters pass. This check also applies to queries that later go through a
  // connection.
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
  // A failed key lookup ends the call here, before discovery, so a device whose key state is
  // unknown is never asked connectionless.
  if (key.kind == DeviceKeyLookup::Kind::kFailed)
    return Fail(jsonResponse, RpcEvent::kDeviceError, key.reason);
  const auto foundDevice = FindDevice(parsed.deviceId, *context.config);
  if (!foundDevice) {
    return Fail(jsonResponse, RpcEvent::kDeviceNotFound,
                "device " + parsed.deviceId + " did not answer discovery");
  }
  const Endpoint* const device = &foundDevice->endpoint;
  std::optional<DeviceKey> psk;
  // A device with a key but no preshared-key support is refused and logged. It is never asked
  // without the key.
  if (key.kind == DeviceKeyLookup::Kind::kKey) {
    if (!foundDevice->pskSupported) {
      const std::string reason =
          "device " + parsed.deviceId +
          " has a preshared key, but does not announce preshared-key "
          "connections; not asked";
      platform::LogMessage("%s", reason.c_str());
      return Fail(jsonResponse, RpcEvent::kDeviceError, reason);
    }
    psk = key.key;
  }
  // `failedWith` is not needed on this path; the connection result is returned as it is.
  if (psk || ConnectionQueriesOnly(parsed.deviceId)) {
    std::optional<RpcEvent> failedWith;
    return InvokeInConnection(context, parsed.deviceId, *foundDevice, psk,
                              query, request, parameters, jsonResponse,
                              failedWith);
  }
  // The connectionless exchange reuses `sequence`, so only a reply carrying that sequence number
  // counts.
  const auto exchanged =
      context.transport->Exchange(*device, datagram, sequence);
  if (exchanged.outcome == QueryTransport::Outcome::kNoNetwork)
    return NABTO_NO_NETWORK;
  if (exchanged.outcome == QueryTransport::Outcome::kNoReply) {
    // Some devices answer queries only inside a connection, which
    // discovery does not reveal: ask there, and remember when it works.
    char* inside = nullptr;
    std::optional<RpcEvent> failedWith;
    const nabto_status_t status =
        InvokeInConnection(context, parsed.deviceId, *foundDevice, std::nullopt,
                           query, request, parameters, &inside, failedWith);
    // An answer there, even a refusal, shows where the device listens.
    if (status == NABTO_OK || (status == NABTO_FAILED_WITH_JSON_MESSAGE &&
                               inside && failedWith != RpcEvent::kNoReply)) {
      Library& library = State();
      std::lock_guard lock(library.mutex);
      library.connectionQueries.insert(FoldDeviceId(parsed.deviceId));
      *jsonResponse = inside;
      return status;
    }
    // `inside` may be null or a message not handed to the caller; it is freed here either way.
    std::free(inside);
    ForgetDevice(parsed.deviceId, *device);
    return Fail(jsonResponse, RpcEvent::kNoReply,
                "device " + parsed.deviceId + " did not answer \"" +
                    query.name + "\" (sent " + std::to_string(exchanged.sends) +
                    " times)");
  }
  // The reply view points into `exchanged.datagram`, which lives until the end of the function.
  const auto reply = ParseQueryReply(exchanged.datagram);
  if (!reply)  // The transport matched it; cannot happen.
    return Fail(jsonResponse, RpcEvent::kMalformedReply, "not a reply");
  // An error reply carries no usable body, so no decoding is tried.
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

}  // namespace nabto
