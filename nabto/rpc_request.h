#ifndef NABTO_RPC_REQUEST_H_
#define NABTO_RPC_REQUEST_H_

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "nabto/interface_xml.h"
#include "nabto/rpc_codec.h"

namespace nabto {

// nabto://<device id>/<query name>?<name>=<value>&... with the names and
// values still percent-encoded.
struct RpcAddress {
  std::string deviceId;
  std::string queryName;
  std::vector<std::pair<std::string, std::string>> parameters;
};

// Device ids on the wire: a-z, A-Z, 0-9, "-", "." and "_", 1 to 64
// characters, not dots only. Ids also go into file paths and page
// addresses, where "." and ".." would name folders.
inline constexpr size_t kMaxDeviceIdLength = 64;
bool IsValidDeviceId(std::string_view id);

// Devices run with lower-case ids, and ids compare without regard to case,
// as the host names they resemble do. The form to look up and compare by;
// what goes back to a page keeps the page's spelling.
std::string FoldDeviceId(std::string_view id);
bool SameDeviceId(std::string_view a, std::string_view b);

// False when `address` is not of the form above: another scheme (the
// scheme's letters in any case), a device id that is not valid, an empty
// query name. Empty "&" pieces are skipped; a piece without "=" is kept
// with an empty value name so that it is refused as a parameter later.
bool ParseRpcAddress(std::string_view address, RpcAddress& out);

// The request values of `query` from the address's parameters: every
// request parameter exactly once, nothing else. Integers in decimal within
// their type's range; raw as text, or as an even number of hex digits when
// the parameter says so; a list as a JSON array with one item per element
// (the value itself for a one-parameter element, else an array of the
// element's values). False, with `error` set, for anything else.
bool RequestValuesFromAddress(
    const QueryDefinition& query,
    const std::vector<std::pair<std::string, std::string>>& parameters,
    std::vector<Value>& out,
    std::string& error);

// {"request":{...},"response":{...}}: parameters by name, integers as
// numbers, raw as strings (hex digits where the parameter says so), lists
// as arrays of objects.
std::string SuccessJson(const QueryDefinition& query,
                        const std::vector<Value>& request,
                        const std::vector<Value>& response);

// The failures a page sees as {"error":{"event":N,"header":"...",
// "detail":"..."}}.
#define NABTO_RPC_EVENTS(X)                 \
  X(kDeviceError, 1, "Device error")        \
  X(kUnknownQuery, 2, "Unknown query")      \
  X(kBadParameters, 3, "Bad parameters")    \
  X(kNoReply, 4, "No reply")                \
  X(kDeviceNotFound, 5, "Device not found") \
  X(kMalformedReply, 6, "Malformed reply")  \
  X(kRequestTooLarge, 7, "Request too large")

enum class RpcEvent {
#define NABTO_RPC_EVENT_ENUM(name, number, header) name = number,
  NABTO_RPC_EVENTS(NABTO_RPC_EVENT_ENUM)
#undef NABTO_RPC_EVENT_ENUM
};

std::string ErrorJson(RpcEvent event, std::string_view detail);

}  // namespace nabto

#endif  // NABTO_RPC_REQUEST_H_
