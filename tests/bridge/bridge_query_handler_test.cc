/*
 * Exercises BridgeQueryHandler through OnQuery. Each test installs operation callbacks (by default
 * ones that log their arguments and return fixed answers) and sends a request string from a page
 * URL with Send. It then checks whether the handler took the query, which answers reached the fake
 * callback, and what the operations and the fake window opener wrote to the shared EffectLog.
 * SetUp builds a temporary data folder holding a subfolder, symbolic links leading outside it and
 * a FIFO, and makes it the platform data folder, so the file-writing commands meet real paths they
 * must refuse. Expected texts use {data} and {custom} placeholders that the fixture's Expand fills
 * when checking.
 */
#include "bridge/bridge_query_handler.h"

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <latch>
#include <optional>
#include <string>
#include <vector>

#include "bridge/custom_parameter.h"
#include "platform/data_folder.h"
#include "tests/bridge/fakes.h"

namespace bridge {
namespace {

namespace fs = std::filesystem;

// Default page for Send. It lies under /data rather than under the temporary data folder, so the
// first test shows it is not taken as the start page, while the command table answers from it.
constexpr char kStartPage[] = "file:///data/index_main.html?custom=x";

// Replaces every "{name}" in `text` with its value.
std::string Expand(
    std::string text,
    const std::vector<std::pair<std::string, std::string>>& values) {
  // The next search starts after the inserted value, so a value holding its own key is not
  // expanded again: Expand("{a}{a}", {{"a", "{a}"}}) replaces at 0, resumes at 3, replaces there,
  // resumes at 6 and returns "{a}{a}" instead of looping.
  for (const auto& [name, value] : values) {
    const std::string key = "{" + name + "}";
    for (size_t at = text.find(key); at != std::string::npos;
         at = text.find(key, at + value.size())) {
      text.replace(at, key.size(), value);
    }
  }
  return text;
}

// Operations that write what they were given to the log.
BridgeOperations RecordingOperations(EffectLog& log) {
  // Each operation appends its name and arguments to the log before answering, so a test reads
  // which operations ran and in what order. The argument "bad" makes setDeviceInterface,
  // saveDDList, startDDUpdt and removeDDFld report failure. The lambdas hold `log` by reference,
  // so it must outlive the returned operations.
  BridgeOperations operations;
  operations.invokeRpc = [&log](const std::string& address) {
    log.Add("invokeRpc(" + address + ")");
    return WorkerAnswer("rpc");
  };
  operations.listLocalDevices = [&log] {
    log.Add("listLocalDevices()");
    return std::optional<std::string>(R"({ "devices" : []})");
  };
  // Returns 18 for the id "bad" and 0 otherwise. It fills the address only when one is asked for
  // and the number is nonzero; the table's Zuvizuv case with number 0 relies on this to get no
  // address and be declined.
  operations.setDeviceInterface = [&log](const std::string& id, int32_t number,
                                         std::string* address) {
    log.Add("setDeviceInterface(" + id + "," + std::to_string(number) +
            (address ? ",address)" : ")"));
    if (id == "bad")
      return 18;
    if (address && number != 0)
      *address = "device-page?" + id;
    return 0;
  };
  operations.buildPackagePageAddress = [&log](const std::string& name) {
    log.Add("buildPackagePageAddress(" + name + ")");
    return "package-page?" + name;
  };
  operations.exchangeOverStream = [&log](const std::string& argument) {
    log.Add("exchangeOverStream(" + argument + ")");
    return WorkerAnswer("streamed");
  };
  operations.getDDList = [&log] {
    log.Add("getDDList()");
    return WorkerAnswer("list");
  };
  operations.saveDDList = [&log](const std::string& text) {
    log.Add("saveDDList(" + text + ")");
    return text != "bad";
  };
  operations.startDDUpdt = [&log](std::shared_ptr<PageFrame>,
                                  std::shared_ptr<QueryCallback>,
                                  const std::string& text) {
    log.Add("startDDUpdt(" + text + ")");
    return text != "bad";
  };
  // Calls the completion at once, so the stop counts as finished as soon as it is requested.
  operations.stopDDUpdt = [&log](std::function<void()> stopped) {
    log.Add("stopDDUpdt()");
    stopped();
  };
  operations.downloadHTML_DD = [&log](const std::string& name,
                                      const std::shared_ptr<PageFrame>& frame) {
    // Logs the requesting frame's URL, so the table can check that the handler hands over the page
    // that asked.
    log.Add("downloadHTML_DD(" + name + "," + frame->GetUrl() + ")");
    return WorkerAnswer("ok");
  };
  operations.removeDDFld = [&log](const std::string& name) {
    log.Add("removeDDFld(" + name + ")");
    return name != "bad";
  };
  operations.updateReport = [&log] {
    log.Add("updateReport()");
    return std::string("{\"report\":1}");
  };
  operations.messageLog = [&log] {
    log.Add("messageLog()");
    return std::string("{\"log\":1}");
  };
  operations.downUnzip = [&log](const std::string& url,
                                const std::string& folder,
                                const std::shared_ptr<PageFrame>&) {
    log.Add("downUnzip(" + url + "," + folder + ")");
    return WorkerAnswer("ok");
  };
  return operations;
}

class BridgeQueryHandlerTest : public testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp replaces the trailing XXXXXX in place, which is why it gets the string's writable
    // buffer; the created folder becomes the root that TearDown removes as a whole tree.
    std::string pattern = (fs::temp_directory_path() / "bridge.XXXXXX");
    ASSERT_NE(mkdtemp(pattern.data()), nullptr);
    root_ = pattern;
    data_ = root_ + "/data/";
    outside_ = root_ + "/outside";
    fs::create_directories(data_ + "a");
    fs::create_directories(outside_);
    // out is a directory link to outside_, and a/link.bin is a link to a file in outside_ that is
    // never created. Together with the FIFO, these are paths the write commands must refuse, and
    // OutsideIsEmpty later shows nothing went through the links.
    fs::create_directory_symlink("../outside", data_ + "out");
    fs::create_symlink("../../outside/target.bin", data_ + "a/link.bin");
    ASSERT_EQ(mkfifo((data_ + "fifo").c_str(), 0600), 0);
    // data_ ends with a slash, so expansions such as "{data}a/new" read as paths inside it;
    // TearDown resets the folder with an empty value.
    platform::SetDataFolderForTesting(data_);
    // Tests needing other behaviour call SetOperations again, which replaces this set.
    handler_.SetOperations(RecordingOperations(log_));
  }

