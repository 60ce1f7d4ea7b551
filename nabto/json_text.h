#ifndef NABTO_JSON_TEXT_H_
#define NABTO_JSON_TEXT_H_

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace nabto {

// Appends the UTF-8 form of one code point.
void AppendUtf8(std::string& out, uint32_t code);

// The little JSON that RPC addresses carry for list parameters: integers,
// strings and arrays.
struct JsonValue {
  enum class Kind { kInteger, kString, kArray };
  Kind kind = Kind::kInteger;
  int64_t integer = 0;
  std::string text;
  std::vector<JsonValue> items;
};

// Arrays nest at most this deep.
inline constexpr int kMaxJsonDepth = 16;

// One value with optional white space around it; nothing for anything else
// (fractions, exponents, true/false/null, objects, integers beyond 64 bits,
// bad escapes, deeper nesting).
std::optional<JsonValue> ParseJsonValue(std::string_view text);

}  // namespace nabto

#endif  // NABTO_JSON_TEXT_H_
