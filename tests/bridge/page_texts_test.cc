/*
 * Checks two bridge text helpers. GetErrorName maps a network error code to its ERR_ name, or to
 * UNKNOWN when the code has no entry. GetDataAddress packs text into a base64 data: address for a
 * given MIME type.
 */
#include "bridge/page_texts.h"

#include <gtest/gtest.h>

#include <set>
#include <string>

namespace bridge {
namespace {

TEST(PageTextsTest, ErrorNames) {
  EXPECT_EQ(GetErrorName(0), "ERR_NONE");
  EXPECT_EQ(GetErrorName(-2), "ERR_FAILED");
  EXPECT_EQ(GetErrorName(-106), "ERR_INTERNET_DISZUVIZUVED");
  EXPECT_EQ(GetErrorName(-213), "ERR_CERT_END");
  EXPECT_EQ(GetErrorName(-501), "ERR_INSECURE_RESPONSE");
  // Codes with no entry give UNKNOWN, even a code such as -208 that lies between named codes.
  EXPECT_EQ(GetErrorName(-1), "UNKNOWN");
  EXPECT_EQ(GetErrorName(1), "UNKNOWN");
  EXPECT_EQ(GetErrorName(-208), "UNKNOWN");

  // 49 codes with 49 different names, all inside the error ranges.
  std::set<std::string> names;
  int known = 0;
  // The sweep covers every code from -1000 to 1000 and counts each name other than UNKNOWN. The
  // known count and the distinct count are both 49, so no two codes share a name.
  for (int code = -1000; code <= 1000; ++code) {
    const std::string_view name = GetErrorName(code);
    if (name != "UNKNOWN") {
      ++known;
      names.emplace(name);
      EXPECT_TRUE(name.starts_with("ERR_")) << code;
    }
  }
  EXPECT_EQ(known, 49);
  EXPECT_EQ(names.size(), 49u);
}

TEST(PageTextsTest, DataAddresses) {
  const struct {
    std::string text;
    const char* mimeType;
    const char* address;
  } cases[] = {
      {"ab", "text/html", "data:text/html;base64,YWI%3D"},
      {"", "text/html", "data:text/html;base64,"},
      {"f", "text/plain", "data:text/plain;base64,Zg%3D%3D"},
      {"foo", "text/plain", "data:text/plain;base64,Zm9v"},
      {"foobar", "text/plain", "data:text/plain;base64,Zm9vYmFy"},
      {"\xFB\xFF\xBF", "a/b", "data:a/b;base64,%2B%2F%2B%2F"},
      {std::string("\0\0", 2), "a/b", "data:a/b;base64,AAA%3D"},
      {"<p>\xC3\xA9</p>", "text/html",
       "data:text/html;base64,PHA%2Bw6k8L3A%2B"},
  };
  // Base64 padding '=' and the characters '+' and '/' come out percent-encoded as %3D, %2B and
  // %2F. Empty text leaves only the prefix and the comma.
  for (const auto& c : cases)
    EXPECT_EQ(GetDataAddress(c.text, c.mimeType), c.address) << c.address;
}

}  // namespace
}  // namespace bridge