  void TearDown() override {
    platform::SetDataFolderForTesting({});
    fs::remove_all(root_);
  }

  struct Result {
    bool taken;
    std::shared_ptr<FakeCallback> callback;
  };

  // Each call gets a new callback and a new frame reporting `url`, so answers from one request
  // never mix with another's; the other two OnQuery arguments are the same for every request.
  Result Send(const std::string& request, const std::string& url = kStartPage) {
    auto callback = std::make_shared<FakeCallback>();
    const bool taken = handler_.OnQuery(std::make_shared<FakeFrame>(url), 7,
                                        request, false, callback);
    return {taken, callback};
  }

  // Fills {data} with the temporary data folder and {custom} with the executable's custom
  // parameter. value() throws std::bad_optional_access if CustomParameter refuses the name, as its
  // own test shows for names of 200 characters or more.
  std::string Expand(const std::string& text) const {
    const auto custom = CustomParameter(platform::ExecutableBaseName());
    return bridge::Expand(text, {{"data", data_}, {"custom", custom.value()}});
  }

  bool OutsideIsEmpty() const { return fs::is_empty(outside_); }

  // Declaration order matters: log_ is built before windows_, which keeps a reference to it, and
  // handler_ is built last from windows_; destruction runs in reverse order.
  std::string root_;
  std::string data_;
  std::string outside_;
  EffectLog log_;
  FakeWindows windows_{log_};
  BridgeQueryHandler handler_{windows_};
};

// The program's state goes to the start page in the data folder alone: a
// package page is a server's HTML, and a page elsewhere may carry the start
// page's name.
TEST_F(BridgeQueryHandlerTest, TheProgramsStateGoesToTheStartPageOnly) {
  // Percent-encodes one letter of the folder's last part, so ".../data/" becomes ".../d%61ta/"
  // (%61 is 'a'), and the table expects this URL to count as the start page. A query or fragment
  // is also accepted. A subfolder, an extra suffix, a doubled slash, another scheme, a bare path,
  // an empty URL and kStartPage are not.
  std::string encoded = data_;
  encoded.replace(encoded.rfind("data/"), 5, "d%61ta/");
  const struct {
    std::string url;
    bool answered;
  } kCases[] = {
      {"file://" + data_ + "index_main.html", true},
      {"file://" + data_ + "index_main.html?custom=x", true},
      {"file://" + data_ + "index_main.html#about", true},
      {"file://" + encoded + "index_main.html", true},
      {kStartPage, false},
      {"file://" + data_ + "FW_1_00/static/index_main.html", false},
      {"file://" + data_ + "index_main.html.evil", false},
      {"file://" + data_ + "/index_main.html", false},
      {"https://h" + data_ + "index_main.html", false},
      {data_ + "index_main.html", false},
      {"", false},
  };
  const struct {
    const char* request;
    const char* answer;
    const char* effect;
  } kCommands[] = {
      {"Nabto.UpdateReport", "{\"report\":1}", "updateReport()"},
      {"Nabto.MessageLog", "{\"log\":1}", "messageLog()"},
  };
  // For a refused URL the query is not taken, no answer is sent and the log stays empty, so the
  // operation itself never runs; for an accepted URL it runs once and its text is the only answer.
  for (const auto& command : kCommands) {
    for (const auto& c : kCases) {
      SCOPED_TRACE(std::string(command.request) + " from " + c.url);
      const Result result = Send(command.request, c.url);
      EXPECT_EQ(result.taken, c.answered);
      EXPECT_EQ(result.callback->answers(),
                c.answered ? std::vector<std::string>{command.answer}
                           : std::vector<std::string>{});
      EXPECT_EQ(log_.Take(), c.answered ? command.effect : "");
    }
  }
}

