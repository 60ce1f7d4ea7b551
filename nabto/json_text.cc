#include "nabto/json_text.h"

#include "platform/hex.h"

namespace nabto {
namespace {

class JsonReader {
 public:
  explicit JsonReader(std::string_view text) : text_(text) {}

  std::optional<JsonValue> Document() {
    JsonValue value;
    // Depth starts at 1, so the outermost array counts as level 1.
    if (!Value(value, 1))
      return std::nullopt;
    SkipSpace();
    // Anything after the value and its trailing white space fails the document, so "[1] x" is
    // refused.
    if (position_ != text_.size())
      return std::nullopt;
    return value;
  }

 private:
  bool AtEnd() const { return position_ >= text_.size(); }
  char Current() const { return text_[position_]; }
  void SkipSpace() {
    while (!AtEnd() && (Current() == ' ' || Current() == '\t' ||
                        Current() == '\n' || Current() == '\r')) {
      ++position_;
    }
  }

  bool Value(JsonValue& value, int depth) {
    SkipSpace();
    if (AtEnd())
      return false;
    if (Current() == '[')
      return Array(value, depth);
    if (Current() == '"') {
      value.kind = JsonValue::Kind::kString;
      return String(value.text);
    }
    // Every other first character goes to Integer, so true, null, '{' or '+' fail there for lack
    // of digits.
    value.kind = JsonValue::Kind::kInteger;
    return Integer(value.integer);
  }

  bool Array(JsonValue& value, int depth) {
    // Only arrays are depth-checked. With kMaxJsonDepth 16, sixteen nested arrays read and a
    // seventeenth fails, while a string or integer inside the sixteenth is fine.
    if (depth > kMaxJsonDepth)
      return false;
    value.kind = JsonValue::Kind::kArray;
    ++position_;
    SkipSpace();
    if (!AtEnd() && Current() == ']') {
      ++position_;
      return true;
    }
    while (true) {
      // The element is added before it is read, so "[1,]" fails when Value meets ']' and reads it
      // as an integer.
      value.items.emplace_back();
      if (!Value(value.items.back(), depth + 1))
        return false;
      SkipSpace();
      if (AtEnd())
        return false;
      const char c = text_[position_++];
      if (c == ']')
        return true;
      if (c != ',')
        return false;
    }
  }

  bool Integer(int64_t& out) {
    const bool negative = Current() == '-';
    if (negative)
      ++position_;
    const size_t start = position_;
    // Magnitudes up to 2^63, so that INT64_MIN reads.
    constexpr uint64_t kLimit = uint64_t{1} << 63;
    uint64_t magnitude = 0;
    while (!AtEnd() && Current() >= '0' && Current() <= '9') {
      const uint64_t digit = static_cast<uint64_t>(Current() - '0');
      // Tests magnitude*10+digit <= 2^63 without overflowing. With magnitude 922337203685477580, a
      // digit 8 passes and reaches exactly 2^63, while a 9 fails.
      if (magnitude > (kLimit - digit) / 10)
        return false;
      magnitude = magnitude * 10 + digit;
      ++position_;
    }
    const size_t digits = position_ - start;
    // At least one digit is needed and leading zeros are refused: "0" and "-0" read, "01" and "-"
    // do not.
    if (digits == 0 || (digits > 1 && text_[start] == '0'))
      return false;
    // 2^63 is accepted only as a negative. Computed unsigned, 0 - 2^63 is 2^63 again, and the cast
    // turns it into INT64_MIN.
    if (!negative && magnitude == kLimit)
      return false;
    out = negative ? static_cast<int64_t>(0 - magnitude)
                   : static_cast<int64_t>(magnitude);
    return true;
  }

  bool Hex4(uint32_t& code) {
    if (text_.size() - position_ < 4)
      return false;
    code = 0;
    for (int i = 0; i < 4; ++i) {
      const int digit = platform::HexDigitValue(text_[position_++]);
      if (digit < 0)
        return false;
      code = code * 16 + static_cast<uint32_t>(digit);
    }
    return true;
  }

  bool String(std::string& out) {
    ++position_;
    while (true) {
      if (AtEnd())
        return false;
      const char c = text_[position_++];
      if (c == '"')
        return true;
      // Raw control characters below 0x20 are refused and must arrive escaped.
      if (static_cast<uint8_t>(c) < 0x20)
        return false;
      if (c != '\\') {
        out += c;
        continue;
      }
      if (AtEnd())
        return false;
      const char escape = text_[position_++];
      switch (escape) {
        case '"':
          out += '"';
          break;
        case '\\':
          out += '\\';
          break;
        case '/':
          out += '/';
          break;
        case 'b':
          out += '\b';
          break;
        case 'f':
          out += '\f';
          break;
        case 'n':
          out += '\n';
          break;
        case 'r':
          out += '\r';
          break;
        case 't':
          out += '\t';
          break;
        case 'u': {
          uint32_t code;
          if (!Hex4(code))
            return false;
          if (code >= 0xD800 && code <= 0xDBFF) {
            uint32_t low;
            if (text_.substr(position_, 2) != "\\u")
              return false;
            position_ += 2;
            if (!Hex4(low) || low < 0xDC00 || low > 0xDFFF)
              return false;
            code = 0x10000 + ((code - 0xD800) << 10) + (low - 0xDC00);
          } else if (code >= 0xDC00 && code <= 0xDFFF) {
            return false;
          }
          AppendUtf8(out, code);
          break;
        }
        default:
          return false;
      }
    }
  }



  // Borrowed text that must outlive the reader; ParseJsonValue builds and uses the reader within
  // one expression.
  std::string_view text_;
  size_t position_ = 0;
};

}  // namespace

std::optional<JsonValue> ParseJsonValue(std::string_view text) {
  return JsonReader(text).Document();
}

void AppendUtf8(std::string& out, uint32_t code) {
  // The byte count is chosen by range. 0xE9 is below 0x800, so it becomes 0xC0|(0xE9>>6) = 0xC3,
  // then 0x80|(0xE9&0x3F) = 0xA9.
  if (code < 0x80) {
    out += static_cast<char>(code);
  } else if (code < 0x800) {
    out += static_cast<char>(0xC0 | (code >> 6));
    out += static_cast<char>(0x80 | (code & 0x3F));
  } else if (code < 0x10000) {
    out += static_cast<char>(0xE0 | (code >> 12));
    out += static_cast<char>(0x80 | ((code >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (code & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (code >> 18));
    out += static_cast<char>(0x80 | ((code >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((code >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (code & 0x3F));
  }
}

}  // namespace nabto
