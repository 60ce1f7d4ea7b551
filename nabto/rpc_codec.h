#ifndef NABTO_RPC_CODEC_H_
#define NABTO_RPC_CODEC_H_

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "nabto/interface_xml.h"

namespace nabto {

// The first words of the query protocol's datagrams (big-endian).
inline constexpr uint32_t kApplicationQuery = 0x00000000;
inline constexpr uint32_t kDiscoveryQuery = 0x00000001;
inline constexpr uint32_t kReplyFlag = 0x00800000;
inline constexpr uint32_t kErrorFlag = 0x00400000;
inline constexpr size_t kQueryHeaderSize = 12;
inline constexpr size_t kQueryRequestHeaderSize = 16;
// Small devices take requests of about this many bytes at most.
inline constexpr size_t kMaxQueryRequestSize = 270;

// The value of one parameter; which member counts follows from the
// parameter's type: integers (any integer type), bytes (raw), list (one
// vector of values per element, in the element's parameter order).
struct Value {
  int64_t integer = 0;
  std::string bytes;
  std::vector<std::vector<Value>> list;

  bool operator==(const Value&) const = default;
};

// The range of an integer type; false for raw and list.
bool IntegerFits(ParameterType type, int64_t value);

// Appends the wire form of `values` (one per parameter, same order). False,
// with `error` set, when a value does not fit its type (integer range, raw
// or list longer than 65535).
bool EncodeValues(std::span<const Parameter> parameters,
                  std::span<const Value> values,
                  std::string& out,
                  std::string& error);

// Reads one value per parameter from `body`, which must be used up exactly.
// False, with `error` set, for a body that is short, has bytes left over or
// holds a count or length beyond its end.
bool DecodeValues(std::span<const Parameter> parameters,
                  std::string_view body,
                  std::vector<Value>& out,
                  std::string& error);

// The 16-byte header (query, sequence, 0, query id) and the parameters.
std::string EncodeQueryRequest(uint32_t sequence,
                               uint32_t queryId,
                               std::string_view parameters);

struct QueryReply {
  uint32_t sequence = 0;
  bool deviceError = false;
  std::string_view body;  // Points into the datagram.
};

// A reply of the query protocol: 12-byte header with word 0 0x00800000
// (body = the response) or 0x00C00000 (the device refused or failed; the
// body is ignored) and word 2 zero. Nothing for anything else.
std::optional<QueryReply> ParseQueryReply(std::string_view datagram);

// Big-endian helpers, shared with discovery.
void AppendUint16(std::string& out, uint16_t value);
void AppendUint32(std::string& out, uint32_t value);
uint16_t ReadUint16(std::string_view bytes, size_t offset);
uint32_t ReadUint32(std::string_view bytes, size_t offset);

}  // namespace nabto

#endif  // NABTO_RPC_CODEC_H_
