/*
 * Encodes and decodes the query protocol's big-endian wire format. Integers take 1, 2 or 4 bytes.
 * Raw values are a 16-bit length and then the bytes, and lists are a 16-bit count and then each
 * element's values in the element's parameter order. EncodeValues writes values recursively, and
 * DecodeValues reads them back through BodyReader, a cursor that never reads past the body.
 * EncodeQueryRequest and ParseQueryReply frame whole datagrams around these bodies.
 */
#include "nabto/rpc_codec.h"

namespace nabto {
namespace {

// Gives the wire width of an integer type. Raw and list return 0, which IntegerFits treats as "not
// an integer".
size_t IntegerSize(ParameterType type) {
  switch (type) {
    case ParameterType::kInt8:
    case ParameterType::kUint8:
      return 1;
    case ParameterType::kInt16:
    case ParameterType::kUint16:
      return 2;
    case ParameterType::kInt32:
    case ParameterType::kUint32:
      return 4;
    case ParameterType::kRaw:
    case ParameterType::kList:
      return 0;
  }
  // Reached only for a value outside the listed enumerators.
  return 0;
}

bool IsSigned(ParameterType type) {
  return type == ParameterType::kInt8 || type == ParameterType::kInt16 ||
         type == ParameterType::kInt32;
}

// This is the largest length or count that a 16-bit prefix can carry.
constexpr size_t kMaxCount = 0xFFFF;

// Keeps a read position into `body`. Take either returns the next `count` bytes and advances, or
// fails and leaves the position where it was.
class BodyReader {
 public:
  explicit BodyReader(std::string_view body) : body_(body) {}

  size_t Left() const { return body_.size() - position_; }

  bool Take(size_t count, std::string_view& out) {
    if (count > Left())
      return false;
    out = body_.substr(position_, count);
    position_ += count;
    return true;
  }

  bool Values(std::span<const Parameter> parameters,
              std::vector<Value>& out,
              std::string& error) {
    // `out` is cleared first; on failure it keeps the values read so far.
    out.clear();
    out.reserve(parameters.size());
    for (const Parameter& parameter : parameters) {
      out.emplace_back();
      if (!OneValue(parameter, out.back(), error))
        return false;
    }
    return true;
  }

 private:
  bool OneValue(const Parameter& parameter, Value& value, std::string& error) {
    const auto tooShort = [&] {
      error = "the reply ends inside \"" + parameter.name + "\"";
      return false;
    };
    std::string_view bytes;
    if (parameter.type == ParameterType::kRaw) {
      if (!Take(2, bytes))
        return tooShort();
      const size_t length = ReadUint16(bytes, 0);
      if (!Take(length, bytes))
        return tooShort();
      value.bytes.assign(bytes);
      return true;
    }
    if (parameter.type == ParameterType::kList) {
      if (!Take(2, bytes))
        return tooShort();
      const size_t count = ReadUint16(bytes, 0);
      // With no element parameters each element would take zero bytes, so the count could not be
      // bounded by the bytes left; such a list is refused.
      if (parameter.elements.empty()) {
        error = "list \"" + parameter.name + "\" has no parameters";
        return false;
      }
      // Every element takes at least one byte (a list has parameters, each
      // at least one byte), so a count beyond the rest is a lie.
      if (count > Left())
        return tooShort();
      // The resize happens after the bound check, so the count can never exceed the bytes left.
      // For example, a count of 1000 with 10 bytes left fails before any allocation.
      value.list.resize(count);
      for (std::vector<Value>& element : value.list) {
        if (!Values(parameter.elements, element, error))
          return false;
      }
      return true;
    }
    const size_t size = IntegerSize(parameter.type);
    if (!Take(size, bytes))
      return tooShort();
    uint32_t raw = 0;
    for (size_t i = 0; i < size; ++i)
      raw = (raw << 8) | static_cast<uint8_t>(bytes[i]);
    if (IsSigned(parameter.type)) {
      // For example, an int16 with the bytes FF FE gives raw 65534. The sign bit 0x8000 is set, so
      // the value becomes 65534 - 65536 = -2.
      const uint32_t signBit = uint32_t{1} << (size * 8 - 1);
      const int64_t wide = static_cast<int64_t>(raw);
      value.integer =
          (raw & signBit) ? wide - (int64_t{1} << (size * 8)) : wide;
    } else {
      value.integer = raw;
    }
    return true;
  }

