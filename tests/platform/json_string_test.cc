#include "platform/json_string.h"

#include <gtest/gtest.h>

#include <string>

namespace platform {
namespace {

// One rule for the JSON answers and for the strings of page scripts.
TEST(JsonStringTest, EscapesWhatWouldBreakJsonOrAScript) {
  const struct {
    std::string bytes;
    std::string json;
  } kCases[] = {
      {"", R"("")"},
      {"plain text", R"("plain text")"},
      {"quote \" backslash \\", R"("quote \" backslash \\")"},
      {"\n\r\t\b\f", R"("\n\r\t\b\f")"},
      {std::string("\0\x01\x1f\x7f", 4), R"("\u0000\u0001\u001f\u007f")"},
      {"caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80",
       "\"caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80\""},
      // They end a line of script in older engines.
      {"a\xE2\x80\xA8"
       "b\xE2\x80\xA9",
       R"("a\u2028b\u2029")"},
      // Not UTF-8: each byte stands for its Latin-1 character.
      {"\xFF\xC3", R"("\u00ff\u00c3")"},
      {"\xC0\xAF", R"("\u00c0\u00af")"},            // Overlong.
      {"\xED\xA0\x80", R"("\u00ed\u00a0\u0080")"},  // Surrogate.
      {"\xE2\x80", R"("\u00e2\u0080")"},            // Cut short.
      {"</script>", R"("</script>")"},
  };
  for (const auto& c : kCases) {
    std::string out;
    AppendJsonString(out, c.bytes);
    EXPECT_EQ(out, c.json) << c.json;
    EXPECT_EQ("\"" + EscapeJsonString(c.bytes) + "\"", c.json);
  }
}

}  // namespace
}  // namespace platform
