/*
 * Tests the RPC and discovery codecs against fixed bytes: parsing the interface XML, encoding
 * request values and query requests, parsing reply headers, decoding reply bodies into values and
 * JSON, building and parsing discovery datagrams, choosing broadcast addresses and formatting
 * error JSON. Query definitions from ParseInterface drive EncodeValues and DecodeValues, and
 * SuccessJson renders a request and its response together. Hex turns the spaced, barred hex text
 * of the cases into bytes and ToHex turns bytes back, so byte layouts can be written readably.
 */
#include <gtest/gtest.h>

#include <optional>

#include <string>

#include "nabto/discovery.h"
#include "nabto/interface_xml.h"
#include "nabto/rpc_codec.h"
#include "nabto/rpc_request.h"
#include "tests/nabto/test_bytes.h"

namespace nabto {
namespace {

using nabto_test::Hex;
using nabto_test::ToHex;

// One query has a request parameter plus raw and list fields, one has every integer width in both
// signs, and one nests a list inside a list. Between them the cases below can reach each decoding
// path.
constexpr char kInterface[] = R"(<unabto_queries>
  <query name="temperature.json" id="2">
    <request><parameter name="sensor_id" type="uint8"/></request>
    <response format="json">
      <parameter name="temperature" type="int32"/>
      <parameter name="serial" type="raw" representation="hex"/>
      <list name="zones"><parameter name="zone" type="uint8"/></list>
    </response>
  </query>
  <query name="signs.json" id="3">
    <response>
      <parameter name="a" type="int8"/><parameter name="b" type="uint8"/>
      <parameter name="c" type="int16"/><parameter name="d" type="uint16"/>
      <parameter name="e" type="int32"/><parameter name="f" type="uint32"/>
    </response>
  </query>
  <query name="nested.json" id="4">
    <response>
      <list name="rooms">
        <parameter name="name" type="raw"/>
        <list name="sensors"><parameter name="id" type="uint8"/>
          <parameter name="value" type="int16"/></list>
      </list>
    </response>
  </query>
</unabto_queries>)";

class CodecTest : public testing::Test {
 protected:
  // Each test parses the interface afresh. ASSERT stops the test when it does not parse, before
  // any test body uses it.
  void SetUp() override {
    std::string error;
    ASSERT_TRUE(ParseInterface(kInterface, interface_, error)) << error;
  }
  Interface interface_;
};

// The documented example, byte for byte both ways.
TEST_F(CodecTest, DocumentedExampleRoundTrip) {
  // Find is dereferenced directly, which relies on the name being defined in kInterface.
  const QueryDefinition& query = *interface_.Find("temperature.json");
  std::vector<Value> request(1);
  request[0].integer = 5;
  std::string parameters;
  std::string error;
  ASSERT_TRUE(EncodeValues(query.request, request, parameters, error));
  // The request is four big-endian 32-bit words: zero, the given sequence, zero and the query id.
  // The encoded parameters follow, here the single uint8 byte 05.
  EXPECT_EQ(ToHex(EncodeQueryRequest(0x01020304, query.id, parameters)),
            "00000000"
            "01020304"
            "00000000"
            "00000002"
            "05");

  // The bars only separate fields for reading. After the 12-byte header come the int32
  // temperature, then the raw serial and the zones list, each led by a 16-bit count: three bytes
  // of serial and two one-byte zones.
  const std::string reply =
      Hex("00800000 01020304 00000000 | ffffff38 | 0003 0a0bff | 0002 07 09");
  const auto parsed = ParseQueryReply(reply);
  ASSERT_TRUE(parsed);
  EXPECT_EQ(parsed->sequence, 0x01020304u);
  EXPECT_FALSE(parsed->deviceError);
  std::vector<Value> response;
  ASSERT_TRUE(DecodeValues(query.response, parsed->body, response, error))
      << error;
  // A raw field with hex representation is rendered as lower-case hex text, and a list as an array
  // of objects.
  EXPECT_EQ(SuccessJson(query, request, response),
            R"({"request":{"sensor_id":5},"response":{"temperature":-200,)"
            R"("serial":"0a0bff","zones":[{"zone":7},{"zone":9}]}})");
  // Encoding the decoded values gives the same bytes back.
  std::string again;
  // Re-encoding the decoded values reproduces the body exactly, so decoding and encoding are
  // inverses for this query.
  ASSERT_TRUE(EncodeValues(query.response, response, again, error));
  EXPECT_EQ(again, parsed->body);
}

// The rows pin each integer type at both ends of its range, and show a raw string with a quote and
// a high byte escaped in JSON. They also cover empty raw and list fields, and each way a body can
// be malformed: cut off inside a field, extra bytes, a count larger than the bytes left, or no
// bytes at all.
TEST_F(CodecTest, ReplyBodies) {
  const struct {
    const char* query;
    const char* body;
    // The response JSON, or "error: " and part of the error text.
    std::string expected;
  } kCases[] = {
      {"signs.json", "80 ff 8000 ffff 80000000 ffffffff",
       R"({"a":-128,"b":255,"c":-32768,"d":65535,"e":-2147483648,)"
       R"("f":4294967295})"},
      {"signs.json", "7f 00 7fff 0000 7fffffff 00000000",
       R"({"a":127,"b":0,"c":32767,"d":0,"e":2147483647,"f":0})"},
      {"nested.json", "0002 | 0004 6b697422 0001 01 fff6 | 0002 ff0a 0000",
       R"({"rooms":[{"name":"kit\"","sensors":[{"id":1,"value":-10}]},)"
       R"({"name":"\u00ff\n","sensors":[]}]})"},
      {"temperature.json", "00000001 0000 0000",
       R"({"temperature":1,"serial":"","zones":[]})"},
      {"signs.json", "7f 00 7fff 0000 7fffffff 000000",
       "error: ends inside \"f\""},
      {"signs.json", "7f 00 7fff 0000 7fffffff 00000000 00",
       "error: 1 bytes after"},
      {"temperature.json", "00000001 0005 0102", "error: inside \"serial\""},
      {"temperature.json", "00000001 0000 ffff 01", "error: inside \"zones\""},
      {"temperature.json", "00000001 0000 0002 01", "error: inside \"zones\""},
      {"nested.json", "0001 0000 fffe 01", "error: inside \"sensors\""},
      {"temperature.json", "", "error: inside \"temperature\""},
  };
  for (const auto& c : kCases) {
    const QueryDefinition& query = *interface_.Find(c.query);
    std::vector<Value> response;
    std::string error;
    const bool ok = DecodeValues(query.response, Hex(c.body), response, error);
    // Error rows match only part of the message, so the wording around the field name can change.
    if (c.expected.starts_with("error: ")) {
      EXPECT_FALSE(ok) << c.body;
      EXPECT_NE(error.find(c.expected.substr(7)), std::string::npos)
          << c.body << ": " << error;
      continue;
    }
    ASSERT_TRUE(ok) << c.body << ": " << error;
    // SuccessJson gets no request values, so its request object is {}.
    const std::string json = SuccessJson(query, {}, response);
    EXPECT_EQ(json, R"({"request":{},"response":)" + c.expected + "}")
        << c.body;
  }
}

