#include "nabto/rpc_request.h"

#include <algorithm>

#include "nabto/json_text.h"
#include "platform/decimal_number.h"
#include "platform/hex.h"
#include "platform/json_string.h"

namespace nabto {
namespace {

constexpr std::string_view kScheme = "nabto://";
// Matches the 16-bit list count limit of the wire format.
constexpr size_t kMaxElements = 0xFFFF;
using platform::PercentDecode;

// Unlike platform::ParseDecimal, an address value may carry a '+'; the
// digits after the sign are limited in number, zeros included.
bool ParseSignedInteger(std::string_view text, int64_t& out) {
  const bool negative = text.starts_with('-');
  if (negative || text.starts_with('+'))
    text.remove_prefix(1);
  const auto magnitude = platform::ParseDigits(text, 18);
  if (!magnitude)
    return false;
  // IntegerFits is applied after this by every caller in this file, so the value is limited to the
  // range of the parameter's type.
  const auto value = static_cast<int64_t>(*magnitude);
  out = negative ? -value : value;
  return true;
}

bool DecodeHex(std::string_view text, std::string& out) {
  auto bytes = platform::HexDecode(text);
  if (!bytes)
    return false;
  // `out` is written only when the whole text decodes.
  out = std::move(*bytes);
  return true;
}

bool RawFromText(const Parameter& parameter,
                 std::string_view text,
                 Value& value,
                 std::string& error) {
  // Without the hex flag the text is taken verbatim as the bytes.
  if (!parameter.hex) {
    value.bytes.assign(text);
    return true;
  }
  if (DecodeHex(text, value.bytes))
    return true;
  error = "\"" + parameter.name + "\" is not an even number of hex digits";
  return false;
}

bool ValueFromJson(const Parameter& parameter,
                   const JsonValue& json,
                   Value& value,
                   std::string& error);

bool ListFromJson(const Parameter& parameter,
                  const JsonValue& json,
                  Value& value,
                  std::string& error) {
  // More than 65535 items could not be encoded, so such an array is refused here, before any
  // values are built.
  if (json.kind != JsonValue::Kind::kArray ||
      json.items.size() > kMaxElements) {
    error = "\"" + parameter.name + "\" is not a JSON array of its elements";
    return false;
  }
  const std::vector<Parameter>& elements = parameter.elements;
  value.list.clear();
  for (const JsonValue& item : json.items) {
    // Each item becomes one vector with a slot for each element parameter.
    std::vector<Value>& element = value.list.emplace_back(elements.size());
    // A list with one element parameter takes bare values, such as [1,2,3]. A list with several
    // takes one array per item, such as [[1,"a"],[2,"b"]].
    if (elements.size() == 1) {
      if (!ValueFromJson(elements[0], item, element[0], error))
        return false;
      continue;
    }
    if (item.kind != JsonValue::Kind::kArray ||
        item.items.size() != elements.size()) {
      error = "an element of \"" + parameter.name + "\" is not an array of " +
              std::to_string(elements.size()) + " values";
      return false;
    }
    for (size_t i = 0; i < elements.size(); ++i) {
      if (!ValueFromJson(elements[i], item.items[i], element[i], error))
        return false;
    }
  }
  return true;
}

bool ValueFromJson(const Parameter& parameter,
                   const JsonValue& json,
                   Value& value,
                   std::string& error) {
  switch (parameter.type) {
    case ParameterType::kList:
      return ListFromJson(parameter, json, value, error);
    case ParameterType::kRaw:
      if (json.kind != JsonValue::Kind::kString) {
        error = "\"" + parameter.name + "\" is not a string";
        return false;
      }
      return RawFromText(parameter, json.text, value, error);
    default:
      // Only a JSON integer that fits the parameter's type is accepted; other JSON number forms
      // are rejected.
      if (json.kind != JsonValue::Kind::kInteger ||
          !IntegerFits(parameter.type, json.integer)) {
        error = "\"" + parameter.name + "\" is not an integer in range";
        return false;
      }
      value.integer = json.integer;
      return true;
  }
}

bool ValueFromText(const Parameter& parameter,
                   std::string_view text,
                   Value& value,
                   std::string& error) {
  switch (parameter.type) {
    case ParameterType::kRaw:
      return RawFromText(parameter, text, value, error);
    case ParameterType::kList: {
      // In an address, a list value is JSON text, so it goes through the same checks as JSON
      // input.
      const auto json = ParseJsonValue(text);
      if (!json) {
        error = "\"" + parameter.name + "\" is not a JSON array";
        return false;
      }
      return ListFromJson(parameter, *json, value, error);
    }
    default:
      if (!ParseSignedInteger(text, value.integer) ||
          !IntegerFits(parameter.type, value.integer)) {
        error = "\"" + parameter.name + "\" is not a decimal integer in range";
        return false;
      }
      return true;
  }
}

void AppendValues(std::string& out,
                  const std::vector<Parameter>& parameters,
                  const std::vector<Value>& values);

void AppendValue(std::string& out,
                 const Parameter& parameter,
                 const Value& value) {
  switch (parameter.type) {
    case ParameterType::kRaw:
      // Hex parameters are shown as hex again, so the JSON uses the same form as the input.
      if (parameter.hex) {
        platform::AppendJsonString(out, platform::HexEncode(value.bytes));
      } else {
        platform::AppendJsonString(out, value.bytes);
      }
      return;
    case ParameterType::kList:
      // Each element is written as an object keyed by the element names, even for one-element
      // lists that were given as bare values.
      out += '[';
      for (size_t i = 0; i < value.list.size(); ++i) {
        if (i > 0)
          out += ',';
        AppendValues(out, parameter.elements, value.list[i]);
      }
      out += ']';
      return;
    default:
      out += std::to_string(value.integer);
  }
}

// An object of the values by parameter name.
void AppendValues(std::string& out,
                  const std::vector<Parameter>& parameters,
                  const std::vector<Value>& values) {
  out += '{';
  // Uses the shorter of the two vectors, so a mismatch drops the extra entries instead of reading
  // past either vector.
  const size_t count = std::min(parameters.size(), values.size());
  for (size_t i = 0; i < count; ++i) {
    if (i > 0)
      out += ',';
    platform::AppendJsonString(out, parameters[i].name);
    out += ':';
    AppendValue(out, parameters[i], values[i]);
  }
  out += '}';
}

}  // namespace

bool IsValidDeviceId(std::string_view id) {
  // An id made only of dots, such as "." or "..", is refused.
  if (id.empty() || id.size() > kMaxDeviceIdLength ||
      id.find_first_not_of('.') == std::string_view::npos) {
    return false;
  }
  return std::all_of(id.begin(), id.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
           (c >= '0' && c <= '9') || c == '-' || c == '.' || c == '_';
  });
}

