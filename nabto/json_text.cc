#include "nabto/json_text.h"

namespace nabto {
namespace {

constexpr char kHexDigits[] = "0123456789abcdef";

// The length of the valid UTF-8 sequence at the start of `text`, or 0.
size_t Utf8SequenceLength(std::string_view text) {
  const auto byte = [&](size_t i) { return static_cast<uint8_t>(text[i]); };
  const uint8_t lead = byte(0);
  size_t length;
  uint32_t code;
  if (lead >= 0xC2 && lead <= 0xDF) {
    length = 2;
    code = lead & 0x1F;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    length = 3;
    code = lead & 0x0F;
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    length = 4;
    code = lead & 0x07;
  } else {
    return 0;
  }
  if (text.size() < length)
    return 0;
  for (size_t i = 1; i < length; ++i) {
    if ((byte(i) & 0xC0) != 0x80)
      return 0;
    code = (code << 6) | (byte(i) & 0x3F);
  }
  const bool overlong =
      (length == 3 && code < 0x800) || (length == 4 && code < 0x10000);
  const bool surrogate = code >= 0xD800 && code <= 0xDFFF;
  if (overlong || surrogate || code > 0x10FFFF)
    return 0;
  return length;
}

class JsonReader {
 public:
  explicit JsonReader(std::string_view text) : text_(text) {}

  std::optional<JsonValue> Document() {
    JsonValue value;
    if (!Value(value, 1))
      return std::nullopt;
    SkipSpace();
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
    value.kind = JsonValue::Kind::kInteger;
    return Integer(value.integer);
  }

  bool Array(JsonValue& value, int depth) {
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
      if (magnitude > (kLimit - digit) / 10)
        return false;
      magnitude = magnitude * 10 + digit;
      ++position_;
    }
    const size_t digits = position_ - start;
    if (digits == 0 || (digits > 1 && text_[start] == '0'))
      return false;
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
      const char c = text_[position_++];
      uint32_t digit;
      if (c >= '0' && c <= '9')
        digit = c - '0';
      else if (c >= 'a' && c <= 'f')
        digit = c - 'a' + 10;
      else if (c >= 'A' && c <= 'F')
        digit = c - 'A' + 10;
      else
        return false;
      code = code * 16 + digit;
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



  std::string_view text_;
  size_t position_ = 0;
};

}  // namespace

void AppendJsonString(std::string& out, std::string_view bytes) {
  out += '"';
  size_t i = 0;
  while (i < bytes.size()) {
    const auto c = static_cast<uint8_t>(bytes[i]);
    if (c == '"' || c == '\\') {
      out += '\\';
      out += static_cast<char>(c);
      ++i;
    } else if (c >= 0x20 && c < 0x80) {
      out += static_cast<char>(c);
      ++i;
    } else if (c >= 0x80) {
      const size_t length = Utf8SequenceLength(bytes.substr(i));
      if (length > 0) {
        out.append(bytes.substr(i, length));
        i += length;
        continue;
      }
      out += "\\u00";
      out += kHexDigits[c >> 4];
      out += kHexDigits[c & 0xF];
      ++i;
    } else {
      switch (c) {
        case '\n':
          out += "\\n";
          break;
        case '\r':
          out += "\\r";
          break;
        case '\t':
          out += "\\t";
          break;
        case '\b':
          out += "\\b";
          break;
        case '\f':
          out += "\\f";
          break;
        default:
          out += "\\u00";
          out += kHexDigits[c >> 4];
          out += kHexDigits[c & 0xF];
      }
      ++i;
    }
  }
  out += '"';
}

std::optional<JsonValue> ParseJsonValue(std::string_view text) {
  return JsonReader(text).Document();
}

void AppendUtf8(std::string& out, uint32_t code) {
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
