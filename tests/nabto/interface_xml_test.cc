/*
 * Checks the interface XML parser by reducing each parsed Interface to a compact text and
 * comparing it with the expected text. For refused input it instead checks that the error message
 * contains an expected fragment. Describe renders each query as name#id followed by its request
 * and response parameters, recursing into list elements. A second test confirms that nesting
 * deeper than kMaxXmlDepth is refused, while exactly that depth still parses.
 */
#include "nabto/interface_xml.h"

#include <gtest/gtest.h>

#include <string>

namespace nabto {
namespace {

const char* TypeText(const Parameter& parameter) {
  switch (parameter.type) {
    case ParameterType::kInt8:
      return "int8";
    case ParameterType::kUint8:
      return "uint8";
    case ParameterType::kInt16:
      return "int16";
    case ParameterType::kUint16:
      return "uint16";
    case ParameterType::kInt32:
      return "int32";
    case ParameterType::kUint32:
      return "uint32";
    case ParameterType::kRaw:
      // A raw parameter carries a hex flag, shown as raw/hex when representation="hex" was given,
      // as in the first case.
      return parameter.hex ? "raw/hex" : "raw";
    case ParameterType::kList:
      return "list";
  }
  // Reached only for a type value outside the listed enumerators.
  return "?";
}

std::string Describe(const std::vector<Parameter>& parameters) {
  std::string out;
  for (const Parameter& parameter : parameters) {
    // Commas go only between parameters, so an empty parameter list describes as the empty string.
    out += out.empty() ? "" : ",";
    out += parameter.name + ":" + TypeText(parameter);
    if (parameter.type == ParameterType::kList)
      out += "(" + Describe(parameter.elements) + ")";
  }
  return out;
}

// One line per query: name#id request -> response.
std::string Describe(const Interface& interface) {
  std::string out;
  // Queries come out in the container's order, not the document's: the second case expects AB
  // before a&b, though the XML defines them the other way round. An empty request leaves two
  // spaces, as in "q#1  -> ".
  for (const auto& [name, query] : interface.queries) {
    out += out.empty() ? "" : "; ";
    out += name + "#" + std::to_string(query.id) + " " +
           Describe(query.request) + " -> " + Describe(query.response);
  }
  return out;
}

// Wraps query markup in the root element the parser requires.
std::string Wrap(const std::string& queries) {
  return "<unabto_queries>" + queries + "</unabto_queries>";
}

struct XmlCase {
  const char* what;
  std::string xml;
  // The described interface, or "error: " and a part of the error text.
  std::string expected;
};

// Each entry either parses and is compared whole with Describe's output or, when expected starts
// with "error: ", must be refused. The boundary pairs pin the id rule: 4294967295 parses and
// 4294967296 does not. Ten digits with leading zeros give 7, while eleven digits are refused, so
// the digit count is limited and not just the value. Character references accept hex digits of
// either case, but &#0; and hex letters after a plain &# are refused.
const XmlCase kCases[] = {
    {"the documented example",
     R"(<?xml version="1.0"?>
<unabto_queries>
  <query name="temperature.json" description="..." id="2">
    <request>
      <parameter name="sensor_id" type="uint8"/>
    </request>
    <response format="json">
      <parameter name="temperature" type="int32"/>
      <parameter name="serial" type="raw" representation="hex"/>
      <list name="zones">
        <parameter name="zone" type="uint8"/>
      </list>
    </response>
  </query>
</unabto_queries>)",
     "temperature.json#2 sensor_id:uint8 -> "
     "temperature:int32,serial:raw/hex,zones:list(zone:uint8)"},
    {"every type, nested lists, comments, entities",
     Wrap(R"(<!-- c --><query name='a&amp;b' id='4294967295'>
       <request><parameter name="x" type="int8"/><parameter name="y"
       type="uint16"/></request>
       <response><list name="l"><parameter name="p" type="int16"/>
       <list name="m"><parameter name="q" type="uint32"/>
       <parameter name="r" type="raw"/></list></list></response></query>
       <query name="&#x41;&#66;" id="0"/>)"),
     "AB#0  -> ; a&b#4294967295 x:int8,y:uint16 -> "
     "l:list(p:int16,m:list(q:uint32,r:raw))"},
    {"no queries", Wrap(""), ""},
    {"unknown elements at query level are room for later",
     Wrap(R"(<query name="q" id="1"><note>x</note><response>
       <parameter name="v" type="uint8"/></response></query><other/>)"),
     "q#1  -> v:uint8"},
    {"not XML", "hello", "error: no root element"},
    {"unclosed element", "<unabto_queries><query name='q' id='1'>",
     "error: unterminated element"},
    {"mismatched end tag", "<unabto_queries></query>",
     "error: end tag does not match"},
    {"another root", "<queries/>", "error: not <unabto_queries>"},
    {"text after the root", Wrap("") + "<x/>", "error: text after the root"},
    {"unknown entity", Wrap("<query name='&nbsp;' id='1'/>"),
     "error: unknown entity"},
    {"NUL character reference", Wrap("<query name='&#0;' id='1'/>"),
     "error: out of range"},
    {"hex digits of either case", Wrap("<query name='&#x4A;&#x6b;' id='1'/>"),
     "Jk#1  -> "},
    {"hex letters in a decimal reference", Wrap("<query name='&#4a;' id='1'/>"),
     "error: bad character reference"},
    {"attribute twice", Wrap("<query name='a' name='b' id='1'/>"),
     "error: attribute given twice"},
    {"unquoted attribute", Wrap("<query name=a id='1'/>"),
     "error: quoted attribute value expected"},
    {"query without id", Wrap("<query name='q'/>"),
     "error: without a decimal 32-bit id"},
    {"id beyond 32 bits", Wrap("<query name='q' id='4294967296'/>"),
     "error: without a decimal 32-bit id"},
    {"hex id", Wrap("<query name='q' id='0x10'/>"),
     "error: without a decimal 32-bit id"},
    {"id of ten digits with zeros", Wrap("<query name='q' id='0000000007'/>"),
     "q#7  -> "},
    {"id of eleven digits", Wrap("<query name='q' id='00000000007'/>"),
     "error: without a decimal 32-bit id"},
    {"id with a sign", Wrap("<query name='q' id='+7'/>"),
     "error: without a decimal 32-bit id"},
    {"id of minus zero", Wrap("<query name='q' id='-0'/>"),
     "error: without a decimal 32-bit id"},
    {"empty id", Wrap("<query name='q' id=''/>"),
     "error: without a decimal 32-bit id"},
    {"query without name", Wrap("<query id='1'/>"),
     "error: query without a name"},
    {"two queries of one name",
     Wrap("<query name='q' id='1'/><query name='q' id='2'/>"),
     "error: two queries named \"q\""},
    {"unknown type",
     Wrap("<query name='q' id='1'><request><parameter name='x' "
          "type='float'/></request></query>"),
     "error: unknown type \"float\""},
    {"parameter without type",
     Wrap("<query name='q' id='1'><request><parameter name='x'/>"
          "</request></query>"),
     "error: without a type"},
    {"unknown element in a response",
     Wrap("<query name='q' id='1'><response><field name='x' type='uint8'/>"
          "</response></query>"),
     "error: unexpected <field>"},
    {"empty list",
     Wrap("<query name='q' id='1'><response><list name='l'/></response>"
          "</query>"),
     "error: list \"l\" has no parameters"},
    {"two parameters of one name",
     Wrap("<query name='q' id='1'><response><parameter name='x' "
          "type='uint8'/><parameter name='x' type='uint8'/></response>"
          "</query>"),
     "error: two parameters named \"x\""},
    {"two requests",
     Wrap("<query name='q' id='1'><request/><request/></query>"),
     "error: two <request>"},
    {"comment with --", Wrap("<!-- a -- b -->"), "error: \"--\" inside"},
    {"DOCTYPE with internal subset",
     "<!DOCTYPE x [<!ENTITY a 'b'>]>" + Wrap(""), "error: unsupported DOCTYPE"},
};

TEST(InterfaceXmlTest, Cases) {
  for (const XmlCase& c : kCases) {
    Interface interface;
    std::string error;
    // Each case gets a fresh Interface and error, so nothing carries over from the previous case.
    const bool parsed = ParseInterface(c.xml, interface, error);
    // Dropping seven characters removes the "error: " prefix, leaving the fragment to search for
    // in the message.
    if (c.expected.starts_with("error: ")) {
      EXPECT_FALSE(parsed) << c.what;
      EXPECT_NE(error.find(c.expected.substr(7)), std::string::npos)
          << c.what << ": " << error;
    } else {
      // ASSERT ends the whole test at the first wrongly refused case, so the cases after it are
      // skipped.
      ASSERT_TRUE(parsed) << c.what << ": " << error;
      EXPECT_EQ(Describe(interface), c.expected) << c.what;
    }
  }
}

TEST(InterfaceXmlTest, NestingIsBounded) {
  // Ten thousand open tags and no close tags: the expected error is about depth, not about the
  // unterminated elements, so the depth limit must be hit first.
  std::string deep;
  for (int i = 0; i < 10000; ++i)
    deep += "<a>";
  // The same root is reused for the second parse.
  XmlElement root;
  std::string error;
  EXPECT_FALSE(ParseXml(deep, root, error));
  EXPECT_NE(error.find("nest too deep"), std::string::npos) << error;

  // Exactly kMaxXmlDepth nested elements, closed properly, mark the largest depth that must still
  // parse.
  std::string allowed;
  for (int i = 0; i < kMaxXmlDepth; ++i)
    allowed += "<a>";
  for (int i = 0; i < kMaxXmlDepth; ++i)
    allowed += "</a>";
  EXPECT_TRUE(ParseXml(allowed, root, error)) << error;
}

}  // namespace
}  // namespace nabto