// Each case expects either the query taken with exactly one answer (the expanded expected text) or
// not taken with no answer. Effects are compared in both branches, since some requests are
// declined only after their operation has run and refused.
TEST_F(BridgeQueryHandlerTest, CommandTable) {
  struct Case {
    std::string request;
    std::optional<std::string> answer;  // nullopt: declined
    std::string effects;
    std::string url = kStartPage;
  };
  // 64 characters is the longest device id accepted; the case with one more d is declined before
  // setDeviceInterface runs.
  const std::string longId(64, 'd');
  const std::string longUrl = "https://h/" + std::string(249, 'u');
  // A command matches as a case-sensitive prefix of the request, and unknown requests get the same
  // fixed answer without effects. Fetch needs one separator after its name, which may be any
  // single character, multi-byte UTF-8 included, but it declines an embedded NUL. SetIFC takes
  // id:number, with an optional sign and leading space, and the number must be in 32-bit range.
  // Zuvizuv opens the returned address with {custom} appended, and is declined when no address
  // comes back or the request comes from a device page.
  const Case cases[] = {
      // Matching: prefix, exact case, unknown requests.
      {"Nabto.GetVersion", "SW 2.0.3.0", ""},
      {"Nabto.GetVersion and more", "SW 2.0.3.0", ""},
      {"nabto.getversion", "perfetto", ""},
      {"NABTO.SEARCH", "perfetto", ""},
      {" Nabto.Search", "perfetto", ""},
      {"Nabto.Fetc", "perfetto", ""},
      {"", "perfetto", ""},
      {"Nabto.Search", R"({ "devices" : []})", "listLocalDevices()"},
      {"Nabto.Searching", R"({ "devices" : []})", "listLocalDevices()"},
      // Separator: missing, any character, one whole UTF-8 character.
      {"Nabto.Fetch", std::nullopt, ""},
      {"Nabto.Fetch ", "rpc", "invokeRpc()"},
      {"Nabto.Fetch?a:b?c", "rpc", "invokeRpc(a:b?c)"},
      {"Nabto.FetchXabc", "rpc", "invokeRpc(abc)"},
      {"Nabto.Fetch\xC3\xA9"
       "abc",
       "rpc", "invokeRpc(abc)"},
      {std::string("Nabto.Fetch a\0b", 15), std::nullopt, ""},
      // Device argument.
      {"Nabto.SetIFC dev:515", "ok", "setDeviceInterface(dev,515)"},
      {"Nabto.SetIFC dev: -2147483648", "ok",
       "setDeviceInterface(dev,-2147483648)"},
      {"Nabto.SetIFC " + longId + ":+1", "ok",
       "setDeviceInterface(" + longId + ",1)"},
      {"Nabto.SetIFC " + longId + "d:1", std::nullopt, ""},
      {"Nabto.SetIFC dev", std::nullopt, ""},
      {"Nabto.SetIFC :515", std::nullopt, ""},
      {"Nabto.SetIFC dev:", std::nullopt, ""},
      {"Nabto.SetIFC dev:51x", std::nullopt, ""},
      {"Nabto.SetIFC d:e:515", std::nullopt, ""},
      {"Nabto.SetIFC dev:2147483648", std::nullopt, ""},
      {"Nabto.SetIFC bad:1", std::nullopt, "setDeviceInterface(bad,1)"},
      // Windows.
      {"Nabto.Zuvizuv dev:515", "ok",
       "setDeviceInterface(dev,515,address); "
       "open(device-page?dev{custom},windowed)"},
      {"Nabto.Zuvizuv dev:0", std::nullopt,
       "setDeviceInterface(dev,0,address)"},
      {"Nabto.Zuvizuv bad:1", std::nullopt,
       "setDeviceInterface(bad,1,address)"},
      {"Nabto.Zuvizuv dev", std::nullopt, ""},
      {"Nabto.Zuvizuv dev:515", std::nullopt, "",
       "file:///data/FW_2_03/static/index.html?device_id=dev"},
      {"Nabto.Open FW_1_00", "ok",
       "buildPackagePageAddress(FW_1_00); "
       "open(package-page?FW_1_00{custom},offscreen)"},
      {"Nabto.Open ", std::nullopt, ""},
      {"Nabto.Open ..", std::nullopt, ""},
      {"Nabto.Open ../x", std::nullopt, ""},
      {"Nabto.Open a/b", std::nullopt, ""},
      {"Nabto.Close", "ok", "close(" + std::string(kStartPage) + ")"},
      {"Nabto.Close now", "ok", "close(" + std::string(kStartPage) + ")"},
      {"Nabto.GetWWWUrl", "{data}", ""},
      // The way back to the start page, for any page to offer.
      {"Nabto.ShowStartPage", "ok", "showStartPage()"},
      {"Nabto.ShowStartPage", "ok", "showStartPage()",
       "file:///data/FW_1_00/static/index.html?device_id=d"},
      // Packages.
      {"Nabto.GetDDList", "list", "getDDList()"},
      {"Nabto.SaveDDList [x]", "ok", "saveDDList([x])"},
      {"Nabto.SaveDDList bad", std::nullopt, "saveDDList(bad)"},
      {"Nabto.SaveDDList", std::nullopt, ""},
      {"Nabto.StartDDUpdt bad", std::nullopt, "startDDUpdt(bad)"},
      {"Nabto.DownloadHTML_DD FW_2_05", "ok",
       "downloadHTML_DD(FW_2_05," + std::string(kStartPage) + ")"},
      {"Nabto.DownloadHTML_DD FW_255_3", "ok",
       "downloadHTML_DD(FW_255_3," + std::string(kStartPage) + ")"},
      {"Nabto.DownloadHTML_DD FW_2", std::nullopt, ""},
      {"Nabto.DownloadHTML_DD FW_2_055", std::nullopt, ""},
      {"Nabto.DownloadHTML_DD FW_x_05", std::nullopt, ""},
      {"Nabto.DownloadHTML_DD FW_2_05/../../x", std::nullopt, ""},
      {"Nabto.StopDDUpdt", "ok", "stopDDUpdt()"},
      {"Nabto.RemoveDDFld FW_1_02", "ok", "removeDDFld(FW_1_02)"},
      // Refused by its worker: declined from there.
      {"Nabto.RemoveDDFld bad", "failure -1 The query has been canceled",
       "removeDDFld(bad)"},
      {"Nabto.RemoveDDFld ", std::nullopt, ""},
      {"Nabto.RemoveDDFld .", std::nullopt, ""},
      {"Nabto.RemoveDDFld ../x", std::nullopt, ""},
      {"Nabto.RemoveDDFld a\\..\\..", std::nullopt, ""},
      {"Nabto.Stream dev.nabto.example?hi?there", "streamed",
       "exchangeOverStream(dev.nabto.example?hi?there)"},
      {"Nabto.Stream dev.x?hi", "Failed", ""},
      {"Nabto.DownUnzip https://h/a.zip?a/new", "ok",
       "downUnzip(https://h/a.zip,{data}a/new)"},
      {"Nabto.DownUnzip " + longUrl + "?a//./b\\c", "ok",
       "downUnzip(" + longUrl + ",{data}a/b/c)"},
      {"Nabto.DownUnzip " + longUrl + "x?a", std::nullopt, ""},
      {"Nabto.DownUnzip https://h/a.zip", std::nullopt, ""},
      {"Nabto.DownUnzip ?a", std::nullopt, ""},
      {"Nabto.DownUnzip https://h/a.zip?", std::nullopt, ""},
      {"Nabto.DownUnzip https://h/a.zip?../x", std::nullopt, ""},
      {"Nabto.DownUnzip https://h/a.zip?/tmp", std::nullopt, ""},
      {"Nabto.DownUnzip https://h/a.zip?out/x", std::nullopt, ""},
  };
  // Open and RemoveDDFld take one plain name, declining empty, dot, parent, and slashed or
  // backslashed names. DownloadHTML_DD wants FW_ and two number groups, the second at most two
  // digits long, so FW_255_3 passes and FW_2_055 fails. DownUnzip splits URL and target at "?",
  // turns backslashes and doubled or dot parts of the target into single slashes under {data}, and
  // declines an empty, absolute, parent or linked target.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.request);
    const Result result = Send(c.request, c.url);
    if (c.answer) {
      ASSERT_TRUE(result.taken);
      // Blocks because the answer may arrive after Send returns; the size check then shows no
      // second answer was added.
      EXPECT_EQ(result.callback->WaitForAnswer(), Expand(*c.answer));
      EXPECT_EQ(result.callback->answers().size(), 1u);
    } else {
      EXPECT_FALSE(result.taken);
      EXPECT_TRUE(result.callback->answers().empty());
    }
    // The effects go through Expand as well, so {data} and {custom} become this run's folder and
    // parameter.
    EXPECT_EQ(log_.Take(), Expand(c.effects));
  }
}

