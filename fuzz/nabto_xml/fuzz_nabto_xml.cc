// Interface texts: parsed; for every query that parses, its request filled
// from an address made of the input's tail and encoded.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "nabto/interface_xml.h"
#include "nabto/rpc_codec.h"
#include "nabto/rpc_request.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  // Whatever follows a NUL is the query part of an RPC address.
  std::string_view parameters;
  if (const size_t nul = text.find('\0'); nul != std::string_view::npos) {
    parameters = text.substr(nul + 1);
    text = text.substr(0, nul);
  }
  nabto::Interface interface;
  std::string error;
  if (!nabto::ParseInterface(text, interface, error))
    return 0;
  for (const auto& [name, query] : interface.queries) {
    nabto::RpcAddress address;
    if (!nabto::ParseRpcAddress("nabto://d/q?" + std::string(parameters),
                                address)) {
      continue;
    }
    std::vector<nabto::Value> values;
    std::string out;
    if (nabto::RequestValuesFromAddress(query, address.parameters, values,
                                        error) &&
        nabto::EncodeValues(query.request, values, out, error)) {
      std::vector<nabto::Value> decoded;
      if (out.size() < 100000 &&
          nabto::DecodeValues(query.request, out, decoded, error)) {
        nabto::SuccessJson(query, values, decoded);
      }
    }
  }
  return 0;
}
