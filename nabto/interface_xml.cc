/*
 * A small XML reader builds an XmlElement tree, and the query-definition reader works over that
 * tree. XmlReader walks the text once with one position: Document calls Misc, then Element (which
 * recurses into children), then Misc again. Any failure records the problem and its byte offset
 * through Fail and unwinds by returning false. Character data, CDATA sections, comments and
 * processing instructions inside elements are skipped, so only names, attributes and child
 * elements are kept. ParseInterface requires a <unabto_queries> root and reads each <query> with
 * ReadQuery and ReadParameters into a map by name, assigning its output only when everything
 * succeeds.
 */
#include "nabto/interface_xml.h"

#include <array>
#include <cstddef>

#include "nabto/json_text.h"
#include "platform/decimal_number.h"
#include "platform/hex.h"

namespace nabto {
namespace {

// Only XML's four white-space characters count; '\v' and '\f' do not.
bool IsSpace(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r';
}

// Every byte of 0x80 or above passes, so names in UTF-8 are accepted without being decoded.
bool IsNameStart(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_' ||
         c == ':' || static_cast<unsigned char>(c) >= 0x80;
}

// Digits, '-' and '.' may appear only after a name's first character.
bool IsNameChar(char c) {
  return IsNameStart(c) || (c >= '0' && c <= '9') || c == '-' || c == '.';
}

// A reader over the whole text; every step checks the end first.
class XmlReader {
 public:
  XmlReader(std::string_view text, std::string& error)
      : text_(text), error_(error) {}

  // A UTF-8 byte order mark is skipped first. A DOCTYPE is allowed only before the root. Anything
  // left after the trailing white space, comments and processing instructions fails.
  bool Document(XmlElement& root) {
    if (text_.starts_with("\xEF\xBB\xBF"))
      position_ = 3;
    if (!Misc(/*allowDoctype=*/true))
      return false;
    if (!Peek('<'))
      return Fail("no root element");
    if (!Element(root, 1))
      return false;
    if (!Misc(/*allowDoctype=*/false))
      return false;
    if (position_ != text_.size())
      return Fail("text after the root element");
    return true;
  }

 private:
  // For example, "name expected at byte 5". Always returns false, so callers can write `return
  // Fail(...)`.
  bool Fail(const char* what) {
    error_ = std::string(what) + " at byte " + std::to_string(position_);
    return false;
  }
  bool AtEnd() const { return position_ >= text_.size(); }
  bool Peek(char c) const { return !AtEnd() && text_[position_] == c; }
  bool LooksAt(std::string_view s) const {
    return text_.substr(position_).starts_with(s);
  }
  void SkipSpace() {
    while (!AtEnd() && IsSpace(text_[position_]))
      ++position_;
  }
  // Moves past the next `end`; false when there is none.
  bool SkipPast(std::string_view end) {
    const size_t found = text_.find(end, position_);
    if (found == std::string_view::npos)
      return false;
    position_ = found + end.size();
    return true;
  }

  // White space, comments, processing instructions and (before the root)
  // a DOCTYPE without internal subset.
  bool Misc(bool allowDoctype) {
    while (true) {
      SkipSpace();
      if (LooksAt("<!--")) {
        if (!Comment())
          return false;
      } else if (LooksAt("<?")) {
        if (!SkipPast("?>"))
          return Fail("unterminated processing instruction");
      } else if (allowDoctype && LooksAt("<!DOCTYPE")) {
        // A DOCTYPE is skipped up to its first '>'. Any '[' before that (an internal subset) is
        // refused, so no entity declaration is ever read.
        const size_t close = text_.find('>', position_);
        if (close == std::string_view::npos ||
            text_.substr(position_, close - position_).find('[') !=
                std::string_view::npos) {
          return Fail("unsupported DOCTYPE");
        }
        position_ = close + 1;
      } else {
        return true;
      }
    }
  }