// Device ids end up in file paths and page addresses; only ids that
// discovery would report get past the bridge.
TEST_F(BridgeQueryHandlerTest, DeviceIds) {
  // Mixes upper and lower case, a digit, a hyphen, an underscore and dots, to show all of them are
  // accepted.
  const std::string valid = "Dev-1_a.zuv.example";
  // Each bad id holds something a path or address treats specially: a fragment or query mark, a
  // slash, dot names, a percent escape, 65 characters, nothing at all, or a space.
  const std::string ids[] = {
      "dev#frag/../../..",  "..", ".",   "/",   "#", "?", "%2e%2e",
      std::string(65, 'd'), "",   "a b", "...",
  };
  struct Request {
    std::string prefix;  // before the id
    std::string suffix;  // after it
    std::string validAnswer;
    std::string validEffects;
    std::optional<std::string> badAnswer;  // nullopt: declined
  };
  // SetIFC and Zuvizuv decline a bad id outright, while Fetch and Stream take it and answer
  // "Failed"; in every case the log must stay empty, so the operation never sees the id.
  const Request requests[] = {
      {"Nabto.SetIFC ", ":515", "ok", "setDeviceInterface({id},515)",
       std::nullopt},
      {"Nabto.Zuvizuv ", ":256", "ok",
       "setDeviceInterface({id},256,address); "
       "open(device-page?{id}{custom},windowed)",
       std::nullopt},
      {"Nabto.Fetch nabto://", "/q.json?a=1", "rpc",
       "invokeRpc(nabto://{id}/q.json?a=1)", "Failed"},
      {"Nabto.Fetch NABTO://", "/q", "rpc", "invokeRpc(NABTO://{id}/q)",
       "Failed"},
      // The exchange cuts the id at the service suffix and "?".
      {"Nabto.Stream ", ".nabto.example?hi", "streamed",
       "exchangeOverStream({id}.nabto.example?hi)", "Failed"},
      {"Nabto.Stream ", "?hi", "Failed", "", "Failed"},
  };
  for (const Request& r : requests) {
    for (const std::string& id : ids) {
      const std::string request = r.prefix + id + r.suffix;
      SCOPED_TRACE(request);
      // Dots alone before the suffix still make a valid stream id
      // ("...nabto.example").
      if (r.suffix.starts_with(".nabto") &&
          id.find_first_not_of('.') == std::string::npos) {
        continue;
      }
      const Result result = Send(request);
      if (r.badAnswer) {
        ASSERT_TRUE(result.taken);
        EXPECT_EQ(result.callback->answers(),
                  std::vector<std::string>{*r.badAnswer});
      } else {
        EXPECT_FALSE(result.taken);
        EXPECT_TRUE(result.callback->answers().empty());
      }
      EXPECT_EQ(log_.Take(), "");
    }
    // The valid id is sent once per request shape; with the bare "?hi" suffix even it is answered
    // "Failed" with no effect.
    const std::string request = r.prefix + valid + r.suffix;
    SCOPED_TRACE(request);
    const Result result = Send(request);
    ASSERT_TRUE(result.taken);
    // A missing answer shows up as a mismatch with a note after five seconds, rather than a
    // 30-second wait.
    EXPECT_EQ(result.callback->WaitForAnswerWithin(std::chrono::seconds(5)),
              r.validAnswer);
    // The fixture's Expand fills {data} and {custom} first, then {id} is replaced by the valid id.
    EXPECT_EQ(log_.Take(),
              bridge::Expand(Expand(r.validEffects), {{"id", valid}}));
  }
  // Addresses without the scheme name no device; the library refuses them.
  const Result plain = Send("Nabto.Fetch d#/q");
  ASSERT_TRUE(plain.taken);
  EXPECT_EQ(plain.callback->WaitForAnswerWithin(std::chrono::seconds(5)),
            "rpc");
  // The whole argument reaches invokeRpc unchanged, "#" included.
  EXPECT_EQ(log_.Take(), "invokeRpc(d#/q)");
}

