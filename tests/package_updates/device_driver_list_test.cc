/*
 * Checks DeviceDriverList against files in a fresh TempFolder and lists served by the shared
 * UpdateServer over HTTPS. GetDDList merges the server's list with the local list file into the
 * page's JSON, or falls back to the local file. SaveDDList and WriteRunList write that file, and
 * RemoveDDFld resets a version and deletes its folder. Warnings are read back by capturing
 * standard error around each call, and expectations compare whole file texts built with Line.
 */
#include "packages/device_driver_list.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <optional>
#include <string>

#include "packages/http_downloader.h"
#include "tests/package_updates/test_support.h"

namespace packages {
namespace {

using testing::internal::CaptureStderr;
using testing::internal::CaptureStdout;
using testing::internal::GetCapturedStderr;
using testing::internal::GetCapturedStdout;

// One list-file line; Line("FW_1_02", "010203") gives
// FIRMWARE_FOLDER_NAME=FW_1_02;DEVICE_DRIVER_VERSION=010203;DEVICE_DRIVER_UPDT=1; and a newline.
std::string Line(const std::string& name,
                 const std::string& version,
                 const std::string& flag = "1") {
  return "FIRMWARE_FOLDER_NAME=" + name + ";DEVICE_DRIVER_VERSION=" + version +
         ";DEVICE_DRIVER_UPDT=" + flag + ";\n";
}

// Trusts the test server's CA file, and its connection check returns `online`; the offline cases
// expect the no-internet warning that follows from it.
HttpDownloader Downloader(bool online) {
  HttpDownloader::Options options;
  options.extraCaFile = UpdateServer::Get().CaFile();
  options.hasInternet = [online] { return online; };
  return HttpDownloader(options);
}

// A server list in a folder of its own on the update server; its base URL.
std::string ServeList(const std::string& folder, const std::string& text) {
  UpdateServer& server = UpdateServer::Get();
  // The mkdir result is not checked, so naming a folder twice, as the two "unused" cases do,
  // reuses it and rewrites its list.
  mkdir((server.root() + folder).c_str(), 0755);
  WriteFile(server.root() + folder + "/" + kServerListName, text);
  return server.Url(folder + "/");
}

TEST(GetDDListTest, ServerListFirstElseLocal) {
  std::string thirty;
  std::string thirtyJson;
  // Thirty server lines FW_10_00 to FW_39_00, versioned from the index (i = 12 gives 120000); with
  // no local file each JSON row shows fw_ver 000000 and upd_en 1.
  for (int i = 10; i < 40; ++i) {
    const std::string name = "FW_" + std::to_string(i) + "_00";
    thirty += Line(name, std::to_string(i) + "0000");
    thirtyJson += std::string(thirtyJson.empty() ? "" : ",") + "{\"name\":\"" +
                  name + "\",\"fw_ver\":\"000000\",\"new_fw_ver\":\"" +
                  std::to_string(i) + "0000\",\"upd_en\":1}";
  }
  // The thirty-package case counts on this text being longer than 1999 bytes.
  ASSERT_GT(thirty.size(), 1999u);
  const std::string local102 = Line("FW_1_02", "010203");
  // Every ServeList call runs while this table is built, before the loop. The cases show that
  // fw_ver comes from the local file (000000 for a name it lacks) and new_fw_ver from the server.
  // Offline or on a server error, the local list is shown with new_fw_ver equal to fw_ver and its
  // own flag. Quotes and backslashes are escaped, while the 21-character name and the name with a
  // control byte are left out.
  const struct {
    const char* what;
    std::optional<std::string> local;
    std::string baseUrl;
    bool online;
    std::string json;
    std::string messages;
  } kCases[] = {
      {"the example", local102,
       ServeList("example",
                 Line("FW_1_02", "010300") + Line("FW_2_00", "020000")),
       true,
       "{ \"html_dd\" : [{\"name\":\"FW_1_02\",\"fw_ver\":\"010203\","
       "\"new_fw_ver\":\"010300\",\"upd_en\":1},{\"name\":\"FW_2_00\","
       "\"fw_ver\":\"000000\",\"new_fw_ver\":\"020000\",\"upd_en\":1}]}",
       ""},
      {"no local file and no connection", std::nullopt, ServeList("unused", ""),
       false, "{ \"html_dd\" : []}", "Warning: No internet connection\n"},
      {"no connection: the local list",
       local102 + Line("FW_3_00", "030000", "0"), ServeList("unused", ""),
       false,
       "{ \"html_dd\" : [{\"name\":\"FW_1_02\",\"fw_ver\":\"010203\","
       "\"new_fw_ver\":\"010203\",\"upd_en\":1},{\"name\":\"FW_3_00\","
       "\"fw_ver\":\"030000\",\"new_fw_ver\":\"030000\",\"upd_en\":0}]}",
       "Warning: No internet connection\n"},
      {"an error page is no list", local102,
       UpdateServer::Get().Url("missing/"), true,
       "{ \"html_dd\" : [{\"name\":\"FW_1_02\",\"fw_ver\":\"010203\","
       "\"new_fw_ver\":\"010203\",\"upd_en\":1}]}",
       UpdateServer::Get().Url("missing/") + kServerListName +
           ": HTTP status 404, the local list is shown\n"},
      {"thirty packages, longer than 1999 bytes", std::nullopt,
       ServeList("thirty", thirty), true,
       "{ \"html_dd\" : [" + thirtyJson + "]}", ""},
      {"hostile names are escaped", std::nullopt,
       ServeList("hostile", Line("a\"b\\c", "000001") +
                                Line(std::string(21, 'L'), "000002") +
                                Line("x\x01y", "000003")),
       true,
       "{ \"html_dd\" : [{\"name\":\"a\\\"b\\\\c\",\"fw_ver\":\"000000\","
       "\"new_fw_ver\":\"000001\",\"upd_en\":1}]}",
       ""},
  };
  for (const auto& c : kCases) {
    TempFolder data;
    if (c.local)
      WriteFile(data.path() + kListFileName, *c.local);
    // Each case gets a new folder, so a local file written for one case is never seen by the next;
    // a nullopt `local` means no file at all.
    const DeviceDriverList list(data.path());
    // The whole captured text is compared, so an empty `messages` also asserts that nothing was
    // printed.
    CaptureStderr();
    EXPECT_EQ(list.GetDDList(c.baseUrl, Downloader(c.online)), c.json)
        << c.what;
    EXPECT_EQ(GetCapturedStderr(), c.messages) << c.what;
  }
}

TEST(GetDDListTest, ListsBeyondOneMebibyteAreRefused) {
  std::string huge;
  // Lines are added until the text is past kMaxListBytes, so the served list is over the limit by
  // less than one line.
  while (huge.size() <= kMaxListBytes)
    huge += Line("FW_1_00", "010000");
  TempFolder data;
  WriteFile(data.path() + kListFileName, Line("FW_5_00", "050000"));
  CaptureStderr();
  // The oversized server list is dropped; the local line is shown, with new_fw_ver equal to its
  // installed version, and only the presence of the download error is checked.
  EXPECT_EQ(DeviceDriverList(data.path())
                .GetDDList(ServeList("huge", huge), Downloader(true)),
            "{ \"html_dd\" : [{\"name\":\"FW_5_00\",\"fw_ver\":\"050000\","
            "\"new_fw_ver\":\"050000\",\"upd_en\":1}]}");
  EXPECT_NE(GetCapturedStderr().find("Errore: Impossibile scaricare il file"),
            std::string::npos);
}

TEST(SaveDDListTest, StoresInstalledVersionsAndFlagsOnly) {
  TempFolder data;
  DeviceDriverList list(data.path());
  // The file keeps each row's fw_ver and upd_en and drops new_fw_ver, so FW_1_02 is saved as
  // 010203 with flag 0, not 010300.
  ASSERT_TRUE(list.SaveDDList(
      "{ \"html_dd\" : [{\"name\":\"FW_1_02\",\"fw_ver\":\"010203\","
      "\"new_fw_ver\":\"010300\",\"upd_en\":0},{\"name\":\"FW_2_00\","
      "\"fw_ver\":\"000000\",\"new_fw_ver\":\"020000\",\"upd_en\":1}]}"));
  const std::string saved =
      Line("FW_1_02", "010203", "0") + Line("FW_2_00", "000000", "1");
  EXPECT_EQ(ReadFile(data.path() + kListFileName), saved);

  // One name of 21 characters fails the whole save, and the earlier file stays byte for byte.
  EXPECT_FALSE(list.SaveDDList("[{\"name\":\"" + std::string(21, 'N') +
                               "\",\"fw_ver\":\"1\",\"new_fw_ver\":\"2\","
                               "\"upd_en\":1}]"));
  EXPECT_EQ(ReadFile(data.path() + kListFileName), saved);

  // A folder that is not there cannot take the file.
  DeviceDriverList nowhere(data.path() + "missing/");
  // The folder is never created, so writing the list file fails and the error goes to standard
  // error.
  CaptureStderr();
  EXPECT_FALSE(nowhere.SaveDDList("[]"));
  EXPECT_EQ(GetCapturedStderr(), "Error: Unable to write local file\n");
}

// A run writes its own table's lines; for each row, its values hold unless
// another run or a removal recorded the name after the row's stamp.
TEST(WriteRunListTest, KeepsNewerRecordsOfOtherRequests) {
  using RowWrite = DeviceDriverList::RowWrite;
  const struct {
    const char* what;
    // Made before the run's own stamp ("before") or after it ("after"),
    // each setting FW_1_00 in the file.
    std::string recordedBy;  // "", "removal before", "removal after",
                             // "run after"
    RowWrite write;          // `since` 0: the run's stamp
    std::string expected;    // FW_1_00's line afterwards
  } kCases[] = {
      {"untouched, nothing newer", "", {false, 0}, Line("FW_1_00", "000000")},
      {"untouched, removed before it came",
       "removal before",
       {false, 0},
       Line("FW_1_00", "000000")},
      {"untouched, removed after it came",
       "removal after",
       {false, 0},
       Line("FW_1_00", "000000", "0")},
      {"untouched, another run installed it since",
       "run after",
       {false, 0},
       Line("FW_1_00", "010005", "0")},
      {"its own install, nothing newer",
       "",
       {true, 0},
       Line("FW_1_00", "010000")},
      {"its own install, removed during it",
       "removal after",
       {true, 0},
       Line("FW_1_00", "000000", "0")},
  };
  for (const auto& c : kCases) {
    TempFolder data;
    DeviceDriverList list(data.path());
    std::filesystem::create_directories(data.path() + "FW_1_00");
    // The file as a run before this request left it.
    WriteFile(data.path() + kListFileName,
              Line("FIRST", "000000") + Line("FW_1_00", "010000", "0"));
    // Records FW_1_00 either as a removal, which sets 000000 and keeps the file's flag 0, or as
    // another run that installed 010005 with flag 0 under a stamp of its own.
    const auto record = [&] {
      if (c.recordedBy.starts_with("removal")) {
        ASSERT_TRUE(list.RemoveDDFld("FW_1_00"));
      } else if (c.recordedBy == "run after") {
        const uint64_t other = list.NewStamp();
        ASSERT_TRUE(list.WriteRunList(
            {{"FIRST", 0, 0, 0}, {"FW_1_00", 10005, 10005, 0}},
            {{}, {true, other}}));
      }
    };
    // An empty recordedBy matches neither suffix, so nothing else records the name.
    if (c.recordedBy.ends_with("before"))
      record();
    // The request's stamp: records made before it lose to the request's rows, and records made
    // after it win.
    const uint64_t stamp = list.NewStamp();
    if (c.recordedBy.ends_with("after"))
      record();
    RowWrite write = c.write;
    write.since = stamp;
    // The request's rows: FW_1_00 as the page saw it, or just installed.
    const int32_t version = c.write.tried ? 10000 : 0;
    ASSERT_TRUE(
        list.WriteRunList({{"FIRST", 0, 0, 0}, {"FW_1_00", version, 10000, 1}},
                          {{false, stamp}, write}));
    // For example, a removal after the stamp leaves FW_1_00 at 000000 with the file's flag 0,
    // although the run's own row says flag 1.
    EXPECT_EQ(ReadFile(data.path() + kListFileName),
              Line("FIRST", "000000", "0") + c.expected)
        << c.what;
  }
}

TEST(RemoveDDFldTest, RefusesNamesThatReachOutsideTheirFolder) {
  TempFolder data;
  const std::string text = Line("FW_1_02", "010203");
  WriteFile(data.path() + kListFileName, text);
  mkdir((data.path() + "FW_1_02").c_str(), 0755);
  DeviceDriverList list(data.path());
  // Empty names, dot names, either slash, an absolute path and a name that climbs back out of a
  // folder are each refused.
  for (const char* name :
       {"", ".", "..", "../x", "a/b", "FW_1_02/..", "/tmp", "a\\b"}) {
    EXPECT_FALSE(list.RemoveDDFld(name)) << name;
  }
  // A refused name changes nothing: the list text, the package folder and the list file all stay.
  EXPECT_EQ(ReadFile(data.path() + kListFileName), text);
  EXPECT_TRUE(Exists(data.path() + "FW_1_02"));
  EXPECT_TRUE(Exists(data.path() + kListFileName));
}

TEST(RemoveDDFldTest, ResetsTheVersionAndDeletesTheFolder) {
  TempFolder data;
  DeviceDriverList list(data.path());
  const std::string path = data.path() + kListFileName;

  EXPECT_FALSE(list.RemoveDDFld("FW_1_02")) << "no list file";

  WriteFile(path, Line("FW_1_02", "010203", "0") + Line("FW_2_00", "020000"));
  mkdir((data.path() + "FW_1_02").c_str(), 0755);
  mkdir((data.path() + "FW_1_02/static").c_str(), 0755);
  WriteFile(data.path() + "FW_1_02/static/index.html", "page");
  // The folder goes with everything below it; the line keeps its flag 0 and only its version
  // becomes 000000, after the call has failed once for want of a list file.
  EXPECT_TRUE(list.RemoveDDFld("FW_1_02"));
  EXPECT_EQ(ReadFile(path),
            Line("FW_1_02", "000000", "0") + Line("FW_2_00", "020000"));
  EXPECT_FALSE(Exists(data.path() + "FW_1_02"));

  // No folder: the version still goes back to 000000.
  EXPECT_TRUE(list.RemoveDDFld("FW_2_00"));
  EXPECT_EQ(ReadFile(path),
            Line("FW_1_02", "000000", "0") + Line("FW_2_00", "000000"));

  // A shorter name does not reach into the line of a longer one.
  WriteFile(path, Line("FW_1_02", "010203"));
  mkdir((data.path() + "FW_1_02").c_str(), 0755);
  // FW_1_0 is a prefix of FW_1_02, but no line has that whole name, so the call fails and the
  // longer name's line and folder stay.
  EXPECT_FALSE(list.RemoveDDFld("FW_1_0"));
  EXPECT_EQ(ReadFile(path), Line("FW_1_02", "010203"));
  EXPECT_TRUE(Exists(data.path() + "FW_1_02"));
}

TEST(RemoveDDFldTest, KeepsEveryOtherLineOfALongOrCrlfFile) {
  TempFolder data;
  const std::string path = data.path() + kListFileName;
  std::string text;
  // 250 lines push the file past 20000 bytes, and the last line then ends in CRLF.
  for (int i = 0; i < 250; ++i)
    text += Line("PACKAGE_NUMBER_" + std::to_string(i), "010203");
  ASSERT_GT(text.size(), 20000u);
  text +=
      "FIRMWARE_FOLDER_NAME=FW_1_02;DEVICE_DRIVER_VERSION=010203;"
      "DEVICE_DRIVER_UPDT=1;\r\n";
  WriteFile(path, text);
  EXPECT_TRUE(DeviceDriverList(data.path()).RemoveDDFld("FW_1_02"));
  // rfind lands in that last CRLF line, so the expected text differs only in its version; every
  // other line and the carriage return stay as written.
  text.replace(text.rfind("010203"), 6, "000000");
  EXPECT_EQ(ReadFile(path), text);
}

}  // namespace
}  // namespace packages
