/*
 * Tests the zip entry name helpers: decoding stored name bytes to UTF-8, counting UTF-16 units,
 * and the sanitising that strips absolute and drive prefixes and folds "..". The table-driven
 * cases feed each helper's output straight into the next check, so SanitizeEntryName's result is
 * what IsContainedName judges.
 */
#include "packages/zip_entry_name.h"

#include <gtest/gtest.h>

#include <string>

namespace packages {
namespace {

// Views the bytes of a string_view as a span of uint8_t, which is what DecodeEntryName takes.
std::string Decode(std::string_view bytes) {
  return DecodeEntryName(
      std::span(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size()));
}

TEST(ZipEntryNameTest, DecodesAsUtf8) {
  struct Case {
    std::string_view stored;
    std::string_view name;
  };
  // Backslashes become '/'. Each bad byte or broken sequence becomes its own replacement sequence:
  // two for the overlong pair, three for the surrogate's three bytes, two for the cut-off pair.
  const Case cases[] = {
      {"plain/name.txt", "plain/name.txt"},
      {"dir\\sub\\a.txt", "dir/sub/a.txt"},
      {"caf\xC3\xA9.txt", "caf\xC3\xA9.txt"},
      {"\xF0\x9F\x98\x80.txt", "\xF0\x9F\x98\x80.txt"},
      // Latin-1 bytes, an overlong '/', a surrogate, a cut-off sequence.
      {"caf\xE9.txt", "caf\xEF\xBF\xBD.txt"},
      {"a\xC0\xAF..", "a\xEF\xBF\xBD\xEF\xBF\xBD.."},
      {"\xED\xA0\x80", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},
      {"x\xE2\x82", "x\xEF\xBF\xBD\xEF\xBF\xBD"},
      {std::string_view("a.txt\0/../../x", 14), "a.txt"},
  };
  for (const Case& c : cases)
    EXPECT_EQ(Decode(c.stored), c.name) << c.stored;
}

TEST(ZipEntryNameTest, CountsUtf16Units) {
  // A two-byte UTF-8 sequence counts as one unit and a four-byte one as two, a surrogate pair, so
  // "caf" plus two bytes is 4.
  EXPECT_EQ(Utf16Length("abc"), 3u);
  EXPECT_EQ(Utf16Length("caf\xC3\xA9"), 4u);
  EXPECT_EQ(Utf16Length("\xE2\x82\xAC"), 1u);
  EXPECT_EQ(Utf16Length("\xF0\x9F\x98\x80"), 2u);
}

TEST(ZipEntryNameTest, SanitizesAndChecksContainment) {
  struct Case {
    const char* stored;  // as decoded, '\' already '/'
    const char* sanitized;
    bool contained;
  };
  // Only whole ".." segments count ("..a/b.." passes), a ".." followed by a segment cancels the
  // one before it, and a trailing ".." is left as it is and rejected.
  const Case cases[] = {
      {"dir/a.txt", "dir/a.txt", true},
      {"/abs/x.txt", "abs/x.txt", true},
      {"///abs/x.txt", "abs/x.txt", true},
      {"C:/temp/y.txt", "temp/y.txt", true},
      {"C:temp.txt", "temp.txt", true},
      {"x/../y.txt", "y.txt", true},
      {"a/b/../c.txt", "c.txt", true},
      {"a/b/../../c.txt", "../c.txt", false},
      {"/C:/../d.txt", "../d.txt", false},
      {"dir/", "dir/", true},
      {"..a/b..", "..a/b..", true},
      {"./a.txt", "./a.txt", true},
      {"../b.txt", "../b.txt", false},
      {"a/../../b.txt", "../b.txt", false},
      {"..", "..", false},
      {"a/..", "a/..", false},
      {"a/b/..", "a/b/..", false},
      {"../", "../", false},
  };
  for (const Case& c : cases) {
    const std::string sanitized = SanitizeEntryName(c.stored);
    EXPECT_EQ(sanitized, c.sanitized) << c.stored;
    EXPECT_EQ(IsContainedName(sanitized), c.contained) << c.stored;
  }
  // Names given to ExtractEntry directly are not sanitised first.
  EXPECT_FALSE(IsContainedName("/etc/passwd"));
  EXPECT_FALSE(IsContainedName("C:x"));
}

}  // namespace
}  // namespace packages