  std::string_view body_;
  size_t position_ = 0;
};

}  // namespace

void AppendUint16(std::string& out, uint16_t value) {
  // The high byte is written first; for example, 0x1234 becomes 12 34.
  out += static_cast<char>(value >> 8);
  out += static_cast<char>(value & 0xFF);
}

void AppendUint32(std::string& out, uint32_t value) {
  AppendUint16(out, static_cast<uint16_t>(value >> 16));
  AppendUint16(out, static_cast<uint16_t>(value & 0xFFFF));
}

uint16_t ReadUint16(std::string_view bytes, size_t offset) {
  return static_cast<uint16_t>((static_cast<uint8_t>(bytes[offset]) << 8) |
                               static_cast<uint8_t>(bytes[offset + 1]));
}

uint32_t ReadUint32(std::string_view bytes, size_t offset) {
  return (uint32_t{ReadUint16(bytes, offset)} << 16) |
         ReadUint16(bytes, offset + 2);
}

bool IntegerFits(ParameterType type, int64_t value) {
  const size_t size = IntegerSize(type);
  if (size == 0)
    return false;
  // For example, int8 gives a span of 256 and a range of -128 to 127, while uint16 gives 0 to
  // 65535.
  const int64_t span = int64_t{1} << (size * 8);
  return IsSigned(type) ? value >= -span / 2 && value < span / 2
                        : value >= 0 && value < span;
}

// Appends to `out` without clearing it; on failure `out` may already hold some of the values.
bool EncodeValues(std::span<const Parameter> parameters,
                  std::span<const Value> values,
                  std::string& out,
                  std::string& error) {
  if (values.size() != parameters.size()) {
    error = "wrong number of values";
    return false;
  }
  for (size_t i = 0; i < parameters.size(); ++i) {
    const Parameter& parameter = parameters[i];
    const Value& value = values[i];
    if (parameter.type == ParameterType::kRaw) {
      if (value.bytes.size() > kMaxCount) {
        error = "\"" + parameter.name + "\" is too long";
        return false;
      }
      AppendUint16(out, static_cast<uint16_t>(value.bytes.size()));
      out += value.bytes;
    } else if (parameter.type == ParameterType::kList) {
      if (value.list.size() > kMaxCount) {
        error = "\"" + parameter.name + "\" has too many elements";
        return false;
      }
      AppendUint16(out, static_cast<uint16_t>(value.list.size()));
      for (const std::vector<Value>& element : value.list) {
        if (!EncodeValues(parameter.elements, element, out, error))
          return false;
      }
    } else {
      if (!IntegerFits(parameter.type, value.integer)) {
        error = "\"" + parameter.name + "\" is out of range";
        return false;
      }
      const size_t size = IntegerSize(parameter.type);
      // The cast keeps the two's-complement bits, and the loop writes only the low `size` bytes,
      // high byte first. For example, int8 -2 becomes 0xFFFFFFFE, of which only FE is written.
      const auto bits = static_cast<uint32_t>(value.integer);
      for (size_t shift = size; shift-- > 0;)
        out += static_cast<char>((bits >> (shift * 8)) & 0xFF);
    }
  }
  return true;
}

bool DecodeValues(std::span<const Parameter> parameters,
                  std::string_view body,
                  std::vector<Value>& out,
                  std::string& error) {
  BodyReader reader(body);
  if (!reader.Values(parameters, out, error))
    return false;
  // Any bytes after the last parameter make the whole body invalid.
  if (reader.Left() != 0) {
    error = std::to_string(reader.Left()) +
            " bytes after the last response parameter";
    return false;
  }
  return true;
}

std::string EncodeQueryRequest(uint32_t sequence,
                               uint32_t queryId,
                               std::string_view parameters) {
  std::string datagram;
  datagram.reserve(kQueryRequestHeaderSize + parameters.size());
  AppendUint32(datagram, kApplicationQuery);
  AppendUint32(datagram, sequence);
  // The third header word is zero, as ParseQueryReply also requires in replies.
  AppendUint32(datagram, 0);
  AppendUint32(datagram, queryId);
  datagram += parameters;
  return datagram;
}

std::optional<QueryReply> ParseQueryReply(std::string_view datagram) {
  // A datagram shorter than 12 bytes, or one whose third word is not zero, is not a reply.
  if (datagram.size() < kQueryHeaderSize || ReadUint32(datagram, 8) != 0)
    return std::nullopt;
  const uint32_t word = ReadUint32(datagram, 0);
  QueryReply reply;
  reply.sequence = ReadUint32(datagram, 4);
  // An error reply is returned with an empty body, whatever bytes follow its header.
  if (word == (kReplyFlag | kErrorFlag | kApplicationQuery)) {
    reply.deviceError = true;
    return reply;
  }
  if (word != (kReplyFlag | kApplicationQuery))
    return std::nullopt;
  // The body starts right after the 12-byte reply header and is a view into `datagram`, which must
  // outlive the reply.
  reply.body = datagram.substr(kQueryHeaderSize);
  return reply;
}

}  // namespace nabto
