#include <gtest/gtest.h>

#include <string>

#include "nabto/endpoint.h"
#include "nabto/interface_xml.h"
#include "nabto/rpc_codec.h"
#include "nabto/rpc_request.h"
#include "tests/nabto/test_bytes.h"

namespace nabto {
namespace {

using nabto_test::ToHex;

// The scheme is matched without regard to case, and empty parameters between '&' are dropped. Text
// without '=' becomes a value with an empty name, and only the first '=' splits. Percent escapes
// stay undecoded at this stage ("x%20y").
TEST(RpcAddressTest, AddressForms) {
  const struct {
    std::string address;
    // device|query|name=value;... or empty when refused.
    std::string parsed;
  } kCases[] = {
      {"nabto://dev.zuv.example/get.json", "dev.zuv.example|get.json|"},
      {"NABTO://d/q?a=1&b=x%20y", "d|q|a=1;b=x%20y;"},
      {"nabto://d/q?&a=1&&", "d|q|a=1;"},
      {"nabto://d/q?novalue", "d|q|=novalue;"},
      {"nabto://d/q?a=b=c", "d|q|a=b=c;"},
      {"nabto://d/q?", "d|q|"},
      {"nabto://d/", ""},
      {"nabto://d", ""},
      {"nabto:///q", ""},
      {"nabto://d?x/q", ""},
      {"nabto://bad id/q", ""},
      // Dots alone would name folders once the id is in a path.
      {"nabto://./q", ""},
      {"nabto://../q", ""},
      {"nabto://.../q", ""},
      {"nabto://..a/q", "..a|q|"},
      {"nabto://" + std::string(kMaxDeviceIdLength + 1, 'a') + "/q", ""},
      {"http://d/q", ""},
      {"", ""},
  };
  for (const auto& c : kCases) {
    RpcAddress address;
    std::string parsed;
    if (ParseRpcAddress(c.address, address)) {
      parsed = address.deviceId + "|" + address.queryName + "|";
      for (const auto& [name, value] : address.parameters)
        parsed += name + "=" + value + ";";
    }
    EXPECT_EQ(parsed, c.parsed) << c.address;
  }
}

// A missing port becomes 5570 and "localhost" becomes 127.0.0.1. Ports must be 1..65535 written as
// plain digits, at most five of them: "00080" gives 80, but "000080", "+80" and "-0" are refused.
// Addresses must have four octets of at most 255, and other host names are refused.
TEST(RpcAddressTest, Endpoints) {
  const struct {
    std::string text;
    std::string endpoint;  // Empty: refused.
  } kCases[] = {
      {"127.0.0.1:5571", "127.0.0.1:5571"},
      {"192.168.1.255", "192.168.1.255:5570"},
      {"localhost:9", "127.0.0.1:9"},
      {"10.0.0.1:65535", "10.0.0.1:65535"},
      {"10.0.0.1:65536", ""},
      {"10.0.0.1:0", ""},
      {"10.0.0.1:", ""},
      {"10.0.0.1:12a", ""},
      {"10.0.0.1:00080", "10.0.0.1:80"},
      {"10.0.0.1:000080", ""},
      {"10.0.0.1:+80", ""},
      {"10.0.0.1:-0", ""},
      {"10.0.0:1", ""},
      {"256.0.0.1:1", ""},
      {"example.com:1", ""},
      {":5570", ""},
      {"", ""},
  };
  for (const auto& c : kCases) {
    const auto endpoint = ParseEndpoint(c.text);
    EXPECT_EQ(endpoint ? endpoint->ToString() : "", c.endpoint) << c.text;
  }
  // Items split on ',' or ';' with surrounding spaces trimmed. The third item has no port, so it
  // gets 5570.
  const auto list = ParseEndpointList(" 127.0.0.1:1, 127.0.0.2:2;10.0.0.1 ");
  ASSERT_TRUE(list);
  ASSERT_EQ(list->size(), 3u);
  EXPECT_EQ((*list)[2].ToString(), "10.0.0.1:5570");
  // Empty text is an empty list rather than a failure, while one bad item fails the whole list.
  EXPECT_TRUE(ParseEndpointList("")->empty());
  EXPECT_FALSE(ParseEndpointList("127.0.0.1:1,nonsense"));
}

// q.json's request fixes the encoding order: int8, uint16, two raw fields (the second given as
// hex), a list of uint8 and a list of (int16, raw) pairs. empty.json has no request at all.
constexpr char kInterface[] = R"(<unabto_queries>
  <query name="q.json" id="7">
    <request>
      <parameter name="s8" type="int8"/>
      <parameter name="u16" type="uint16"/>
      <parameter name="text" type="raw"/>
      <parameter name="bytes" type="raw" representation="hex"/>
      <list name="one"><parameter name="v" type="uint8"/></list>
      <list name="two"><parameter name="a" type="int16"/>
        <parameter name="b" type="raw"/></list>
    </request>
  </query>
  <query name="empty.json" id="8"/>
</unabto_queries>)";

// The good case traced: s8=-2 gives fe, and u16=513 gives 0201, big-endian. text "a%26b" decodes
// to "a&b", which is a 16-bit length 0003 then 612662. bytes "00fF" gives 0002 00ff, with either
// letter case. one=[1,2] is a 16-bit count 0002, then 01 02. two=[[-1,"x"]] is count 0001, then
// ffff, then the raw "x" as 0001 78.
TEST(RpcAddressTest, RequestValuesEncodeInOrder) {
  Interface interface;
  std::string error;
  ASSERT_TRUE(ParseInterface(kInterface, interface, error)) << error;
  const QueryDefinition& query = *interface.Find("q.json");
  const std::string good =
      "s8=-2&u16=513&text=a%26b&bytes=00fF&one=[1,2]&two=[[-1,\"x\"]]";
  // Integers accept one leading sign ("+5"; "-0" for an unsigned type) and up to 18 digits,
  // leading zeros counted, so 19 digits fail. Spaces, decimals and out-of-range values name the
  // parameter in the error. Hex needs an even count of hex digits.
  const struct {
    std::string parameters;
    // Hex of the encoded parameters, or "error: " and part of the error.
    std::string expected;
  } kCases[] = {
      {good, "fe 0201 0003 612662 0002 00ff 0002 01 02 0001 ffff 0001 78"},
      // Order in the address does not matter; the interface's does.
      {"two=[]&one=[]&bytes=&text=&u16=65535&s8=127",
       "7f ffff 0000 0000 0000 0000"},
      {"s8=-129&u16=0&text=&bytes=&one=[]&two=[]", "error: \"s8\""},
      {"s8=1&u16=65536&text=&bytes=&one=[]&two=[]", "error: \"u16\""},
      {"s8=1&u16=-1&text=&bytes=&one=[]&two=[]", "error: \"u16\""},
      {"s8=1.0&u16=1&text=&bytes=&one=[]&two=[]", "error: \"s8\""},
      {"s8=&u16=1&text=&bytes=&one=[]&two=[]", "error: \"s8\""},
      // Either sign, and zeros up to 18 digits.
      {"s8=+5&u16=-0&text=&bytes=&one=[]&two=[]",
       "05 0000 0000 0000 0000 0000"},
      {"s8=1&u16=000000000000000513&text=&bytes=&one=[]&two=[]",
       "01 0201 0000 0000 0000 0000"},
      {"s8=1&u16=0000000000000000513&text=&bytes=&one=[]&two=[]",
       "error: \"u16\""},
      {"s8=+-5&u16=1&text=&bytes=&one=[]&two=[]", "error: \"s8\""},
      {"s8=-&u16=1&text=&bytes=&one=[]&two=[]", "error: \"s8\""},
      {"s8=%201&u16=1&text=&bytes=&one=[]&two=[]", "error: \"s8\""},
      {"s8=1%20&u16=1&text=&bytes=&one=[]&two=[]", "error: \"s8\""},
      {"s8=1&u16=1&text=&bytes=abc&one=[]&two=[]", "error: hex digits"},
      {"s8=1&u16=1&text=&bytes=zz&one=[]&two=[]", "error: hex digits"},
      {"s8=1&u16=1&text=&bytes=&one=[256]&two=[]", "error: \"v\""},
      {"s8=1&u16=1&text=&bytes=&one=1&two=[]", "error: \"one\""},
      {"s8=1&u16=1&text=&bytes=&one=[]&two=[[1]]", "error: array of 2"},
      {"s8=1&u16=1&text=&bytes=&one=[]&two=[[1,2]]", "error: \"b\""},
      {"s8=1&u16=1&text=&bytes=&one=[]", "error: \"two\" is missing"},
      {good + "&extra=1", "error: \"extra\" is not a parameter"},
      {good + "&s8=1", "error: \"s8\" is given twice"},
      {good + "&novalue", "error: without a name"},
      {"s8=%zz&u16=1&text=&bytes=&one=[]&two=[]", "error: percent"},
  };
  // Every case's parameters come after the same address prefix, so the address itself must always
  // parse; only the value and encoding steps may fail.
  for (const auto& c : kCases) {
    RpcAddress address;
    ASSERT_TRUE(ParseRpcAddress("nabto://d/q.json?" + c.parameters, address));
    std::vector<Value> values;
    std::string out;
    error.clear();
    // Encoding runs only if the values were taken from the address; either step's failure leaves
    // its text in `error`.
    const bool ok =
        RequestValuesFromAddress(query, address.parameters, values, error) &&
        EncodeValues(query.request, values, out, error);
    if (c.expected.starts_with("error: ")) {
      EXPECT_FALSE(ok) << c.parameters;
      // substr(7) drops the "error: " prefix and matches the rest anywhere in the message.
      EXPECT_NE(error.find(c.expected.substr(7)), std::string::npos)
          << c.parameters << ": " << error;
    } else {
      ASSERT_TRUE(ok) << c.parameters << ": " << error;
      // Both sides go through ToHex, so the comparison is of one hex form, whatever the spacing in
      // the table.
      EXPECT_EQ(ToHex(out), nabto_test::ToHex(nabto_test::Hex(c.expected)))
          << c.parameters;
    }
  }
  // A query without a request takes no parameters at all and refuses any that are given.
  std::vector<Value> values;
  RpcAddress address;
  ASSERT_TRUE(ParseRpcAddress("nabto://d/empty.json", address));
  EXPECT_TRUE(RequestValuesFromAddress(*interface.Find("empty.json"),
                                       address.parameters, values, error));
  ASSERT_TRUE(ParseRpcAddress("nabto://d/empty.json?x=1", address));
  EXPECT_FALSE(RequestValuesFromAddress(*interface.Find("empty.json"),
                                        address.parameters, values, error));
}

}  // namespace
}  // namespace nabto
