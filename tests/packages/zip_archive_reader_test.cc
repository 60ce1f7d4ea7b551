/*
 * Tests ZipArchiveReader through the order its callers use: OpenArchive, SetBaseFolder,
 * ReadEntryInfo with -1 for the entry count and then per index, ExtractEntry with the name to
 * write, and CloseArchive. Each case builds its archive with MakeArchive from a python snippet
 * that adds entries and may patch header fields, inside a fresh ScratchFolder. Table-driven tests
 * cover which archives open, how entries are described, what extraction writes and returns, entry
 * times under a fixed time zone, file modes under a fixed umask, and links already in the base
 * folder under both ways of opening below it.
 */
#include "packages/zip_archive_reader.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "platform/open_below.h"
#include "tests/packages/zip_test_support.h"

namespace packages {
namespace {

namespace fs = std::filesystem;
using test::ListTree;
using test::MakeArchive;
using test::ReadFile;
using test::ScratchFolder;
using test::WriteFile;

constexpr ZipResult kOk = ZipResult::kOk;

// One deflated entry (the default method) and one stored; the "stored and deflated" case expects
// their contents "alpha" and "beta".
constexpr char kTwoEntries[] =
    "z = new(out); add(z, 'a.txt', 'alpha'); "
    "add(z, 'b.txt', 'beta', method=STORED); z.close()";

// Builds expected contents matching python's `'alpha' * n` in the scripts.
std::string Repeat(std::string_view text, int times) {
  std::string repeated;
  for (int i = 0; i < times; ++i)
    repeated += text;
  return repeated;
}

// The installer's calling order; the result of every entry.
std::vector<ZipResult> ExtractAll(const std::string& archive,
                                  const std::string& folder,
                                  std::string_view password = "") {
  ZipArchiveReader reader;
  EXPECT_EQ(reader.OpenArchive(archive, password), kOk);
  EXPECT_EQ(reader.SetBaseFolder(folder), kOk);
  ArchiveEntry entry;
  // Index -1 describes the archive as a whole and reports the number of entries in `entry.index`.
  EXPECT_EQ(reader.ReadEntryInfo(-1, &entry), kOk);
  std::vector<ZipResult> results;
  const int32_t count = entry.index;
  for (int32_t i = 0; i < count; ++i) {
    const ZipResult described = reader.ReadEntryInfo(i, &entry);
    // An entry whose description fails is recorded with that result and not extracted, so
    // `results` holds exactly one result per entry; extraction writes to the name just reported,
    // which is the sanitised one.
    results.push_back(described == kOk ? reader.ExtractEntry(i, entry.name)
                                       : described);
  }
  EXPECT_EQ(reader.CloseArchive(), kOk);
  return results;
}

TEST(ZipArchiveReaderTest, OpensOnlyReadableArchives) {
  struct Case {
    const char* title;
    const char* script;
    ZipResult result;
    int32_t count;
  };
  // Worked limits: a 65535-byte comment pushes the end record out of the last 65535 bytes, so it
  // is not found; 65535 entries open but 65536 need the zip64 record and give kDataError. For 4
  // GiB, 'big' holds 5000000 bytes, so 5000000 + (2**32 - 5000001) + 1 for 'b' is exactly 2**32
  // and opens, while 2**32 - 5000000 makes the sum one byte more and is refused.
  const Case cases[] = {
      {"two entries", kTwoEntries, kOk, 2},
      {"no entries", "new(out).close()", kOk, 0},
      {"2000-byte comment",
       "z = new(out, comment=b'c' * 2000); add(z, 'a.txt', 'a'); z.close()",
       kOk, 1},
      {"bytes after the archive",
       "z = new(out); add(z, 'a.txt', 'a'); z.close(); append(out, b'j' * "
       "3000)",
       kOk, 1},
      {"stub in front",
       "z = new(out); add(z, 'a.txt', 'a'); z.close(); "
       "prepend(out, b'MZ' + bytes(4094))",
       kOk, 1},
      {"end record beyond the last 65535 bytes",
       "z = new(out, comment=b'c' * 65535); add(z, 'a.txt', 'a'); z.close()",
       ZipResult::kOpenError, 0},
      {"empty file", "open(out, 'wb').close()", ZipResult::kOpenError, 0},
      {"not an archive", "open(out, 'wb').write(b'not a zip ' * 500)",
       ZipResult::kOpenError, 0},
      {"end record cut short",
       "z = new(out); add(z, 'a.txt', 'a'); z.close(); truncate(out, -10)",
       ZipResult::kOpenError, 0},
      {"cut in the middle",
       "z = new(out); add(z, 'a.txt', 'a' * 9000); z.close(); "
       "truncate(out, 40)",
       ZipResult::kOpenError, 0},
      {"second disk",
       "z = new(out); add(z, 'a.txt', 'a'); z.close(); "
       "patch(out, 'end', 'disk', 1)",
       ZipResult::kOpenError, 0},
      {"directory on another disk",
       "z = new(out); add(z, 'a.txt', 'a'); z.close(); "
       "patch(out, 'end', 'central_disk', 1)",
       ZipResult::kOpenError, 0},
      {"entries on this disk differ from the total",
       "z = new(out); add(z, 'a.txt', 'a'); z.close(); "
       "patch(out, 'end', 'on_disk', 2)",
       ZipResult::kOpenError, 0},
      {"directory reaching past the end record",
       "z = new(out); add(z, 'a.txt', 'a'); z.close(); "
       "patch(out, 'end', 'central_offset', 100000)",
       ZipResult::kOpenError, 0},
      // Limits on what unpacking may cost: entries, bytes in all, and bytes
      // per byte of archive (a bomb).
      {"65535 entries",
       "z = new(out)\nfor i in range(65535): add(z, 'e%d' % i, method=STORED)"
       "\nz.close()",
       kOk, 65535},
      {"65536 entries, counted in the zip64 end record",
       "z = new(out)\nfor i in range(65536): add(z, 'e%d' % i, method=STORED)"
       "\nz.close()",
       ZipResult::kDataError, 0},
      {"exactly a thousand times its size",
       "z = new(out); add(z, 'a', 'a', method=STORED); z.close(); "
       "patch(out, 'central', 'usize', 1000 * os.path.getsize(out))",
       kOk, 1},
      {"a byte more than a thousand times its size",
       "z = new(out); add(z, 'a', 'a', method=STORED); z.close(); "
       "patch(out, 'central', 'usize', 1000 * os.path.getsize(out) + 1)",
       ZipResult::kDataError, 0},
      {"4 GiB in all",
       "z = new(out); add(z, 'big', os.urandom(5000000), method=STORED); "
       "add(z, 'a', 'a', method=STORED); add(z, 'b', 'b', method=STORED); "
       "z.close(); patch(out, 'central', 'usize', 2**32 - 5000001, index=1)",
       kOk, 3},
      {"a byte more than 4 GiB in all",
       "z = new(out); add(z, 'big', os.urandom(5000000), method=STORED); "
       "add(z, 'a', 'a', method=STORED); add(z, 'b', 'b', method=STORED); "
       "z.close(); patch(out, 'central', 'usize', 2**32 - 5000000, index=1)",
       ZipResult::kDataError, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.title);
    ScratchFolder scratch;
    const std::string archive = MakeArchive(scratch.Join("a.zip"), c.script);
    ZipArchiveReader reader;
    // ASSERT here ends the whole test at the first case whose open result differs, since later
    // checks would be meaningless.
    ASSERT_EQ(reader.OpenArchive(archive, ""), c.result);
    ArchiveEntry entry;
    if (c.result == kOk) {
      EXPECT_EQ(reader.ReadEntryInfo(-1, &entry), kOk);
      EXPECT_EQ(entry.index, c.count);
      EXPECT_EQ(reader.CloseArchive(), kOk);
    } else {
      // A failed open leaves no archive open, so even the count query reports kBadHandle.
      EXPECT_EQ(reader.ReadEntryInfo(-1, &entry), ZipResult::kBadHandle);
    }
  }

  ScratchFolder scratch;
  ZipArchiveReader reader;
  // A missing file and a folder both fail to open, just as a malformed archive does.
  EXPECT_EQ(reader.OpenArchive(scratch.Join("missing.zip"), ""),
            ZipResult::kOpenError);
  EXPECT_EQ(reader.OpenArchive(scratch.path(), ""), ZipResult::kOpenError);
}

// Expected attribute bits: unix 0644 gives 0x20, 0444 adds 0x01 because the owner write bit is
// clear, and a unix folder gives 0x30; DOS attributes pass through, and the NTFS host value 0xFFC8
// comes out as 0. Names lose drive prefixes and leading slashes and turn backslashes into "/"; 259
// characters are accepted and 260 refused.
TEST(ZipArchiveReaderTest, DescribesEntries) {
  struct Case {
    const char* title;
    const char* script;
    int32_t index;
    ZipResult result;
    // Left null where the name is too long to spell out, and then it is not compared.
    const char* name = nullptr;
    uint32_t attributes = 0;
  };
  constexpr ZipResult kBadLocal = ZipResult::kBadLocalHeader;
  // Any disagreement between the central and local headers in method, CRC, name length or
  // signature gives kBadLocalHeader, except that with flag 8 (a data descriptor follows) the local
  // CRC and size are not compared.
  const Case cases[] = {
      {"unix 0644", "z = new(out); add(z, 'a.txt', 'a', mode=0o100644)", 0, kOk,
       "a.txt", 0x20},
      {"unix 0444", "z = new(out); add(z, 'a.txt', 'a', mode=0o100444)", 0, kOk,
       "a.txt", 0x21},
      {"unix folder 040755", "z = new(out); add(z, 'd/', mode=0o40755)", 0, kOk,
       "d/", 0x30},
      {"dos attributes",
       "z = new(out); add(z, 'a.txt', 'a', host=0, attr=0x27)", 0, kOk, "a.txt",
       0x27},
      {"ntfs keeps only the known bits",
       "z = new(out); add(z, 'a.txt', 'a', host=11, attr=0xFFC8)", 0, kOk,
       "a.txt", 0},
      {"dos folder", "z = new(out); add(z, 'd/', host=0, attr=0x10)", 0, kOk,
       "d/", 0x10},
      {"drive and backslashes",
       "z = new(out); add(z, 'C:\\\\temp\\\\y.txt', 'y')", 0, kOk, "temp/y.txt",
       0x20},
      {"absolute name", "z = new(out); add(z, '/abs/x.txt', 'x')", 0, kOk,
       "abs/x.txt", 0x20},
      {"second of three",
       "z = new(out); add(z, 'a', 'a'); add(z, 'b', 'b'); add(z, 'c', 'c')", 1,
       kOk, "b", 0x20},
      {"name of 259 characters", "z = new(out); add(z, 'n' * 259, 'x')", 0, kOk,
       nullptr, 0x20},
      {"name of 260 characters", "z = new(out); add(z, 'n' * 260, 'x')", 0,
       ZipResult::kUnsafeName},
      {"bzip2", "z = new(out); add(z, 'a.txt', 'a', method=BZIP2)", 0,
       kBadLocal},
      {"local method differs",
       "z = new(out); add(z, 'a.txt', 'a'); z.close(); "
       "patch(out, 'local', 'method', 0)",
       0, kBadLocal},
      {"local CRC differs",
       "z = new(out); add(z, 'a.txt', 'a'); z.close(); "
       "patch(out, 'local', 'crc', 7)",
       0, kBadLocal},
      {"local CRC and sizes unused with a data descriptor",
       "z = new(out); add(z, 'a.txt', 'a'); z.close(); "
       "patch(out, 'local', 'crc', 7); patch(out, 'local', 'usize', 0); "
       "patch(out, 'local', 'flags', 8)",
       0, kOk, "a.txt", 0x20},
      {"local name length differs",
       "z = new(out); add(z, 'a.txt', 'a'); z.close(); "
       "patch(out, 'local', 'name_length', 4)",
       0, kBadLocal},
      {"local signature missing",
       "z = new(out); add(z, 'a.txt', 'a'); z.close(); "
       "patch(out, 'local', 'signature', 0)",
       0, kBadLocal},
      {"local header past the end",
       "z = new(out); add(z, 'a.txt', 'a'); z.close(); "
       "patch(out, 'central', 'offset', 1000000)",
       0, kBadLocal},
      {"local extra field past the end",
       "z = new(out); add(z, 'a.txt', 'a'); z.close(); "
       "patch(out, 'local', 'extra_length', 60000)",
       0, ZipResult::kBadExtraField},
      {"central header unreadable",
       "z = new(out); add(z, 'a', 'a'); add(z, 'b', 'b'); z.close(); "
       "patch(out, 'central', 'signature', 0, index=1)",
       1, ZipResult::kOpenError},
      {"index past the last", kTwoEntries, 2, ZipResult::kBadHandle},
      {"index below -1", kTwoEntries, -2, ZipResult::kBadHandle},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.title);
    ScratchFolder scratch;
    const std::string archive = MakeArchive(scratch.Join("a.zip"), c.script);
    ZipArchiveReader reader;
    ASSERT_EQ(reader.OpenArchive(archive, ""), kOk);
    ArchiveEntry entry;
    ASSERT_EQ(reader.ReadEntryInfo(c.index, &entry), c.result);
    // Only successful descriptions have fields worth checking.
    if (c.result != kOk)
      continue;
    EXPECT_EQ(entry.index, c.index);
    if (c.name) {
      EXPECT_EQ(entry.name, c.name);
    }
    EXPECT_EQ(entry.attributes, c.attributes);
  }
}

TEST(ZipArchiveReaderTest, DescribesEntriesInAnyOrder) {
  ScratchFolder scratch;
  const std::string archive = MakeArchive(
      scratch.Join("a.zip"),
      "z = new(out)\nfor n in range(5): add(z, 'e%d' % n, 'x' * n)");
  ZipArchiveReader reader;
  ASSERT_EQ(reader.OpenArchive(archive, ""), kOk);
  // Out of order, repeated, and with -1 in between: every call must stand alone and not depend on
  // a read position from the call before.
  for (const int32_t index : {3, 0, 4, 4, 1, -1, 2, 0}) {
    ArchiveEntry entry;
    ASSERT_EQ(reader.ReadEntryInfo(index, &entry), kOk);
    if (index == -1) {
      EXPECT_EQ(entry.index, 5);
      EXPECT_EQ(entry.name, "");
    } else {
      EXPECT_EQ(entry.name, "e" + std::to_string(index));
      // Entry n was added with n 'x' characters, so its size equals its index.
      EXPECT_EQ(entry.uncompressedSize, static_cast<uint32_t>(index));
    }
  }
}

TEST(ZipArchiveReaderTest, ExtractsEntries) {
  struct Case {
    const char* title;
    const char* script;
    const char* password;
    std::vector<ZipResult> results;
    // Below the base folder; "name=*" takes any content.
    std::vector<std::string> tree;
  };
  constexpr ZipResult kUnsafe = ZipResult::kUnsafeName;
  constexpr ZipResult kData = ZipResult::kDataError;
  // Failures leave what was written so far: corrupt deflate data leaves "a.txt" empty, stored data
  // two bytes short leaves "al", and a CRC mismatch leaves the whole file. A wrong or missing
  // password leaves nothing at all, not even the folder "d/". Climbing names are refused one by
  // one while the others still extract, and "x/../y.txt" resolves to "y.txt".
  const Case cases[] = {
      {"stored and deflated",
       kTwoEntries,
       "",
       {kOk, kOk},
       {"a.txt=alpha", "b.txt=beta"}},
      {"password for a plain archive is unused",
       kTwoEntries,
       "pw",
       {kOk, kOk},
       {"a.txt=alpha", "b.txt=beta"}},
      {"folder entries",
       "z = new(out); add(z, 'd/'); add(z, 'd/e/'); add(z, 'd/e/f.txt', 'f')",
       "",
       {kOk, kOk, kOk},
       {"d/", "d/e/", "d/e/f.txt=f"}},
      {"nested path without folder entries",
       "z = new(out); add(z, 'sub1/sub2/f.txt', 'f')",
       "",
       {kOk},
       {"sub1/", "sub1/sub2/", "sub1/sub2/f.txt=f"}},
      {"empty entries",
       "z = new(out); add(z, 'e1.txt', ''); add(z, 'e2.txt', '', "
       "method=STORED)",
       "",
       {kOk, kOk},
       {"e1.txt=", "e2.txt="}},
      {"sanitised names",
       "z = new(out); add(z, '/abs/x.txt', '1'); "
       "add(z, 'C:\\\\temp\\\\y.txt', '2'); add(z, 'x/../y.txt', '3')",
       "",
       {kOk, kOk, kOk},
       {"abs/", "abs/x.txt=1", "temp/", "temp/y.txt=2", "y.txt=3"}},
      {"names that climb out are refused, the rest extract",
       "z = new(out); add(z, '../b.txt', 'b'); add(z, 'a/../../c.txt', 'c'); "
       "add(z, '..', 'd'); add(z, 'ok.txt', 'ok'); add(z, '../up/')",
       "",
       {kUnsafe, kUnsafe, kUnsafe, kOk, kUnsafe},
       {"ok.txt=ok"}},
      {"methods other than 0 and 8 make nothing",
       "z = new(out); add(z, 'bz/a.txt', 'x', method=BZIP2); "
       "add(z, 'ok.txt', 'ok')",
       "",
       {ZipResult::kBadLocalHeader, kOk},
       {"ok.txt=ok"}},
      {"corrupt deflate data",
       "z = new(out); add(z, 'a.txt', 'alpha' * 100); add(z, 'b.txt', 'beta'); "
       "z.close(); corrupt(out, 0)",
       "",
       {kData, kOk},
       {"a.txt=", "b.txt=beta"}},
      {"deflate data cut short",
       "z = new(out); add(z, 'a.txt', ''.join(map(str, range(3000)))); "
       "z.close(); patch(out, 'central', 'csize', 100); "
       "patch(out, 'local', 'csize', 100)",
       "",
       {kData},
       {"a.txt=*"}},
      {"stored data shorter than its size",
       "z = new(out); add(z, 'a.txt', 'alpha', method=STORED); z.close(); "
       "patch(out, 'central', 'csize', 2); patch(out, 'local', 'csize', 2)",
       "",
       {kData},
       {"a.txt=al"}},
      {"CRC-32 mismatch",
       "z = new(out); add(z, 'a.txt', 'alpha'); z.close(); "
       "patch(out, 'central', 'crc', 1); patch(out, 'local', 'crc', 1)",
       "",
       {ZipResult::kCrcMismatch},
       {"a.txt=alpha"}},
      {"unreadable central header stops the entries after it",
       "z = new(out); add(z, 'a', 'a'); add(z, 'b', 'b'); add(z, 'c', 'c'); "
       "z.close(); patch(out, 'central', 'signature', 0, index=1)",
       "",
       {kOk, ZipResult::kOpenError, ZipResult::kOpenError},
       {"a=a"}},
      {"stub in front",
       "z = new(out); add(z, 'd/a.txt', 'alpha'); z.close(); "
       "prepend(out, b'#!/bin/sh\\nexit 0\\n' + bytes(1000))",
       "",
       {kOk},
       {"d/", "d/a.txt=alpha"}},
      {"Info-ZIP, right password",
       "infozip(out, {'a.txt': 'alpha' * 50, 'd/b.txt': 'beta'}, 'secret')",
       "secret",
       {kOk, kOk},
       {"a.txt=" + Repeat("alpha", 50), "d/", "d/b.txt=beta"}},
      {"Info-ZIP reading a pipe",
       "infozip_pipe(out, 'piped', 'pw')",
       "pw",
       {kOk},
       {"-=piped"}},
      {"check byte from the CRC",
       "z = new(out); add(z, 'a.txt', 'alpha' * 9); z.close(); "
       "encrypt(out, 'pw')",
       "pw",
       {kOk},
       {"a.txt=" + Repeat("alpha", 9)}},
      {"check byte from the time",
       "z = new(out); add(z, 'a.txt', 'alpha', method=STORED); z.close(); "
       "encrypt(out, 'pw', check_from_time=True)",
       "pw",
       {kOk},
       {"a.txt=alpha"}},
      {"wrong password leaves nothing",
       "z = new(out); add(z, 'd/a.txt', 'alpha'); z.close(); "
       "encrypt(out, 'pw')",
       "wrong",
       {ZipResult::kWrongPassword},
       {}},
      {"no password for an encrypted entry",
       "z = new(out); add(z, 'a.txt', 'alpha'); z.close(); "
       "encrypt(out, 'pw', check_from_time=True)",
       "",
       {ZipResult::kWrongPassword},
       {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.title);
    ScratchFolder scratch;
    const std::string archive = MakeArchive(scratch.Join("a.zip"), c.script);
    // Anything that escapes the base folder by a level shows in `out`.
    const std::string out = scratch.Join("out");
    fs::create_directory(out);
    EXPECT_EQ(ExtractAll(archive, out + "/base", c.password), c.results);

    std::vector<std::string> expected;
    for (const std::string& item : c.tree)
      expected.push_back("base/" + item);
    // Sorted because the comparison is order-sensitive, and the listings expected elsewhere in
    // this file are written in sorted order too.
    std::sort(expected.begin(), expected.end());
    std::vector<std::string> actual = ListTree(out);
    // The base folder itself is not part of any expected tree.
    std::erase(actual, "base/");
    for (std::string& item : actual) {
      // For "base/a.txt=xyz" this builds "base/a.txt=*". For a folder such as "base/d/", find
      // gives npos, npos + 1 wraps to 0, and the result is just "*", which no expectation holds.
      const std::string anyContent = item.substr(0, item.find('=') + 1) + "*";
      if (std::find(expected.begin(), expected.end(), anyContent) !=
          expected.end()) {
        item = anyContent;
      }
    }
    EXPECT_EQ(actual, expected);
  }
}

// DOS times are local time; "UT" times are UTC and replace only the times
// their flags announce.
TEST(ZipArchiveReaderTest, EntryTimes) {
  // The current zone is saved so the test can restore it; the reader's DOS times depend on the
  // local zone.
  const std::optional<std::string> savedZone =
      getenv("TZ") ? std::optional<std::string>(getenv("TZ")) : std::nullopt;
  setenv("TZ", "CET-1", 1);  // UTC+1 all year
  tzset();

  // 2020-06-15 12:00:00 local, 11:00:00 UTC.
  const uint64_t dos = FileTimeFromUnixTime(1592218800);
  const uint64_t m = FileTimeFromUnixTime(1000000000);
  const uint64_t a = FileTimeFromUnixTime(1100000000);
  // A time before the Unix epoch is meant to stay representable as a creation time.
  const uint64_t c = FileTimeFromUnixTime(-100);
  struct Case {
    const char* title;
    const char* extra;
    uint64_t write, access, creation;
  };
  // "after another sub-field" puts a four-byte sub-field before UT, which must be skipped; with
  // flags=7 all three times are announced but only mtime is present; cutting the last 4 bytes
  // drops atime, leaving only mtime.
  const Case cases[] = {
      {"no extra field", "b''", dos, dos, dos},
      {"modification time only", "ut(mtime=1000000000)", m, dos, dos},
      {"all three", "ut(1000000000, 1100000000, -100)", m, a, c},
      {"after another sub-field",
       "b'\\x0a\\x00\\x04\\x00abcd' + ut(atime=1100000000)", dos, a, dos},
      {"announced times missing", "ut(mtime=1000000000, flags=7)", m, dos, dos},
      {"sub-field size cut short",
       "ut(mtime=1000000000, atime=1100000000)[:-4]", m, dos, dos},
  };
  for (const Case& testCase : cases) {
    SCOPED_TRACE(testCase.title);
    ScratchFolder scratch;
    const std::string archive = MakeArchive(
        scratch.Join("a.zip"), std::string("z = new(out); add(z, 'a.txt', 'a', "
                                           "extra=") +
                                   testCase.extra + ")");
    ZipArchiveReader reader;
    ASSERT_EQ(reader.OpenArchive(archive, ""), kOk);
    ASSERT_EQ(reader.SetBaseFolder(scratch.path()), kOk);
    ArchiveEntry entry;
    ASSERT_EQ(reader.ReadEntryInfo(0, &entry), kOk);
    EXPECT_EQ(entry.writeTime, testCase.write);
    EXPECT_EQ(entry.accessTime, testCase.access);
    EXPECT_EQ(entry.creationTime, testCase.creation);
    ASSERT_EQ(reader.ExtractEntry(0, entry.name), kOk);
    struct stat status;
    ASSERT_EQ(stat(scratch.Join("a.txt").c_str(), &status), 0);
    // The times on disk must match the description; creation time is only checked in the
    // description, because stat has no field for it.
    EXPECT_EQ(FileTimeFromUnixTime(status.st_mtime), testCase.write);
    EXPECT_EQ(FileTimeFromUnixTime(status.st_atime), testCase.access);
  }

  // TZ is restored so later tests see the original zone.
  if (savedZone)
    setenv("TZ", savedZone->c_str(), 1);
  else
    unsetenv("TZ");
  tzset();
}

TEST(ZipArchiveReaderTest, FilePermissions) {
  // A fixed umask of 022 keeps the expected modes independent of the environment; 0644 passes
  // through unchanged.
  const mode_t savedMask = umask(022);
  struct Case {
    const char* entry;  // arguments of add() after name and data
    mode_t mode;
    const char* after = "";
  };
  // Set-id bits are dropped, and a DOS or NTFS read-only bit (0x01) gives 0444; with attributes
  // patched to 0, the clear owner write bit also yields 0444.
  const Case cases[] = {
      {"mode=0o100644", 0644},
      {"mode=0o100444", 0444},
      {"mode=0o100755", 0755},
      {"mode=0o104755", 0755},  // no set-id bits
      // No mode at all: the owner write bit is clear, so read-only.
      {"mode=0o100644", 0444, "patch(out, 'central', 'attributes', 0)"},
      {"host=0, attr=0x20", 0644},
      {"host=0, attr=0x21", 0444},
      {"host=11, attr=0x01", 0444},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.entry);
    ScratchFolder scratch;
    const std::string archive = MakeArchive(
        scratch.Join("a.zip"), std::string("z = new(out); add(z, 'f', 'x', ") +
                                   c.entry + "); z.close(); " + c.after);
    // Twice: a read-only file left by the first run is replaced.
    for (int run = 0; run < 2; ++run) {
      EXPECT_EQ(ExtractAll(archive, scratch.Join("out")),
                std::vector<ZipResult>{kOk});
    }
    struct stat status;
    ASSERT_EQ(stat(scratch.Join("out/f").c_str(), &status), 0);
    // The 07777 mask keeps the set-id and sticky bits in the comparison, so a set-id bit that
    // leaked through would fail.
    EXPECT_EQ(status.st_mode & 07777, c.mode);
  }
  umask(savedMask);
}

// Links already in the base folder are followed only when they lead to a
// place below it, and a link or second name at a file's place is replaced,
// never written through.
TEST(ZipArchiveReaderTest, LinksInTheBaseFolder) {
  // Both ways of resolving below a folder: the kernel's, and the walk that
  // stands in for it where the kernel or a sandbox refuses it.
  for (const bool walk : {false, true}) {
    SCOPED_TRACE(walk ? "openat walk" : "openat2");
    // Selects the path-walking fallback or the kernel's resolution, so each pass runs the same
    // checks through a different way of opening below the base folder.
    platform::UseOpenWalkForTests(walk);
    ScratchFolder scratch;
    const std::string base = scratch.Join("base");
    const std::string outside = scratch.Join("outside");
    fs::create_directories(base + "/inside");
    fs::create_directories(outside);
    WriteFile(outside + "/victim.txt", "keep");
    WriteFile(outside + "/second.txt", "keep");
    fs::create_directory_symlink("inside", base + "/link-in");
    fs::create_directory_symlink("../outside", base + "/link-out");
    fs::create_directory_symlink(outside, base + "/link-out-absolute");
    fs::create_directory_symlink("../outside/new", base + "/dangling");
    fs::create_symlink("../outside/victim.txt", base + "/file-link.txt");
    fs::create_hard_link(outside + "/second.txt", base + "/hard.txt");

    const std::string archive = MakeArchive(
        scratch.Join("a.zip"),
        "z = new(out); add(z, 'link-in/a.txt', 'a'); "
        "add(z, 'link-out/b.txt', 'b'); add(z, 'link-out-absolute/c/d.txt', "
        "'d');"
        "add(z, 'dangling/e.txt', 'e'); add(z, 'link-out/f/'); "
        "add(z, 'file-link.txt', 'new'); add(z, 'hard.txt', 'new')");
    constexpr ZipResult kUnsafe = ZipResult::kUnsafeName;
    // "link-in" resolves inside the base and extracts; the relative, absolute and dangling links
    // that lead outside, and the folder entry through "link-out", are refused. The file link and
    // the hard link are replaced rather than written through.
    EXPECT_EQ(ExtractAll(archive, base),
              (std::vector<ZipResult>{kOk, kUnsafe, kUnsafe, kUnsafe, kUnsafe,
                                      kOk, kOk}));
    EXPECT_EQ(ReadFile(base + "/inside/a.txt"), "a");
    EXPECT_EQ(ReadFile(base + "/file-link.txt"), "new");
    EXPECT_FALSE(fs::is_symlink(base + "/file-link.txt"));
    EXPECT_EQ(ReadFile(base + "/hard.txt"), "new");
    // Both outside files keep their old content, so nothing was written through a link.
    EXPECT_EQ(ListTree(outside),
              (std::vector<std::string>{"second.txt=keep", "victim.txt=keep"}));
  }
  // Reset after the loop so later tests use the default resolution.
  platform::UseOpenWalkForTests(false);
}

TEST(ZipArchiveReaderTest, OperationsNeedAnOpenArchiveAndContainedNames) {
  ZipArchiveReader reader;
  ArchiveEntry entry;
  // Before OpenArchive every operation reports kBadHandle, CloseArchive included.
  EXPECT_EQ(reader.SetBaseFolder("/tmp"), ZipResult::kBadHandle);
  EXPECT_EQ(reader.ReadEntryInfo(-1, &entry), ZipResult::kBadHandle);
  EXPECT_EQ(reader.ExtractEntry(0, "a.txt"), ZipResult::kBadHandle);
  EXPECT_EQ(reader.CloseArchive(), ZipResult::kBadHandle);

  ScratchFolder scratch;
  const std::string archive = MakeArchive(scratch.Join("a.zip"), kTwoEntries);
  ASSERT_EQ(reader.OpenArchive(archive, ""), kOk);
  // The base folder need not exist yet; "out" is not created before this call.
  ASSERT_EQ(reader.SetBaseFolder(scratch.Join("out")), kOk);
  EXPECT_EQ(reader.ExtractEntry(-1, "a.txt"), ZipResult::kBadHandle);
  // ExtractEntry takes only real entry indices; -1 is valid just for ReadEntryInfo.
  EXPECT_EQ(reader.ExtractEntry(2, "a.txt"), ZipResult::kBadHandle);
  // The name given is the one written; it must stay below the base folder.
  EXPECT_EQ(reader.ExtractEntry(0, scratch.Join("abs.txt")),
            ZipResult::kUnsafeName);
  EXPECT_EQ(reader.ExtractEntry(0, "C:x.txt"), ZipResult::kUnsafeName);
  EXPECT_EQ(reader.ExtractEntry(0, "..\\up.txt"), ZipResult::kUnsafeName);
  // The backslash is treated as a folder separator, so entry 1's content "beta" lands in
  // "d/renamed.txt".
  EXPECT_EQ(reader.ExtractEntry(1, "d\\renamed.txt"), kOk);
  EXPECT_EQ(reader.CloseArchive(), kOk);
  // A second close finds no archive open.
  EXPECT_EQ(reader.CloseArchive(), ZipResult::kBadHandle);
  EXPECT_EQ(ListTree(scratch.Join("out")),
            (std::vector<std::string>{"d/", "d/renamed.txt=beta"}));
}

}  // namespace
}  // namespace packages
