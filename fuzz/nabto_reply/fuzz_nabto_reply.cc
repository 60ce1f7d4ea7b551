// Datagrams from the network, as a query reply of every query of a fixed
// interface and as a discovery reply: decoded, turned into JSON, and the
// JSON encoded back where it decoded.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "nabto/discovery.h"
#include "nabto/interface_xml.h"
#include "nabto/rpc_codec.h"
#include "nabto/rpc_request.h"

namespace {

// One query with flat fields, one with nested lists and one with no response, so each reply body
// is decoded against three different layouts.
constexpr char kInterface[] = R"(<unabto_queries>
  <query name="flat.json" id="1"><response>
    <parameter name="a" type="int8"/><parameter name="b" type="uint16"/>
    <parameter name="c" type="int32"/><parameter name="t" type="raw"/>
    <parameter name="h" type="raw" representation="hex"/></response></query>
  <query name="lists.json" id="2"><response>
    <list name="outer"><parameter name="n" type="uint8"/>
      <list name="inner"><parameter name="v" type="int16"/>
        <parameter name="r" type="raw"/></list></list>
    <parameter name="tail" type="uint32"/></response></query>
  <query name="empty.json" id="3"/>
</unabto_queries>)";

const nabto::Interface& TheInterface() {
  // Parsed once and never freed. If the fixed text does not parse, every input would test nothing,
  // so the run aborts.
  static const nabto::Interface* const interface = [] {
    auto* parsed = new nabto::Interface;
    std::string error;
    if (!nabto::ParseInterface(kInterface, *parsed, error))
      std::abort();
    return parsed;
  }();
  return *interface;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view datagram(reinterpret_cast<const char*>(data), size);
  const nabto::Interface& interface = TheInterface();
  // Replies that carry a device error have no body to decode and are skipped.
  if (const auto reply = nabto::ParseQueryReply(datagram);
      reply && !reply->deviceError) {
    for (const auto& [name, query] : interface.queries) {
      std::vector<nabto::Value> response;
      std::string error;
      // A body that does not fit this query's layout is skipped, not treated as a fault.
      if (!nabto::DecodeValues(query.response, reply->body, response, error))
        continue;
      // The JSON is built only to run the writer; its text is not checked.
      const std::string json = nabto::SuccessJson(query, {}, response);
      std::string again;
      // Encoding the decoded values must give the body back byte for byte.
      if (!nabto::EncodeValues(query.response, response, again, error) ||
          again != reply->body) {
        std::abort();  // Decoding and encoding must agree.
      }
    }
  }
  // ReadUint32 at offset 4 reads bytes 4 to 7, so at least 8 bytes are needed.
  if (size >= 8) {
    // The expected sequence is taken from the datagram itself so that the parser's sequence match
    // can succeed and the code behind it is reached.
    const uint32_t sequence = nabto::ReadUint32(datagram, 4);
    if (const auto found = nabto::ParseDiscoveryReply(datagram, sequence)) {
      if (!nabto::IsValidDeviceId(found->deviceId))
        std::abort();
    }
  }
  return 0;
}