std::string FoldDeviceId(std::string_view id) {
  // Only ASCII letters are folded, so the length never changes.
  std::string folded(id);
  for (char& c : folded) {
    if (c >= 'A' && c <= 'Z')
      c = static_cast<char>(c - 'A' + 'a');
  }
  return folded;
}

bool SameDeviceId(std::string_view a, std::string_view b) {
  // Folding keeps lengths, so a length mismatch can be decided without folding.
  return a.size() == b.size() && FoldDeviceId(a) == FoldDeviceId(b);
}

bool ParseRpcAddress(std::string_view address, RpcAddress& out) {
  if (address.size() < kScheme.size())
    return false;
  for (size_t i = 0; i < kScheme.size(); ++i) {
    char c = address[i];
    if (c >= 'A' && c <= 'Z')
      c = static_cast<char>(c - 'A' + 'a');
    if (c != kScheme[i])
      return false;
  }
  address.remove_prefix(kScheme.size());
  const size_t slash = address.find('/');
  if (slash == std::string_view::npos)
    return false;
  RpcAddress result;
  result.deviceId.assign(address.substr(0, slash));
  if (!IsValidDeviceId(result.deviceId))
    return false;
  address.remove_prefix(slash + 1);
  const size_t question = address.find('?');
  // The query name runs up to the first '?', or to the end when there is none.
  result.queryName.assign(address.substr(0, question));
  if (result.queryName.empty())
    return false;
  std::string_view rest = question == std::string_view::npos
                              ? std::string_view()
                              : address.substr(question + 1);
  while (!rest.empty()) {
    const size_t ampersand = rest.find('&');
    const std::string_view piece = rest.substr(0, ampersand);
    rest = ampersand == std::string_view::npos ? std::string_view()
                                               : rest.substr(ampersand + 1);
    // Empty pieces are skipped, so "a=1&&b=2" holds two parameters.
    if (piece.empty())
      continue;
    const size_t equals = piece.find('=');
    if (equals == std::string_view::npos) {
      // A piece without '=' gets an empty name, which RequestValuesFromAddress later refuses.
      result.parameters.emplace_back(std::string(), std::string(piece));
    } else {
      result.parameters.emplace_back(std::string(piece.substr(0, equals)),
                                     std::string(piece.substr(equals + 1)));
    }
  }
  // `out` is written only when the whole address parses.
  out = std::move(result);
  return true;
}

