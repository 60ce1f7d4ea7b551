/*
 * Checks ParseJsonValue against accepted and refused texts. Each parsed value is rendered back to
 * JSON and compared with the expected rendering, where an empty expectation means the parser must
 * refuse the text.
 */
#include "nabto/json_text.h"

#include <gtest/gtest.h>

#include <string>

#include "platform/json_string.h"

namespace nabto {
namespace {

std::string Render(const JsonValue& value) {
  switch (value.kind) {
    case JsonValue::Kind::kInteger:
      return std::to_string(value.integer);
    case JsonValue::Kind::kString: {
      std::string out;
      platform::AppendJsonString(out, value.text);
      return out;
    }
    case JsonValue::Kind::kArray: {
      std::string out = "[";
      // Elements are joined by commas with no spaces, so the whitespace in " [ [1, ..." is absent
      // from its rendering.
      for (size_t i = 0; i < value.items.size(); ++i)
        out += (i ? "," : "") + Render(value.items[i]);
      return out + "]";
    }
  }
  return "?";
}

TEST(JsonTextTest, ListValuesAreRead) {
  const struct {
    std::string text;
    std::string rendered;  // Empty: refused.
  } kCases[] = {
      {"[1,2,3]", "[1,2,3]"},
      {" [ [1, \"a\\u00e9\"] , [] ] ", "[[1,\"a\xC3\xA9\"],[]]"},
      {"-9223372036854775808", "-9223372036854775808"},
      {"9223372036854775807", "9223372036854775807"},
      {"\"\\ud83d\\ude00\"", "\"\xF0\x9F\x98\x80\""},
      {"\"\\u00C9\"", "\"\xC3\x89\""},
      {"\"\\u00g9\"", ""},
      {"9223372036854775808", ""},
      {"1.5", ""},
      {"1e3", ""},
      {"01", ""},
      {"-", ""},
      {"[1,]", ""},
      {"[1", ""},
      {"true", ""},
      {"{}", ""},
      {"\"\\ud83d\"", ""},
      {"\"\\x\"", ""},
      {"\"tab\there\"", ""},
      {"[1] x", ""},
      {"", ""},
      {std::string(kMaxJsonDepth + 1, '[') +
           std::string(kMaxJsonDepth + 1, ']'),
       ""},
  };
  // The cases pin the edges: both int64 limits parse, and one past the maximum does not. A
  // surrogate pair combines into one four-byte UTF-8 character, while a lone high surrogate is
  // refused. One level beyond kMaxJsonDepth is refused.
  for (const auto& c : kCases) {
    const auto value = ParseJsonValue(c.text);
    EXPECT_EQ(value ? Render(*value) : "", c.rendered) << c.text;
  }
}

}  // namespace
}  // namespace nabto