  // Called with the position at "<!--". The first "--" after it must begin "-->", so "<!-- a -- b
  // -->" fails.
  bool Comment() {
    position_ += 4;
    const size_t end = text_.find("--", position_);
    if (end == std::string_view::npos)
      return Fail("unterminated comment");
    position_ = end;
    if (!LooksAt("-->"))
      return Fail("\"--\" inside a comment");
    position_ += 3;
    return true;
  }

  // The name runs to the first character that is not a name character, with no length limit.
  bool Name(std::string& name) {
    if (AtEnd() || !IsNameStart(text_[position_]))
      return Fail("name expected");
    const size_t start = position_;
    while (!AtEnd() && IsNameChar(text_[position_]))
      ++position_;
    name.assign(text_.substr(start, position_ - start));
    return true;
  }

  // An entity or character reference after '&'.
  bool Reference(std::string& out) {
    // Called with the position at '&'. The ';' must be within 12 bytes, which bounds the
    // reference. For example, "&#x41;" gives body "#x41", hex digits "41", code 65 and "A";
    // "&#65;" gives the same. Only the five predefined entities are known.
    const size_t semicolon = text_.find(';', position_);
    if (semicolon == std::string_view::npos || semicolon - position_ > 12)
      return Fail("bad reference");
    const std::string_view body =
        text_.substr(position_ + 1, semicolon - position_ - 1);
    position_ = semicolon + 1;
    static constexpr std::array<std::pair<std::string_view, char>, 5>
        kEntities = {{{"lt", '<'},
                      {"gt", '>'},
                      {"amp", '&'},
                      {"quot", '"'},
                      {"apos", '\''}}};
    for (const auto& [entity, character] : kEntities) {
      if (body == entity) {
        out += character;
        return true;
      }
    }
    if (body.size() < 2 || body[0] != '#')
      return Fail("unknown entity");
    // Only a lowercase 'x' marks hex.
    const bool hex = body[1] == 'x';
    const std::string_view digits = body.substr(hex ? 2 : 1);
    if (digits.empty())
      return Fail("bad character reference");
    uint32_t code = 0;
    for (const char c : digits) {
      const int digit = platform::HexDigitValue(c);
      if (digit < 0 || (!hex && digit > 9))
        return Fail("bad character reference");
      code = code * (hex ? 16 : 10) + static_cast<uint32_t>(digit);
      // The range is checked after each digit, so a long run of digits fails before `code` can
      // overflow.
      if (code > 0x10FFFF)
        return Fail("character reference out of range");
    }
    // Zero and the UTF-16 surrogate range are refused; any other code up to 0x10FFFF is appended
    // as UTF-8.
    if (code == 0 || (code >= 0xD800 && code <= 0xDFFF))
      return Fail("character reference out of range");
    AppendUtf8(out, code);
    return true;
  }

  // References are resolved into the value as it is read, and a raw '<' is refused. White space is
  // kept as written.
  bool AttributeValue(std::string& value) {
    if (AtEnd() || (text_[position_] != '"' && text_[position_] != '\''))
      return Fail("quoted attribute value expected");
    const char quote = text_[position_++];
    while (true) {
      if (AtEnd())
        return Fail("unterminated attribute value");
      const char c = text_[position_];
      if (c == quote) {
        ++position_;
        return true;
      }
      if (c == '<')
        return Fail("'<' in an attribute value");
      if (c == '&') {
        if (!Reference(value))
          return false;
      } else {
        value += c;
        ++position_;
      }
    }
  }

