#include "nabto/json_text.h"

#include <gtest/gtest.h>

#include <string>

namespace nabto {
namespace {

TEST(JsonTextTest, StringsAreEscaped) {
  const struct {
    std::string bytes;
    std::string json;
  } kCases[] = {
      {"", R"("")"},
      {"plain text", R"("plain text")"},
      {"quote \" backslash \\", R"("quote \" backslash \\")"},
      {"\n\r\t\b\f", R"("\n\r\t\b\f")"},
      {std::string("\0\x01\x1f", 3), R"("\u0000\u0001\u001f")"},
      {"caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80",
       "\"caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80\""},
      // Not UTF-8: each byte stands for its Latin-1 character.
      {"\xFF\xC3", R"("\u00ff\u00c3")"},
      {"\xC0\xAF", R"("\u00c0\u00af")"},            // Overlong.
      {"\xED\xA0\x80", R"("\u00ed\u00a0\u0080")"},  // Surrogate.
      {"</script>", R"("</script>")"},
  };
  for (const auto& c : kCases) {
    std::string out;
    AppendJsonString(out, c.bytes);
    EXPECT_EQ(out, c.json);
  }
}

std::string Render(const JsonValue& value) {
  switch (value.kind) {
    case JsonValue::Kind::kInteger:
      return std::to_string(value.integer);
    case JsonValue::Kind::kString: {
      std::string out;
      AppendJsonString(out, value.text);
      return out;
    }
    case JsonValue::Kind::kArray: {
      std::string out = "[";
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
  for (const auto& c : kCases) {
    const auto value = ParseJsonValue(c.text);
    EXPECT_EQ(value ? Render(*value) : "", c.rendered) << c.text;
  }
}

}  // namespace
}  // namespace nabto