// In these rows a reply is accepted only with the success or device-error flags word and a zero
// third word. Any body after a device-error header is dropped, and a header cut short gives none.
TEST(QueryReplyTest, Headers) {
  const struct {
    const char* datagram;
    const char* expected;  // "ok BODY", "device error", or "none".
  } kCases[] = {
      {"00800000 00000009 00000000 0102", "ok 0102"},
      {"00800000 00000009 00000000", "ok "},
      {"00c00000 00000009 00000000", "device error"},
      {"00c00000 00000009 00000000 01", "device error"},
      {"00800000 00000009 00000001", "none"},
      {"00000000 00000009 00000000", "none"},
      {"00800001 00000009 00000000", "none"},
      {"00400000 00000009 00000000", "none"},
      {"00800000 00000009 000000", "none"},
      {"", "none"},
  };
  for (const auto& c : kCases) {
    // The reply's body points into the datagram.
    const std::string datagram = Hex(c.datagram);
    const auto reply = ParseQueryReply(datagram);
    std::string got = "none";
    if (reply) {
      EXPECT_EQ(reply->sequence, 9u);
      got = reply->deviceError ? "device error" : "ok " + ToHex(reply->body);
    }
    EXPECT_EQ(got, c.expected) << c.datagram;
  }
}

// A discovery request has the same three-word header with 1 in the first word, the given sequence
// and zero. It is followed by the id's bytes and a zero byte.
TEST(DiscoveryTest, RequestBytes) {
  EXPECT_EQ(ToHex(EncodeDiscoveryRequest(0x11223344, "*")),
            "00000001"
            "11223344"
            "00000000"
            "2a00");
  EXPECT_EQ(ToHex(EncodeDiscoveryRequest(1, "ab")),
            "00000001"
            "00000001"
            "00000000"
            "616200");
}