  // Called with the position at '<'. The root has depth 1, so kMaxXmlDepth bounds the recursion.
  bool Element(XmlElement& element, int depth) {
    if (depth > kMaxXmlDepth)
      return Fail("elements nest too deep");
    ++position_;  // '<'
    if (!Name(element.name))
      return false;
    while (true) {
      // Recording the position first makes white space required before each attribute, so <a
      // b="1"c="2"> fails.
      const size_t before = position_;
      SkipSpace();
      if (LooksAt("/>")) {
        position_ += 2;
        return true;
      }
      if (Peek('>')) {
        ++position_;
        break;
      }
      if (position_ == before)
        return Fail("space expected before an attribute");
      std::string name;
      std::string value;
      if (!Name(name))
        return false;
      SkipSpace();
      if (!Peek('='))
        return Fail("'=' expected");
      ++position_;
      SkipSpace();
      if (!AttributeValue(value))
        return false;
      // The new name is looked up among the attributes read so far, so a repeated name fails.
      if (element.Attribute(name))
        return Fail("attribute given twice");
      element.attributes.emplace_back(std::move(name), std::move(value));
    }
    // Content up to the matching end tag.
    while (true) {
      // Character data is skipped by jumping to the next '<', so text content, including any '&'
      // in it, is not checked.
      const size_t open = text_.find('<', position_);
      if (open == std::string_view::npos)
        return Fail("unterminated element");
      position_ = open;
      if (LooksAt("</")) {
        position_ += 2;
        std::string name;
        if (!Name(name))
          return false;
        // The end tag must match exactly; white space is allowed before its '>'.
        if (name != element.name)
          return Fail("end tag does not match");
        SkipSpace();
        if (!Peek('>'))
          return Fail("'>' expected");
        ++position_;
        return true;
      }
      if (LooksAt("<!--")) {
        if (!Comment())
          return false;
      } else if (LooksAt("<![CDATA[")) {
        if (!SkipPast("]]>"))
          return Fail("unterminated CDATA section");
      } else if (LooksAt("<?")) {
        if (!SkipPast("?>"))
          return Fail("unterminated processing instruction");
      } else {
        // The child is added before it is parsed, so the tree may hold a partial child when
        // parsing fails.
        element.children.emplace_back();
        if (!Element(element.children.back(), depth + 1))
          return false;
      }
    }
  }