TEST_F(BridgeQueryHandlerTest, OperationsNotSuppliedAreDeclined) {
  // An empty BridgeOperations leaves every callback unset. Each listed request needs one and is
  // declined without an answer, and the single log check after the loop shows no window was opened
  // either.
  handler_.SetOperations({});
  const char* requests[] = {
      "Nabto.Fetch x",
      "Nabto.Search",
      "Nabto.SetIFC dev:1",
      "Nabto.Zuvizuv dev:1",
      "Nabto.Open FW_1_00",
      "Nabto.GetDDList",
      "Nabto.SaveDDList []",
      "Nabto.StartDDUpdt []",
      "Nabto.DownloadHTML_DD FW_1_00",
      "Nabto.StopDDUpdt",
      "Nabto.RemoveDDFld FW_1_00",
      "Nabto.Stream d?x",
      "Nabto.DownUnzip https://h/a.zip?a",
  };
  for (const char* request : requests) {
    SCOPED_TRACE(request);
    const Result result = Send(request);
    EXPECT_FALSE(result.taken);
    EXPECT_TRUE(result.callback->answers().empty());
  }
  EXPECT_EQ(log_.Take(), "");
}

TEST_F(BridgeQueryHandlerTest, UpdateIsAnsweredLaterAndOnlyOnce) {
  std::shared_ptr<QueryCallback> kept;
  std::shared_ptr<PageFrame> keptFrame;
  BridgeOperations operations;
  operations.startDDUpdt = [&](std::shared_ptr<PageFrame> frame,
                               std::shared_ptr<QueryCallback> callback,
                               const std::string&) {
    keptFrame = std::move(frame);
    kept = std::move(callback);
    return true;
  };
  handler_.SetOperations(std::move(operations));

  // The query is taken but left unanswered while startDDUpdt holds the callback; the frame handed
  // over is the requesting page's.
  const Result result = Send("Nabto.StartDDUpdt [list]");
  ASSERT_TRUE(result.taken);
  EXPECT_TRUE(result.callback->answers().empty());
  ASSERT_TRUE(kept && keptFrame);
  EXPECT_EQ(keptFrame->GetUrl(), kStartPage);
  // Of two successes and a failure sent later, only the first reaches the page's callback, so the
  // callback given to startDDUpdt forwards one answer at most.
  kept->Success("ok");
  kept->Success("ok again");
  kept->Failure(-1, "late");
  EXPECT_EQ(result.callback->answers(), std::vector<std::string>{"ok"});
}