// ParseDiscoveryReply is given the expected sequence 5. A reply with another sequence, other
// flags, a non-zero third word or a cut-short header is refused. After the header come records,
// each a type byte and a zero-terminated string, and the first must be a non-empty, terminated
// device id of type 1.
TEST(DiscoveryTest, Replies) {
  const std::string header = "00800001 00000005 00000000 00000000 15c3";
  const struct {
    std::string datagram;
    std::string expected;  // "id firmware port", or empty when refused.
  } kCases[] = {
      {header + "01 6465762e61 00 01 312e3030 00 02 2d 00 04 31 00",
       "dev.a 1.00 5571"},
      // Stray bytes between records are empty records.
      {header + "01 64 00 07 00 00 00 01 32 00", "d 2 5571"},
      {header + "01 64 00", "d  5571"},
      // An unterminated last record ends the list.
      {header + "01 64 00 01 3132", "d  5571"},
      {header + "01 64", ""},
      {header, ""},
      {header + "02 64 00", ""},
      {header + "01 00", ""},
      {header + "01 642064 00", ""},  // A space is not in a device id.
      {"00800001 00000006 00000000 00000000 15c3 01 64 00", ""},
      {"00800000 00000005 00000000 00000000 15c3 01 64 00", ""},
      {"00800001 00000005 00000001 00000000 15c3 01 64 00", ""},
      {"00800001 00000005 00000000 0000", ""},
  };
  for (const auto& c : kCases) {
    const auto reply = ParseDiscoveryReply(Hex(c.datagram), 5);
    const std::string got = reply ? reply->deviceId + " " + reply->firmware +
                                        " " + std::to_string(reply->port)
                                  : "";
    EXPECT_EQ(got, c.expected) << c.datagram;
  }
}

// A configured broadcast that differs from the address is used as it is. A zero one, or one equal
// to the address, falls back to the address OR the inverted mask: 0x0A4D0001 | 0x000000FF gives
// 0x0A4D00FF. Masks of the last two bits or less, and a zero address, give none.
TEST(DiscoveryTest, BroadcastAddresses) {
  const struct {
    uint32_t address, netmask, configured;
    std::optional<uint32_t> expected;
  } kCases[] = {
      // A configured broadcast address is used as it is.
      {0xC0000201, 0xFFFFFF00, 0xC00002FF, 0xC00002FF},
      {0x0A000001, 0xFF000000, 0x0AFFFFFF, 0x0AFFFFFF},
      // An address added without one: the subnet's directed broadcast.
      {0x0A4D0001, 0xFFFFFF00, 0, 0x0A4D00FF},
      {0x0A4D0001, 0xFFFFFF00, 0x0A4D0001, 0x0A4D00FF},
      {0xAC100A05, 0xFFF00000, 0, 0xAC1FFFFF},
      {0xC0A80109, 0xFFFFFFFC, 0, 0xC0A8010B},
      // Point-to-point sized subnets have no broadcast address.
      {0xC0A80109, 0xFFFFFFFE, 0, std::nullopt},
      {0xC0A80109, 0xFFFFFFFF, 0, std::nullopt},
      {0, 0xFFFFFF00, 0, std::nullopt},
  };
  for (const auto& c : kCases) {
    EXPECT_EQ(BroadcastAddress(c.address, c.netmask, c.configured),
              c.expected)
        << std::hex << c.address << "/" << c.netmask;
  }
}

TEST(DiscoveryTest, BroadcastOffLeavesLoopbackOnly) {
  const auto targets = LocalDiscoveryTargets(5570, /*broadcast=*/false);
  ASSERT_EQ(targets.size(), 1u);
  EXPECT_EQ(targets[0], (Endpoint{0x7F000001, 5570}));
}

// The event number comes from RpcEvent (no reply is 4, device error is 1), and the header is a
// fixed text for each event. The detail is JSON-escaped, including quotes and newlines, and an
// empty detail stays an empty string.
TEST(ErrorJsonTest, EventsAndEscaping) {
  EXPECT_EQ(ErrorJson(RpcEvent::kNoReply, "device \"x\"\n"),
            R"({"error":{"event":4,"header":"No reply",)"
            R"("detail":"device \"x\"\n"}})");
  EXPECT_EQ(ErrorJson(RpcEvent::kDeviceError, ""),
            R"({"error":{"event":1,"header":"Device error","detail":""}})");
}

}  // namespace
}  // namespace nabto