bool RequestValuesFromAddress(
    const QueryDefinition& query,
    const std::vector<std::pair<std::string, std::string>>& parameters,
    std::vector<Value>& out,
    std::string& error) {
  std::vector<std::pair<std::string, std::string>> decoded;
  decoded.reserve(parameters.size());
  for (const auto& [name, value] : parameters) {
    std::string plainName;
    std::string plainValue;
    // Names and values are percent-decoded here, after splitting, so an encoded '&' or '=' stays
    // inside its value.
    if (!PercentDecode(name, plainName) || !PercentDecode(value, plainValue)) {
      error = "a parameter has a bad percent escape";
      return false;
    }
    if (plainName.empty()) {
      error = "a parameter without a name";
      return false;
    }
    decoded.emplace_back(std::move(plainName), std::move(plainValue));
  }
  std::vector<bool> used(decoded.size(), false);
  out.assign(query.request.size(), Value());
  for (size_t i = 0; i < query.request.size(); ++i) {
    const Parameter& parameter = query.request[i];
    const std::string* text = nullptr;
    // Every pair is scanned for each parameter, so "?a=1&a=2" fails as "given twice" rather than
    // taking either value.
    for (size_t j = 0; j < decoded.size(); ++j) {
      if (decoded[j].first != parameter.name)
        continue;
      if (text) {
        error = "\"" + parameter.name + "\" is given twice";
        return false;
      }
      text = &decoded[j].second;
      used[j] = true;
    }
    if (!text) {
      error = "\"" + parameter.name + "\" is missing";
      return false;
    }
    if (!ValueFromText(parameter, *text, out[i], error))
      return false;
  }
  // Any pair that matched no request parameter makes the whole request invalid.
  for (size_t j = 0; j < decoded.size(); ++j) {
    if (!used[j]) {
      error = "\"" + decoded[j].first + "\" is not a parameter of \"" +
              query.name + "\"";
      return false;
    }
  }
  return true;
}

std::string SuccessJson(const QueryDefinition& query,
                        const std::vector<Value>& request,
                        const std::vector<Value>& response) {
  // For example, the result has the shape {"request":{"a":1},"response":{"b":"x"}}.
  std::string out = "{\"request\":";
  AppendValues(out, query.request, request);
  out += ",\"response\":";
  AppendValues(out, query.response, response);
  out += '}';
  return out;
}

std::string ErrorJson(RpcEvent event, std::string_view detail) {
  std::string_view header = "Error";
  switch (event) {
// Each event listed in NABTO_RPC_EVENTS gets its header text. A value outside the list keeps
// "Error".
#define NABTO_RPC_EVENT_HEADER(name, number, text) \
  case RpcEvent::name:                             \
    header = text;                                 \
    break;
    NABTO_RPC_EVENTS(NABTO_RPC_EVENT_HEADER)
#undef NABTO_RPC_EVENT_HEADER
  }
  std::string out = "{\"error\":{\"event\":";
  // The event's numeric enum value is written as the JSON number.
  out += std::to_string(static_cast<int>(event));
  out += ",\"header\":";
  platform::AppendJsonString(out, header);
  out += ",\"detail\":";
  platform::AppendJsonString(out, detail);
  out += "}}";
  return out;
}

}  // namespace nabto