TEST_F(BridgeQueryHandlerTest, StopIsAnsweredWhenTheRunHasEnded) {
  std::function<void()> stopped;
  BridgeOperations operations;
  operations.stopDDUpdt = [&](std::function<void()> whenStopped) {
    stopped = std::move(whenStopped);
  };
  handler_.SetOperations(std::move(operations));
  // Nothing is answered until the completion runs, and calling it twice still gives a single "ok".
  const Result result = Send("Nabto.StopDDUpdt");
  ASSERT_TRUE(result.taken);
  EXPECT_TRUE(result.callback->answers().empty());
  ASSERT_TRUE(stopped);
  stopped();
  stopped();
  EXPECT_EQ(result.callback->answers(), std::vector<std::string>{"ok"});
}

TEST_F(BridgeQueryHandlerTest, FailedSearchIsDeclinedFromItsWorker) {
  BridgeOperations operations;
  operations.listLocalDevices = [] { return std::optional<std::string>(); };
  handler_.SetOperations(std::move(operations));
  // A missing device list is answered with the failure text rather than declined, since the query
  // was already taken.
  const Result failed = Send("Nabto.Search");
  ASSERT_TRUE(failed.taken);
  EXPECT_EQ(failed.callback->WaitForAnswer(),
            "failure -1 The query has been canceled");

  operations.listLocalDevices = [] {
    return std::optional<std::string>(std::string(40000, 'x'));
  };
  handler_.SetOperations(std::move(operations));
  // A 40000-character list gets the same failure as a missing one.
  const Result tooLong = Send("Nabto.Search");
  ASSERT_TRUE(tooLong.taken);
  EXPECT_EQ(tooLong.callback->WaitForAnswer(),
            "failure -1 The query has been canceled");
}

