#ifndef NABTO_INTERFACE_XML_H_
#define NABTO_INTERFACE_XML_H_

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace nabto {

// One element of an XML document: its name, attributes (entities decoded)
// and child elements. Text, comments and processing instructions are read
// over and dropped.
struct XmlElement {
  std::string name;
  std::vector<std::pair<std::string, std::string>> attributes;
  std::vector<XmlElement> children;

  // Null when absent.
  const std::string* Attribute(std::string_view attributeName) const;
};

// Elements may nest this deep, the root counting as 1.
inline constexpr int kMaxXmlDepth = 32;

// Parses a document with one root element. False, with `error` set, for
// anything that is not well-formed (as far as this reader goes: no DTD
// internal subset, no entities beyond the five predefined ones and character
// references) or nests deeper than kMaxXmlDepth.
bool ParseXml(std::string_view text, XmlElement& root, std::string& error);

enum class ParameterType {
  kInt8,
  kUint8,
  kInt16,
  kUint16,
  kInt32,
  kUint32,
  kRaw,
  kList,
};

// A request or response parameter of a query. A list carries its element's
// parameters in `elements` (lists nest); raw is text unless `hex`.
struct Parameter {
  std::string name;
  ParameterType type = ParameterType::kUint8;
  bool hex = false;
  std::vector<Parameter> elements;
};

struct QueryDefinition {
  std::string name;
  uint32_t id = 0;
  std::vector<Parameter> request;
  std::vector<Parameter> response;
};

// The queries a device answers, by name.
struct Interface {
  std::map<std::string, QueryDefinition, std::less<>> queries;

  const QueryDefinition* Find(std::string_view name) const;
};

// Reads an interface definition:
//   <unabto_queries>
//     <query name="..." id="N">
//       <request> parameters and lists </request>
//       <response> parameters and lists </response>
//     </query>
//   </unabto_queries>
// Parameters have a name and a type (int8, uint8, int16, uint16, int32,
// uint32, raw; representation="hex" for hex raw); a list has a name and at
// least one parameter or list inside. Refused, with `error` set: XML that is
// not well-formed, another root, a query without a name or a decimal 32-bit
// id, two queries of one name, an unknown type or element inside a request
// or response, two parameters of one name side by side.
bool ParseInterface(std::string_view xml, Interface& out, std::string& error);

}  // namespace nabto

#endif  // NABTO_INTERFACE_XML_H_
