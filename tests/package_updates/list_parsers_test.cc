/*
 * Tests the text and JSON package-list parsers and the helpers around them. ParseListLine walks
 * the "KEY=value;" line grammar one line at a time, and ParseLineDigest and FindPackageDigest read
 * an optional SHA256 field from it. FindListEntry does a looser substring lookup of one name, and
 * ParseJsonList reads the JSON form into DeviceDriverEntry rows. The last tests cover the folder
 * and list-line formatting, the display names used in progress text, credential hiding in URLs,
 * escaping for progress scripts, and deciding from kernel routing-table text whether a default
 * route exists.
 */
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "packages/device_driver_list.h"
#include "packages/http_downloader.h"

namespace packages {
namespace {

// The exact line ListFileLine must produce for FW_1_02, version 10203, flag 1. The version is
// zero-padded to six digits.
constexpr char kLine102[] =
    "FIRMWARE_FOLDER_NAME=FW_1_02;DEVICE_DRIVER_VERSION=010203;"
    "DEVICE_DRIVER_UPDT=1;\n";

// Builds one well-formed list line. The flag defaults to "1".
std::string Line(const std::string& name,
                 const std::string& version,
                 const std::string& flag = "1") {
  return "FIRMWARE_FOLDER_NAME=" + name + ";DEVICE_DRIVER_VERSION=" + version +
         ";DEVICE_DRIVER_UPDT=" + flag + ";\n";
}

// Every line ParseListLine gives from the start, as "name=version" ("-" for
// a line out of the grammar).
std::vector<std::string> Walk(const std::string& text) {
  // ParseListLine returns an empty optional at the end of the list. An empty name marks a line it
  // stepped over, shown as "-".
  std::vector<std::string> lines;
  size_t position = 0;
  while (auto line = ParseListLine(text, position)) {
    lines.push_back((line->name.empty() ? "-" : line->name) + "=" +
                    std::to_string(line->version));
    // Each step must move forward; a parser that returned the same position would loop forever.
    EXPECT_GT(line->next, position);
    position = line->next;
  }
  return lines;
}

// The version is read from at most six characters after leading blanks, and a sign uses one of
// them: " \t-1234567" gives -12345 and "1234567" gives 123456. Text with no digits gives 0. An
// empty line, a NUL, a missing version key, or a final line without a line feed ends the walk.
TEST(ParseListLineTest, ReadsTheLinesOfTheGrammar) {
  const struct {
    const char* what;
    std::string text;
    std::vector<std::string> lines;
  } kCases[] = {
      {"one line", kLine102, {"FW_1_02=10203"}},
      {"crlf line ends",
       "FIRMWARE_FOLDER_NAME=A;DEVICE_DRIVER_VERSION=000001;"
       "DEVICE_DRIVER_UPDT=1;\r\n"
       "FIRMWARE_FOLDER_NAME=B;DEVICE_DRIVER_VERSION=000002;"
       "DEVICE_DRIVER_UPDT=0;\r\n",
       {"A=1", "B=2"}},
      {"crlf empty line ends the list",
       Line("A", "000001") + "\r\n" + Line("B", "000002"),
       {"A=1"}},
      {"empty line ends the list",
       Line("A", "000001") + "\n" + Line("B", "000002"),
       {"A=1"}},
      {"last line without a line feed is not listed",
       Line("A", "000001") + "FIRMWARE_FOLDER_NAME=B;DEVICE_DRIVER_VERSION=2;",
       {"A=1"}},
      {"empty text", "", {}},
      {"no update flag needed",
       "FIRMWARE_FOLDER_NAME=S;DEVICE_DRIVER_VERSION=020000;\n",
       {"S=20000"}},
      {"version read from six characters", Line("A", "1234567"), {"A=123456"}},
      {"version without digits", Line("A", "x"), {"A=0"}},
      {"blanks before the version; its sign is one of the six characters",
       Line("A", " \t-1234567"),
       {"A=-12345"}},
      {"name over 20 characters is stepped over",
       Line("ABCDEFGHIJKLMNOPQRSTU", "000001") + Line("B", "000002"),
       {"-=1", "B=2"}},
      {"20 characters are fine",
       Line("ABCDEFGHIJKLMNOPQRST", "000001"),
       {"ABCDEFGHIJKLMNOPQRST=1"}},
      {"';' before the name key is stepped over",
       "junk;FIRMWARE_FOLDER_NAME=A;DEVICE_DRIVER_VERSION=000001;\n" +
           Line("B", "000002"),
       {"-=0", "B=2"}},
      {"no version key ends the list", "FIRMWARE_FOLDER_NAME=A;X=1;\n", {}},
      {"a NUL ends the text",
       Line("A", "000001") + '\0' + Line("B", "2"),
       {"A=1"}},
  };
  for (const auto& c : kCases)
    EXPECT_EQ(Walk(c.text), c.lines) << c.what;
}

// ParseLineDigest looks only at the line starting at the given offset. The SHA256 field may sit
// anywhere in it and is lowered to lower case. Anything other than exactly 64 hex digits followed
// by ';' is kMalformed, and an absent field is the default-constructed digest.
TEST(ListDigestTest, PresentAbsentAndMalformedFields) {
  const std::string hex(64, 'a');
  // The two strings differ only in case, so the upper-case field must equal the lower-case one
  // once read.
  const std::string upper = "0123456789ABCDEF" + std::string(48, 'F');
  const std::string lower = "0123456789abcdef" + std::string(48, 'f');
  using Kind = PackageDigest::Kind;
  const struct {
    const char* what;
    std::string line;
    PackageDigest digest;
  } kCases[] = {
      {"absent", Line("FW_1_02", "010203"), {}},
      {"after the named fields",
       "FIRMWARE_FOLDER_NAME=FW_1_02;DEVICE_DRIVER_VERSION=010203;"
       "DEVICE_DRIVER_UPDT=1;SHA256=" +
           hex + ";\n",
       {Kind::kSha256, hex}},
      {"upper case is read as lower case",
       "FIRMWARE_FOLDER_NAME=FW_1_02;SHA256=" + upper +
           ";DEVICE_DRIVER_VERSION=010203;\r\n",
       {Kind::kSha256, lower}},
      {"63 digits",
       "FIRMWARE_FOLDER_NAME=A;DEVICE_DRIVER_VERSION=1;SHA256=" +
           hex.substr(1) + ";\n",
       {Kind::kMalformed, {}}},
      {"65 digits",
       "FIRMWARE_FOLDER_NAME=A;DEVICE_DRIVER_VERSION=1;SHA256=" + hex + "a;\n",
       {Kind::kMalformed, {}}},
      {"not hex",
       "FIRMWARE_FOLDER_NAME=A;DEVICE_DRIVER_VERSION=1;SHA256=" +
           hex.substr(1) + "g;\n",
       {Kind::kMalformed, {}}},
      {"no ';' before the line end",
       "FIRMWARE_FOLDER_NAME=A;DEVICE_DRIVER_VERSION=1;SHA256=" + hex + "\n",
       {Kind::kMalformed, {}}},
      {"empty",
       "FIRMWARE_FOLDER_NAME=A;DEVICE_DRIVER_VERSION=1;SHA256=;\n",
       {Kind::kMalformed, {}}},
      {"the next line's field is not this line's",
       Line("A", "000001") +
           "FIRMWARE_FOLDER_NAME=B;DEVICE_DRIVER_VERSION=2;"
           "SHA256=" +
           hex + ";\n",
       {}},
  };
  for (const auto& c : kCases) {
    EXPECT_EQ(ParseLineDigest(c.line, 0), c.digest) << c.what;
    // The field never changes how the line itself reads.
    const auto line = ParseListLine(c.line, 0);
    ASSERT_TRUE(line) << c.what;
    EXPECT_FALSE(line->name.empty()) << c.what;
  }
}

// The malformed field on FW_2_00 does not stop the walk or touch the other lines.
// FindPackageDigest matches on both name and folder, except that an empty name matches on folder
// alone.
TEST(ListDigestTest, AMalformedFieldFailsOnlyItsOwnLine) {
  const std::string hex(64, 'b');
  const std::string list =
      Line("FW_1_02", "010203") +
      "FIRMWARE_FOLDER_NAME=FW_2_00;DEVICE_DRIVER_VERSION=020000;SHA256=zz;\n" +
      "FIRMWARE_FOLDER_NAME=FW_3_01;DEVICE_DRIVER_VERSION=030100;SHA256=" +
      hex + ";\n" + Line("FW_4_00", "040000");
  EXPECT_EQ((std::vector<std::string>{"FW_1_02=10203", "FW_2_00=20000",
                                      "FW_3_01=30100", "FW_4_00=40000"}),
            Walk(list));
  using Kind = PackageDigest::Kind;
  const struct {
    const char* name;
    const char* folder;
    PackageDigest digest;
  } kCases[] = {
      {"FW_1_02", "FW_1_02", {}},
      {"FW_2_00", "FW_2_00", {Kind::kMalformed, {}}},
      {"FW_3_01", "FW_3_01", {Kind::kSha256, hex}},
      {"", "FW_3_01", {Kind::kSha256, hex}},
      {"FW_4_00", "FW_4_00", {}},
      // Name and version must both match.
      {"FW_3_01", "FW_3_02", {}},
      {"OTHER", "FW_3_01", {}},
  };
  for (const auto& c : kCases) {
    EXPECT_EQ(FindPackageDigest(list, c.name, c.folder), c.digest)
        << c.name << " " << c.folder;
  }
}

// FindListEntry looks for the first plain occurrence of the name anywhere in the text, so "FW_1_0"
// lands inside the FW_1_02 line. The version needs a following ';' to count as found. The flag
// skips blanks and a plus, but not a line end; it stops at its first non-digit and saturates at
// the int32 limits. A missing flag key leaves the flag alone.
TEST(FindListEntryTest, PlainSubstringFirstMatchWins) {
  const std::string list =
      Line("FW_1_02", "010203", "0") + Line("FW_1_0", "010000", "1");
  const struct {
    const char* what;
    std::string text;
    std::string name;
    bool found;
    int32_t version;
    int32_t flag;
  } kCases[] = {
      {"exact", list, "FW_1_02", true, 10203, 0},
      {"prefix matches the earlier line", list, "FW_1_0", true, 10203, 0},
      {"missing leaves both", list, "FW_9_99", false, -1, -1},
      {"empty name finds nothing", list, "", false, -1, -1},
      {"version without ';' after it", "A DEVICE_DRIVER_VERSION=000005", "A",
       false, -1, -1},
      {"no flag key leaves the flag", "A;DEVICE_DRIVER_VERSION=000005;\n", "A",
       true, 5, -1},
      {"huge flag saturates",
       "A;DEVICE_DRIVER_VERSION=000005;DEVICE_DRIVER_UPDT=99999999999;", "A",
       true, 5, 2147483647},
      {"huge negative flag saturates",
       "A;DEVICE_DRIVER_VERSION=000005;DEVICE_DRIVER_UPDT=-99999999999;", "A",
       true, 5, -2147483647 - 1},
      {"flag after blanks and a plus, up to its first other character",
       "A;DEVICE_DRIVER_VERSION=000005;DEVICE_DRIVER_UPDT= \t+7x;", "A", true,
       5, 7},
      // The flag would otherwise be read from the next line.
      {"a line end before the flag is no blank",
       "A;DEVICE_DRIVER_VERSION=000005;DEVICE_DRIVER_UPDT=\n1;", "A", true, 5,
       0},
  };
  for (const auto& c : kCases) {
    // Both outputs start at -1, so a case can show they were left untouched.
    int32_t version = -1;
    int32_t flag = -1;
    EXPECT_EQ(FindListEntry(c.text, c.name, &version, &flag), c.found)
        << c.what;
    EXPECT_EQ(version, c.version) << c.what;
    EXPECT_EQ(flag, c.flag) << c.what;
  }
}

std::string JsonItem(const std::string& name,
                     const std::string& fw = "010203",
                     const std::string& newFw = "010300",
                     const std::string& flag = "1") {
  return "{\"name\":\"" + name + "\",\"fw_ver\":\"" + fw +
         "\",\"new_fw_ver\":\"" + newFw + "\",\"upd_en\":" + flag + "}";
}

// ParseJsonList keeps at most 200 rows and requires names of 1 to 20 characters without ';'. It
// fails on any object missing a field. On failure, rows holds the objects read before the bad one.
TEST(ParseJsonListTest, ReadsTheExactShape) {
  std::string many = "{ \"html_dd\" : [";
  for (int i = 0; i < 201; ++i)
    many += (i ? "," : "") + JsonItem("FW_" + std::to_string(i));
  many += "]}";
  const struct {
    const char* what;
    std::string text;
    bool ok;
    size_t rows;
  } kCases[] = {
      {"empty array", "{ \"html_dd\" : []}", true, 0},
      {"two rows",
       "{ \"html_dd\" : [" + JsonItem("FW_1_02") + "," +
           JsonItem("FW_2_00", "000000", "020000", "0") + "]}",
       true, 2},
      {"201 objects keep 200", many, true, 200},
      {"21-character name", "[" + JsonItem(std::string(21, 'N')) + "]", false,
       0},
      {"20-character name", "[" + JsonItem(std::string(20, 'N')) + "]", true,
       1},
      {"empty name", "[" + JsonItem("") + "]", false, 0},
      {"';' cannot be written as one list line", "[" + JsonItem("A;B") + "]",
       false, 0},
      {"second object without upd_en",
       "[" + JsonItem("A") +
           ",{\"name\":\"B\",\"fw_ver\":\"1\","
           "\"new_fw_ver\":\"2\"}]",
       false, 1},
      {"name at the very end", "name", false, 0},
      {"name without a comma", "{\"name\":\"A\"}", false, 0},
  };
  for (const auto& c : kCases) {
    // Rows start with three entries so each case can show they are replaced, not appended to.
    std::vector<DeviceDriverEntry> rows(3);
    EXPECT_EQ(ParseJsonList(c.text, &rows), c.ok) << c.what;
    EXPECT_EQ(rows.size(), c.rows) << c.what;
  }

  std::vector<DeviceDriverEntry> rows;
  ASSERT_TRUE(ParseJsonList("[" + JsonItem("FW_1_02") + "," +
                                JsonItem("FW_2_00", "000000", "020000", "0") +
                                "]",
                            &rows));
  // Version strings become integers, with leading zeros dropped: "010203" reads as 10203.
  EXPECT_EQ(rows, (std::vector<DeviceDriverEntry>{{"FW_1_02", 10203, 10300, 1},
                                                  {"FW_2_00", 0, 20000, 0}}));
}

// The folder takes version / 10000 as major and (version / 100) % 100 as a two-digit minor,
// dropping the last two digits: 10205 gives FW_1_02 and 999999 gives FW_99_99.
TEST(FolderNameTest, MajorAndMinorOfTheVersion) {
  const struct {
    int32_t version;
    const char* folder;
  } kCases[] = {{10205, "FW_1_02"},
                {999999, "FW_99_99"},
                {0, "FW_0_00"},
                {10300, "FW_1_03"},
                {20500, "FW_2_05"}};
  for (const auto& c : kCases)
    EXPECT_EQ(FolderNameForVersion(c.version), c.folder) << c.version;
  EXPECT_EQ(ListFileLine("FW_1_02", 10203, 1), kLine102);
  EXPECT_EQ(ListFileLine("A", 0, 0),
            "FIRMWARE_FOLDER_NAME=A;DEVICE_DRIVER_VERSION=000000;"
            "DEVICE_DRIVER_UPDT=0;\n");
}

// An FW_ segment followed by "//" gives that folder, a single slash gives "FW_1_0", and a list
// file gives its file name. An FW_ segment at the end is kept whole, and a long folder is cut to
// 79 characters. Anything else gets the fallback name.
TEST(DisplayNameTest, PackageListAndOtherUrls) {
  const struct {
    std::string url;
    std::string name;
  } kCases[] = {
      {"https://h/mavel/FW_1_02//html_dd.zip", "FW_1_02"},
      {"https://h/mavel/FW_1_02/html_dd.zip", "FW_1_0"},
      {"https://h/mavel/DEVICE_DRIVER_FW_LIST4.txt",
       "DEVICE_DRIVER_FW_LIST4.txt"},
      {"https://h/other.zip", "zuvizuv_home"},
      {"https://h/FW_7_01", "FW_7_01"},
      {"https://h/FW_" + std::string(200, 'x') + "//a.zip",
       "FW_" + std::string(76, 'x')},
  };
  for (const auto& c : kCases)
    EXPECT_EQ(DisplayNameForUrl(c.url), c.name) << c.url;
}

// Everything between "://" and the last '@' before the first '/' or '?' becomes "***", so
// "u:p@ss@h" hides both parts. An '@' in the path or query, or text with no scheme, is left as is.
TEST(UrlForMessagesTest, CredentialsAreHidden) {
  const struct {
    std::string url;
    std::string shown;
  } kCases[] = {
      {"https://h/list.txt", "https://h/list.txt"},
      {"https://user:secret@h:8080/l.txt", "https://***@h:8080/l.txt"},
      {"http://token@h", "http://***@h"},
      {"https://u:p@ss@h/", "https://***@h/"},
      // An "@" after the host belongs to the path or query.
      {"https://h/a@b?c=d@e", "https://h/a@b?c=d@e"},
      {"https://h?x@y", "https://h?x@y"},
      {"ftp://u:secret@h/", "ftp://***@h/"},
      {"no address u:secret@h", "no address u:secret@h"},
  };
  for (const auto& c : kCases)
    EXPECT_EQ(UrlForMessages(c.url), c.shown) << c.url;
}

TEST(ProgressScriptTest, EscapesWhatWouldBreakTheScript) {
  const struct {
    std::string text;
    std::string script;
  } kCases[] = {
      {"DOWNLOADING FW_1_02 ..",
       "ProgressUpdate(7, \"DOWNLOADING FW_1_02 ..\");"},
      {"a\"b\\c", "ProgressUpdate(7, \"a\\\"b\\\\c\");"},
      {"a\nb\x01", "ProgressUpdate(7, \"a\\nb\\u0001\");"},
      {"caf\xC3\xA9 \xE2\x80\xA8",
       "ProgressUpdate(7, \"caf\xC3\xA9 \\u2028\");"},
  };
  for (const auto& c : kCases)
    EXPECT_EQ(ProgressScript(7, c.text), c.script);
}

// HasDefaultRoute reads the IPv4 table with its header line and the IPv6 table without one. It
// reports online only for a default route whose interface the predicate accepts. The reject route
// on lo and the local routes do not count. The "route not up" case differs from the IPv4 default
// only in its flags column.
TEST(ConnectivityTest, DefaultRouteOnAnInterfaceThatIsUp) {
  const std::string header =
      "Iface\tDestination\tGateway \tFlags\tRefCnt\tUse\tMetric\tMask\t\tMTU\t"
      "Window\tIRTT\n";
  const std::string ipv4Default =
      header + "eth0\t00000000\t010200C0\t0003\t0\t0\t0\t00000000\t0\t0\t0\n";
  const std::string ipv4Local =
      header + "eth0\t000200C0\t00000000\t0001\t0\t0\t0\t00FFFFFF\t0\t0\t0\n";
  const std::string ipv6Default =
      "00000000000000000000000000000000 00 00000000000000000000000000000000 "
      "00 fd000000000000000000000000000001 00000400 00000002 00000000 "
      "00000003     eth0\n";
  const std::string ipv6Reject =
      "00000000000000000000000000000000 00 00000000000000000000000000000000 "
      "00 00000000000000000000000000000000 ffffffff 00000001 00000000 "
      "00200200       lo\n";
  // Only the interface named "down0" counts as down.
  const auto up = [](std::string_view iface) { return iface != "down0"; };
  const struct {
    const char* what;
    std::string ipv4;
    std::string ipv6;
    bool online;
  } kCases[] = {
      {"ipv4 default", ipv4Default, ipv6Reject, true},
      {"ipv6 default", ipv4Local, ipv6Default, true},
      {"only local routes and the reject route", ipv4Local, ipv6Reject, false},
      {"nothing", "", "", false},
      {"default on an interface that is down",
       header + "down0\t00000000\t010200C0\t0003\t0\t0\t0\t00000000\t0\t0\t0\n",
       "", false},
      {"route not up",
       header + "eth0\t00000000\t010200C0\t0002\t0\t0\t0\t00000000\t0\t0\t0\n",
       "", false},
  };
  for (const auto& c : kCases)
    EXPECT_EQ(HasDefaultRoute(c.ipv4, c.ipv6, up), c.online) << c.what;
}

}  // namespace
}  // namespace packages