TEST_F(BridgeQueryHandlerTest, FetchesRunInParallel) {
  constexpr int kFetches = 10;
  // The latch opens only when all ten bodies have arrived, so the handler must run ten fetches at
  // once; otherwise each WaitForAnswer below fails after its 30-second limit. Answers are checked
  // by index to show each callback gets its own fetch's result.
  std::latch allStarted(kFetches);
  BridgeOperations operations;
  // Each body waits for all the others: serialised workers would never end.
  operations.invokeRpc = [&allStarted](const std::string& address) {
    allStarted.arrive_and_wait();
    return WorkerAnswer("answer " + address);
  };
  handler_.SetOperations(std::move(operations));

  std::vector<std::shared_ptr<FakeCallback>> callbacks;
  for (int i = 0; i < kFetches; ++i) {
    const Result result = Send("Nabto.Fetch " + std::to_string(i));
    ASSERT_TRUE(result.taken);
    callbacks.push_back(result.callback);
  }
  for (int i = 0; i < kFetches; ++i)
    EXPECT_EQ(callbacks[i]->WaitForAnswer(), "answer " + std::to_string(i));
}

TEST_F(BridgeQueryHandlerTest, SaveFile) {
  struct Case {
    std::string argument;
    std::optional<std::vector<uint8_t>> bytes;  // nullopt: declined
    std::string file;                           // checked below the data folder
  };
  std::string fields;
  // Builds 50000 values of 1; the list with one more value is declined.
  for (int i = 0; i < 50000; ++i)
    fields += i ? ",1" : "1";
  // Sized so that data_ plus the name is exactly 259 characters; the name with one more n is
  // declined.
  const std::string name259(259 - data_.size(), 'n');
  // Each argument is a path below the data folder, then "?", then comma-separated integers. Each
  // integer must fit in 32 bits, may carry a sign and surrounding spaces or tabs, and is stored as
  // its low byte: 300 gives 44 (300 - 256), -1 gives 255, 256 gives 0 and 2147483647 gives 255.
  // Backslashes count as slashes, and "./" and doubled slashes collapse.
  const Case cases[] = {
      {"a/b.bin?1,2,300", {{1, 2, 44}}, "a/b.bin"},
      {"x1.bin?-1", {{255}}, "x1.bin"},
      {"x2.bin?256, +7,\t-2147483648 ,2147483647", {{0, 7, 0, 255}}, "x2.bin"},
      {"a\\c.bin?5", {{5}}, "a/c.bin"},
      {"./a//d.bin?6", {{6}}, "a/d.bin"},
      {"many.bin?" + fields, std::vector<uint8_t>(50000, 1), "many.bin"},
      {"more.bin?" + fields + ",1", std::nullopt, "more.bin"},
      {name259 + "?1", {{1}}, name259},
      {name259 + "n?1", std::nullopt, name259 + "n"},
      // Malformed lists.
      {"y1.bin", std::nullopt, "y1.bin"},
      {"y2.bin?", std::nullopt, "y2.bin"},
      {"y3.bin?1,,2", std::nullopt, "y3.bin"},
      {"y4.bin?1,", std::nullopt, "y4.bin"},
      {"y5.bin?1x", std::nullopt, "y5.bin"},
      {"y6.bin?+-1", std::nullopt, "y6.bin"},
      {"y7.bin?0x10", std::nullopt, "y7.bin"},
      {"y8.bin?2147483648", std::nullopt, "y8.bin"},
      {"y9.bin?-2147483649", std::nullopt, "y9.bin"},
      {"y10.bin?99999999999999999999", std::nullopt, "y10.bin"},
      // Paths that are refused or can't be created.
      {"?1", std::nullopt, ""},
      {"missing/x.bin?1", std::nullopt, "missing"},
      {"a?1", std::nullopt, ""},
      {"fifo?1", std::nullopt, ""},
      {outside_ + "/abs.bin?1", std::nullopt, ""},
      {"../outside/up.bin?1", std::nullopt, ""},
      {"a/../../outside/up.bin?1", std::nullopt, ""},
      {"..\\outside\\up.bin?1", std::nullopt, ""},
      {"out/through.bin?1", std::nullopt, ""},
      {"a/link.bin?1", std::nullopt, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.argument.substr(0, 80));
    const Result result = Send("Nabto.SaveFile " + c.argument);
    const std::string path = data_ + c.file;
    if (c.bytes) {
      ASSERT_TRUE(result.taken);
      EXPECT_EQ(result.callback->answers(),
                std::vector<std::string>{"perfetto"});
      std::ifstream in(path, std::ios::binary);
      const std::vector<uint8_t> written{std::istreambuf_iterator<char>(in),
                                         {}};
      EXPECT_EQ(written, *c.bytes);
    } else {
      EXPECT_FALSE(result.taken);
      EXPECT_TRUE(result.callback->answers().empty());
      // An empty file field marks paths that already exist or name nothing new, such as the folder
      // a or the FIFO, where an existence check would prove nothing.
      if (!c.file.empty()) {
        EXPECT_FALSE(fs::exists(path));
      }
    }
  }
  // Nothing was written through the links or outside paths, and the FIFO was not replaced by a
  // regular file.
  EXPECT_TRUE(OutsideIsEmpty());
  EXPECT_TRUE(fs::is_fifo(data_ + "fifo"));
}