  std::string_view text_;
  std::string& error_;
  size_t position_ = 0;
};

struct TypeName {
  std::string_view name;
  ParameterType type;
};
// Matched by exact string. "list" is handled by element name, not here.
constexpr std::array<TypeName, 7> kTypeNames = {{
    {"int8", ParameterType::kInt8},
    {"uint8", ParameterType::kUint8},
    {"int16", ParameterType::kInt16},
    {"uint16", ParameterType::kUint16},
    {"int32", ParameterType::kInt32},
    {"uint32", ParameterType::kUint32},
    {"raw", ParameterType::kRaw},
}};

// Declared ahead because lists recurse through ReadParameter.
bool ReadParameters(const XmlElement& parent,
                    std::vector<Parameter>& out,
                    std::string& error);

bool ReadParameter(const XmlElement& element,
                   Parameter& parameter,
                   std::string& error) {
  const std::string* name = element.Attribute("name");
  if (!name || name->empty()) {
    error = "<" + element.name + "> without a name";
    return false;
  }
  parameter.name = *name;
  if (element.name == "list") {
    parameter.type = ParameterType::kList;
    if (!ReadParameters(element, parameter.elements, error))
      return false;
    if (parameter.elements.empty()) {
      error = "list \"" + *name + "\" has no parameters";
      return false;
    }
    return true;
  }
  if (!element.children.empty()) {
    error = "parameter \"" + *name + "\" has child elements";
    return false;
  }
  const std::string* type = element.Attribute("type");
  if (!type) {
    error = "parameter \"" + *name + "\" without a type";
    return false;
  }
  for (const TypeName& known : kTypeNames) {
    if (*type == known.name) {
      parameter.type = known.type;
      const std::string* representation = element.Attribute("representation");
      // The hex flag is set only for raw with representation="hex"; on any other type the
      // attribute is ignored.
      parameter.hex = known.type == ParameterType::kRaw && representation &&
                      *representation == "hex";
      return true;
    }
  }
  error = "parameter \"" + *name + "\" has the unknown type \"" + *type + "\"";
  return false;
}

// Only parameter and list children are allowed. Names must be unique within one level only, so a
// list "x" may hold a parameter "x". The check compares each name with all earlier ones.
bool ReadParameters(const XmlElement& parent,
                    std::vector<Parameter>& out,
                    std::string& error) {
  for (const XmlElement& child : parent.children) {
    if (child.name != "parameter" && child.name != "list") {
      error = "unexpected <" + child.name + "> in <" + parent.name + ">";
      return false;
    }
    Parameter parameter;
    if (!ReadParameter(child, parameter, error))
      return false;
    for (const Parameter& earlier : out) {
      if (earlier.name == parameter.name) {
        error = "two parameters named \"" + parameter.name + "\"";
        return false;
      }
    }
    out.push_back(std::move(parameter));
  }
  return true;
}

bool ParseQueryId(const std::string& text, uint32_t& id) {
  // At most ten digits are read, and values above UINT32_MAX such as 4294967296 are rejected.
  const auto value = platform::ParseDigits(text, 10);
  if (!value || *value > UINT32_MAX)
    return false;
  id = static_cast<uint32_t>(*value);
  return true;
}

bool ReadQuery(const XmlElement& element,
               QueryDefinition& query,
               std::string& error) {
  const std::string* name = element.Attribute("name");
  if (!name || name->empty()) {
    error = "query without a name";
    return false;
  }
  query.name = *name;
  const std::string* id = element.Attribute("id");
  if (!id || !ParseQueryId(*id, query.id)) {
    error = "query \"" + *name + "\" without a decimal 32-bit id";
    return false;
  }
  bool hadRequest = false;
  bool hadResponse = false;
  for (const XmlElement& child : element.children) {
    // Other children are skipped. <request> and <response> may each appear at most once; a missing
    // one leaves its vector empty.
    bool* seen = child.name == "request"    ? &hadRequest
                 : child.name == "response" ? &hadResponse
                                            : nullptr;
    if (!seen)
      continue;  // Room for what later definitions add.
    if (*seen) {
      error = "query \"" + *name + "\" has two <" + child.name + ">";
      return false;
    }
    *seen = true;
    if (!ReadParameters(
            child, child.name == "request" ? query.request : query.response,
            error)) {
      // The query name is prefixed to the nested error, for example: query "get": two parameters
      // named "a".
      error = "query \"" + *name + "\": " + error;
      return false;
    }
  }
  return true;
}

}  // namespace

// Returns the first attribute with this name, or null.
const std::string* XmlElement::Attribute(std::string_view attributeName) const {
  for (const auto& [name, value] : attributes) {
    if (name == attributeName)
      return &value;
  }
  return nullptr;
}

bool ParseXml(std::string_view text, XmlElement& root, std::string& error) {
  // The root is reset first, so on failure it holds only the partial new tree.
  root = XmlElement();
  return XmlReader(text, error).Document(root);
}

const QueryDefinition* Interface::Find(std::string_view name) const {
  const auto found = queries.find(name);
  return found == queries.end() ? nullptr : &found->second;
}

// `out` is left untouched on failure. Children of the root other than <query> are ignored. Query
// names must be unique; ids are not compared.
bool ParseInterface(std::string_view xml, Interface& out, std::string& error) {
  XmlElement root;
  if (!ParseXml(xml, root, error))
    return false;
  if (root.name != "unabto_queries") {
    error = "the root element is <" + root.name + ">, not <unabto_queries>";
    return false;
  }
  Interface result;
  for (const XmlElement& child : root.children) {
    if (child.name != "query")
      continue;
    QueryDefinition query;
    if (!ReadQuery(child, query, error))
      return false;
    // The name is copied because `query` is moved into the map in the same expression.
    const std::string name = query.name;
    if (!result.queries.emplace(name, std::move(query)).second) {
      error = "two queries named \"" + name + "\"";
      return false;
    }
  }
  out = std::move(result);
  return true;
}

}  // namespace nabto