TEST_F(BridgeQueryHandlerTest, SaveFileTruncatesAndKeepsFileOnMalformedList) {
  // The second write truncates t.bin to the single byte 9, and the third, whose list is malformed,
  // is declined and leaves that content as it was.
  EXPECT_TRUE(Send("Nabto.SaveFile t.bin?1,2,3").taken);
  EXPECT_TRUE(Send("Nabto.SaveFile t.bin?9").taken);
  EXPECT_FALSE(Send("Nabto.SaveFile t.bin?4,x").taken);
  std::ifstream in(data_ + "t.bin", std::ios::binary);
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "\x09");
}

// A file elsewhere, hard-linked into the data folder, must not be written
// through the link: the name gets a new file.
TEST_F(BridgeQueryHandlerTest, SaveFileReplacesHardLinkedFile) {
  const std::string outside = outside_ + "/x";
  { std::ofstream(outside, std::ios::binary) << "keep"; }
  // The top-level name and the nested name both share one file with the outside path.
  fs::create_hard_link(outside, data_ + "victim");
  fs::create_hard_link(outside, data_ + "a/victim");
  for (const std::string name : {"victim", "a/victim"}) {
    SCOPED_TRACE(name);
    const Result result = Send("Nabto.SaveFile " + name + "?65,66");
    ASSERT_TRUE(result.taken);
    EXPECT_EQ(result.callback->answers(), std::vector<std::string>{"perfetto"});
    std::ifstream in(data_ + name, std::ios::binary);
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "AB");
    EXPECT_FALSE(fs::equivalent(outside, data_ + name));
  }
  std::ifstream in(outside, std::ios::binary);
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "keep");
  // The outside file keeps its content and, with a link count of 1, has no other name left, so
  // each data-folder name now refers to a new file.
  EXPECT_EQ(fs::hard_link_count(outside), 1u);
  // No temporary file is left beside the target.
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(data_ + "a"))
    names.push_back(entry.path().filename());
  // Sorted because directory iteration order is unspecified.
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"link.bin", "victim"}));
}

// VersionAnswer accepts exactly four dot-separated decimal numbers from 0 to 65535, dropping
// leading zeros ("02" becomes "2") and prefixing "SW ". A missing or extra part, an empty part, a
// sign, a letter or 65536 gives nullopt.
TEST(VersionAnswerTest, FourSixteenBitNumbers) {
  const std::pair<const char*, std::optional<std::string>> cases[] = {
      {"2.0.3.0", "SW 2.0.3.0"},
      {"02.0.3.0", "SW 2.0.3.0"},
      {"65535.1.2.3", "SW 65535.1.2.3"},
      {"65536.0.0.0", std::nullopt},
      {"2.0.3", std::nullopt},
      {"2.0.3.0.1", std::nullopt},
      {"2.0.3.0.", std::nullopt},
      {"2..3.0", std::nullopt},
      {"2.0.3.x", std::nullopt},
      {"-1.0.0.0", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& [version, answer] : cases)
    EXPECT_EQ(VersionAnswer(version), answer) << version;
}

// CustomParameter gives an empty string for the program's own names, matched with case, and
// "&custom=" plus the name otherwise. A name extending an own name still takes none, a shortened
// one gets the parameter, and names of 200 characters or more give nullopt.
TEST(CustomParameterTest, OwnNamesTakeNone) {
  const std::pair<std::string, std::optional<std::string>> cases[] = {
      {"VARNOZuvizuv", ""},
      {"VARNOZuvizuv2", ""},
      {"VARNOCtest", ""},
      {"MAVelZuvizuv", ""},
      {"varnoconnect", "&custom=varnoconnect"},
      {"VARNOZuvizu", "&custom=VARNOZuvizu"},
      {"MAVe", "&custom=MAVe"},
      {std::string(199, 'n'), "&custom=" + std::string(199, 'n')},
      {std::string(200, 'n'), std::nullopt},
  };
  for (const auto& [name, parameter] : cases)
    EXPECT_EQ(CustomParameter(name), parameter) << name;
}

}  // namespace
}  // namespace bridge
