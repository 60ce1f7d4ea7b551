/*
 * Drives DeviceDriverUpdater against the shared UpdateServer, whose archives SetUpTestSuite builds
 * once; path prefixes such as _slow/, _trickle/ and _drop/ give the slowed, trickled or cut-off
 * transfers these tests expect. A run starts with StartDDUpdt and a JSON table, and reports
 * progress scripts to a RecordingFrame and its answer to a RecordingCallback. Tests wait on those
 * and then on StopDDUpdt before they check the list file, the package folders and standard error.
 * DownloadHTML_DD and DownUnzip are also called directly, and ReportJson is read as text through
 * ReportField.
 */
#include "packages/device_driver_updater.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "platform/busy_count.h"
#include "platform/staged_folders.h"
#include "tests/package_updates/test_support.h"

namespace packages {
namespace {

using testing::internal::CaptureStderr;
using testing::internal::GetCapturedStderr;

// The same list-file line as in the list tests, with flag 1 unless given.
std::string Line(const std::string& name,
                 const std::string& version,
                 const std::string& flag = "1") {
  return "FIRMWARE_FOLDER_NAME=" + name + ";DEVICE_DRIVER_VERSION=" + version +
         ";DEVICE_DRIVER_UPDT=" + flag + ";\n";
}

// One page row; Item("FW_1_02", "010203", "010300") gives fw_ver 010203, new_fw_ver 010300 and
// upd_en 1.
std::string Item(const std::string& name,
                 const std::string& fw,
                 const std::string& newFw,
                 const std::string& flag = "1") {
  return "{\"name\":\"" + name + "\",\"fw_ver\":\"" + fw +
         "\",\"new_fw_ver\":\"" + newFw + "\",\"upd_en\":" + flag + "}";
}

// Wraps rows in the page's { "html_dd" : [...] } object, with commas between them.
std::string JsonList(const std::vector<std::string>& items) {
  std::string text = "{ \"html_dd\" : [";
  for (size_t i = 0; i < items.size(); ++i)
    text += (i ? "," : "") + items[i];
  return text + "]}";
}

// The progress scripts that one package's install begins with: two steps at 0, then one
// DOWNLOADING step per percent below downloadPercents, so the default gives just the one at 0.
std::vector<std::string> Install(const std::string& folder,
                                 int downloadPercents = 1) {
  std::vector<std::string> scripts = {
      ProgressScript(0, "Creating folder.."),
      ProgressScript(0, "ZUVIZUVING TO SERVER..")};
  for (int i = 0; i < downloadPercents; ++i)
    scripts.push_back(ProgressScript(i, "DOWNLOADING " + folder + " .."));
  return scripts;
}

// Stops the update and waits (a minute at most) until it has ended.
void StopAndWait(DeviceDriverUpdater& updater) {
  // The lambda holds its own copy of the pointer, so the recorder lives until the stop has
  // answered, even if that comes late.
  auto stopped = std::make_shared<RecordingCallback>();
  updater.StopDDUpdt([stopped] { stopped->Success("stopped"); });
  EXPECT_EQ(stopped->WaitForAnswer(), "stopped");
}

class UpdaterTest : public testing::Test {
 protected:
  // Built once for the suite; each test reads these archives, and ServerFolder copies them into
  // folders of its own.
  static void SetUpTestSuite() {
    UpdateServer::Get().MakePackages({"FW_1_02:10300", "FW_2_00:20000",
                                      "FW_3_01:30100", "FW_4_00:40000:200000",
                                      "FW_6_00:60000:0:20000"});
  }

  // Every updater made here trusts the test CA and always sees a connection; data goes to the
  // fixture's folder unless `folder` names another.
  std::unique_ptr<DeviceDriverUpdater> MakeUpdater(
      const std::string& serverPath = "mavel/",
      const std::string& folder = std::string()) {
    DeviceDriverUpdater::Config config;
    config.dataFolder = folder.empty() ? data_.path() : folder;
    config.serverUrl = UpdateServer::Get().Url(serverPath);
    config.download.extraCaFile = UpdateServer::Get().CaFile();
    config.download.hasInternet = [] { return true; };
    return std::make_unique<DeviceDriverUpdater>(config);
  }

  std::string ListFile() { return ReadFile(data_.path() + kListFileName); }

  // gtest makes a new fixture for each test, so each test starts with a new, empty folder.
  TempFolder data_;
};

// Lowercase hex of the SHA-256, 64 digits, to compare with the list's SHA256 field and with the
// error texts.
std::string Sha256(const std::string& bytes) {
  unsigned char value[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  EXPECT_EQ(EVP_Digest(bytes.data(), bytes.size(), value, &length, EVP_sha256(),
                       nullptr),
            1);
  static constexpr char kHex[] = "0123456789abcdef";
  std::string hex;
  for (unsigned int i = 0; i < length; ++i)
    hex += std::string{kHex[value[i] >> 4], kHex[value[i] & 0xF]};
  return hex;
}

std::string DigestLine(const std::string& name,
                       const std::string& version,
                       const std::string& digest) {
  // Drops the newline so that the digest field follows DEVICE_DRIVER_UPDT on the same line:
  // ...;DEVICE_DRIVER_UPDT=1;SHA256=<64 digits>; and then the newline.
  std::string line = Line(name, version);
  line.pop_back();
  return line + "SHA256=" + digest + ";\n";
}

// A server folder of its own below the test server's root, with the
// sample archives of `folders` and the server list `list`.
std::string ServerFolder(const std::string& name,
                         const std::vector<std::string>& folders,
                         const std::string& list) {
  const std::string root = UpdateServer::Get().root();
  for (const std::string& folder : folders) {
    // Each archive is copied from the default server folder, so its bytes and digest match that
    // one; overwrite_existing lets a folder be filled again.
    std::filesystem::create_directories(root + name + "/" + folder);
    std::filesystem::copy_file(
        root + "mavel/" + folder + "/html_dd.zip",
        root + name + "/" + folder + "/html_dd.zip",
        std::filesystem::copy_options::overwrite_existing);
  }
  WriteFile(root + name + "/" + kServerListName, list);
  // Relative and with a trailing slash, as MakeUpdater and Url take it.
  return name + "/";
}

std::string Archive(const std::string& serverFolder,
                    const std::string& folder) {
  return ReadFile(UpdateServer::Get().root() + serverFolder + folder +
                  "/html_dd.zip");
}

// Every path below `folder` with the content of each file.
std::vector<std::string> Tree(const std::string& folder) {
  std::vector<std::string> tree;
  for (const auto& entry :
       std::filesystem::recursive_directory_iterator(folder)) {
    // Paths are made relative and then sorted, which removes the iterator's unspecified order.
    // Each file carries its content, so a changed file shows in the comparison too.
    std::string item = entry.path().string().substr(folder.size());
    if (entry.is_regular_file())
      item += "=" + ReadFile(entry.path().string());
    tree.push_back(item);
  }
  std::sort(tree.begin(), tree.end());
  return tree;
}

TEST_F(UpdaterTest, RunInstallsRowsMarkedForANewerVersion) {
  auto updater = MakeUpdater();
  auto frame = std::make_shared<RecordingFrame>();
  auto callback = std::make_shared<RecordingCallback>();
  // Five rows: the first is never installed, FW_1_02 has a newer version, FW_3_01 is not enabled,
  // FW_9_99 has no archive on the server, and the last FW_2_00 is already at its version.
  ASSERT_TRUE(
      updater->StartDDUpdt(ProgressTo(frame), AnswerTo(callback),
                           JsonList({Item("FW_2_00", "000000", "020000"),
                                     Item("FW_1_02", "010203", "010300"),
                                     Item("FW_3_01", "000000", "030100", "0"),
                                     Item("FW_9_99", "000000", "999900"),
                                     Item("FW_2_00", "020000", "020000")})));
  // The run answers ok although FW_9_99 failed; a failed package does not fail the run.
  EXPECT_EQ(callback->WaitForAnswer(), "ok");
  StopAndWait(*updater);
  EXPECT_EQ(callback->Answers().size(), 1u);

  // Only the installed row changes: FW_1_02 now records 010300, and the failed FW_9_99 keeps
  // 000000.
  EXPECT_EQ(ListFile(), Line("FW_2_00", "000000") + Line("FW_1_02", "010300") +
                            Line("FW_3_01", "000000", "0") +
                            Line("FW_9_99", "000000") +
                            Line("FW_2_00", "020000"));
  // Row 0 is never installed; a new minor goes to its own folder.
  EXPECT_FALSE(Exists(data_.path() + "FW_2_00"));
  // The folder comes from the new version: 010300 gives FW_1_03, and 999900 gives FW_99_99 below.
  // The archive itself is removed once it is unpacked.
  EXPECT_TRUE(Exists(data_.path() + "FW_1_03/static/index.html"));
  EXPECT_TRUE(Exists(data_.path() + "FW_1_03/nabto/unabto_queries.xml"));
  EXPECT_FALSE(Exists(data_.path() + "FW_1_03/html_dd.zip"));
  // The 404 page is stored, is no archive, and goes with its staging
  // folder.
  EXPECT_FALSE(Exists(data_.path() + "FW_99_99"));
  EXPECT_FALSE(Exists(data_.path() + "FW_99_99.staging"));

  // FW_1_03's opening steps and its unzip steps come first. FW_99_99's opening steps follow, with
  // no unzip step, since what it fetched is not an archive.
  std::vector<std::string> expected = Install("FW_1_03");
  for (const int percent : {0, 34, 67})
    expected.push_back(ProgressScript(percent, "UNZIPPING FW_1_03 .."));
  for (const std::string& script : Install("FW_99_99"))
    expected.push_back(script);
  EXPECT_EQ(frame->Scripts(), expected);
}

TEST_F(UpdaterTest, StopDuringADownloadFinishesThatPackageOnly) {
  auto updater = MakeUpdater("_slow/mavel/");
  auto frame = std::make_shared<RecordingFrame>();
  auto callback = std::make_shared<RecordingCallback>();
  ASSERT_TRUE(
      updater->StartDDUpdt(ProgressTo(frame), AnswerTo(callback),
                           JsonList({Item("FIRST", "000000", "000000"),
                                     Item("FW_4_00", "000000", "040000"),
                                     Item("FW_1_02", "010203", "010300")})));
  // Waits until FW_4_00 is being fetched from the slow server, so the stop lands in the middle of
  // the transfer.
  frame->WaitFor("DOWNLOADING FW_4_00");
  StopAndWait(*updater);
  EXPECT_EQ(callback->Answers(), std::vector<std::string>{"ok"});
  EXPECT_FALSE(updater->updating());
  // FW_4_00 finished and is recorded at 040000; FW_1_02 comes after it, was never started, and
  // keeps 010203.
  EXPECT_EQ(ListFile(), Line("FIRST", "000000") + Line("FW_4_00", "040000") +
                            Line("FW_1_02", "010203"));
  EXPECT_TRUE(Exists(data_.path() + "FW_4_00/static/app.js"));
  EXPECT_FALSE(Exists(data_.path() + "FW_1_03"));
}

TEST_F(UpdaterTest, EachStartIsAnsweredByItsOwnRun) {
  auto updater = MakeUpdater("_slow/mavel/");
  auto firstFrame = std::make_shared<RecordingFrame>();
  auto first = std::make_shared<RecordingCallback>();
  auto second = std::make_shared<RecordingCallback>();
  ASSERT_TRUE(updater->StartDDUpdt(
      ProgressTo(firstFrame), AnswerTo(first),
      JsonList({Item("FIRST", "0", "0"), Item("FW_4_00", "000000", "040000"),
                Item("FW_2_00", "000000", "020000")})));
  firstFrame->WaitFor("DOWNLOADING FW_4_00");
  // The second start comes during the first run's FW_4_00 transfer and has no progress sink.
  ASSERT_TRUE(
      updater->StartDDUpdt(nullptr, AnswerTo(second),
                           JsonList({Item("FIRST", "0", "0"),
                                     Item("FW_3_01", "000000", "030100")})));
  // The second start returns at once; the first run answers when its
  // package is in, then the second runs.
  EXPECT_EQ(first->WaitForAnswer(), "ok");
  EXPECT_EQ(second->WaitForAnswer(), "ok");
  StopAndWait(*updater);
  EXPECT_EQ(first->Answers().size(), 1u);
  EXPECT_EQ(second->Answers().size(), 1u);
  // The second run's table is written last, so the file holds only its rows; the first run stopped
  // after FW_4_00 and never reached FW_2_00.
  EXPECT_EQ(ListFile(), Line("FIRST", "000000") + Line("FW_3_01", "030100"));
  EXPECT_FALSE(Exists(data_.path() + "FW_2_00"));
}

// Answers of several requests in one list, in the order they came.
ResultCallback Logged(std::shared_ptr<RecordingCallback> log,
                      const std::string& who) {
  // Each answer is logged as `who` plus the result, with kRefused shown as "refused"; a refused
  // request logged under "refused" therefore reads "refused refused".
  return [log, who](UpdateResult result) {
    log->Success(who + " " +
                 (result == UpdateResult::kRefused
                      ? std::string("refused")
                      : std::string(ResultText(result))));
  };
}

TEST_F(UpdaterTest, StopReturnsAtOnceAndAnswersAfterTheRun) {
  auto updater = MakeUpdater("_slow/mavel/");
  auto frame = std::make_shared<RecordingFrame>();
  auto log = std::make_shared<RecordingCallback>();
  ASSERT_TRUE(updater->StartDDUpdt(
      ProgressTo(frame), Logged(log, "run"),
      JsonList({Item("FIRST", "0", "0"), Item("FW_4_00", "000000", "040000"),
                Item("FW_1_02", "010203", "010300")})));
  frame->WaitFor("DOWNLOADING FW_4_00");
  updater->StopDDUpdt([log] { log->Success("stop ok"); });
  // The slow package takes seconds more; the stop has not waited for it.
  EXPECT_TRUE(log->Answers().empty());
  // Checked right after StopDDUpdt returned: there is no answer yet and the run is still going.
  EXPECT_TRUE(updater->updating());
  // The run's answer comes before the stop's.
  EXPECT_EQ(log->WaitForAnswers(2),
            (std::vector<std::string>{"run ok", "stop ok"}));
  EXPECT_FALSE(updater->updating());
  EXPECT_EQ(ListFile(), Line("FIRST", "000000") + Line("FW_4_00", "040000") +
                            Line("FW_1_02", "010203"));
  // Idle: answered on the spot.
  updater->StopDDUpdt([log] { log->Success("idle stop ok"); });
  // With no run going, the answer is already there when StopDDUpdt returns, so back() is read
  // without waiting.
  EXPECT_EQ(log->Answers().back(), "idle stop ok");
}

TEST_F(UpdaterTest, StartsDuringARunAreTakenUpInTurn) {
  auto updater = MakeUpdater("_slow/mavel/");
  auto frame = std::make_shared<RecordingFrame>();
  auto log = std::make_shared<RecordingCallback>();
  ASSERT_TRUE(updater->StartDDUpdt(
      ProgressTo(frame), Logged(log, "first"),
      JsonList({Item("FIRST", "0", "0"), Item("FW_4_00", "000000", "040000"),
                Item("FW_2_00", "000000", "020000")})));
  frame->WaitFor("DOWNLOADING FW_4_00");
  // Each returns at once; the refused list still stops the run first, and
  // the second list is stopped by the third before it installs anything.
  EXPECT_TRUE(
      updater->StartDDUpdt(nullptr, Logged(log, "refused"),
                           JsonList({Item(std::string(21, 'N'), "0", "1")})));
  EXPECT_TRUE(updater->StartDDUpdt(
      nullptr, Logged(log, "second"),
      JsonList({Item("FIRST", "0", "0"), Item("FW_1_02", "0", "010300")})));
  EXPECT_TRUE(updater->StartDDUpdt(
      nullptr, Logged(log, "third"),
      JsonList({Item("FIRST", "0", "0"), Item("FW_3_01", "0", "030100")})));
  EXPECT_TRUE(log->Answers().empty());
  // Answers arrive in the order of the requests, and the refused list is answered as refused, not
  // as a failure.
  EXPECT_EQ(log->WaitForAnswers(4),
            (std::vector<std::string>{"first ok", "refused refused",
                                      "second ok", "third ok"}));
  StopAndWait(*updater);
  // The third run wrote the file last. FW_4_00's files stay on disk although its line is gone, and
  // the second run left nothing.
  EXPECT_EQ(ListFile(), Line("FIRST", "000000") + Line("FW_3_01", "030100"));
  EXPECT_TRUE(Exists(data_.path() + "FW_4_00/static/app.js"));
  EXPECT_FALSE(Exists(data_.path() + "FW_2_00"));
  EXPECT_FALSE(Exists(data_.path() + "FW_1_03"));
}

// Start, Start, Stop: the stop reaches the queued start too, which installs
// nothing; the answers come in the order of the requests.
TEST_F(UpdaterTest, AStopAlsoStopsTheStartsQueuedBeforeIt) {
  auto updater = MakeUpdater("_slow/mavel/");
  auto frame = std::make_shared<RecordingFrame>();
  auto log = std::make_shared<RecordingCallback>();
  ASSERT_TRUE(updater->StartDDUpdt(
      ProgressTo(frame), Logged(log, "run"),
      JsonList({Item("FIRST", "0", "0"), Item("FW_4_00", "000000", "040000"),
                Item("FW_2_00", "000000", "020000")})));
  frame->WaitFor("DOWNLOADING FW_4_00");
  ASSERT_TRUE(updater->StartDDUpdt(
      nullptr, Logged(log, "queued"),
      JsonList({Item("FIRST", "0", "0"), Item("FW_1_02", "000000", "010300"),
                Item("FW_3_01", "000000", "030100")})));
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  updater->StopDDUpdt([log] { log->Success("stop ok"); });
  // The queued run answers ok although the stop reached it before it installed anything, and the
  // stop answers last.
  EXPECT_EQ(log->WaitForAnswers(3),
            (std::vector<std::string>{"run ok", "queued ok", "stop ok"}));
  EXPECT_FALSE(updater->updating());
  EXPECT_TRUE(Exists(data_.path() + "FW_4_00/static/app.js"));
  for (const char* folder : {"FW_2_00", "FW_1_03", "FW_3_01"})
    EXPECT_FALSE(Exists(data_.path() + folder)) << folder;
  // The queued run still wrote its table, with each row's installed version as the page gave it.
  EXPECT_EQ(ListFile(), Line("FIRST", "000000") + Line("FW_1_02", "000000") +
                            Line("FW_3_01", "000000"));
}

// A request that came before a run installed a package does not write the
// page's older view of it back.
TEST_F(UpdaterTest, ALaterRunKeepsWhatTheRunBeforeItInstalled) {
  auto updater = MakeUpdater("_slow/mavel/");
  auto frame = std::make_shared<RecordingFrame>();
  auto log = std::make_shared<RecordingCallback>();
  // The second request's view, taken before the first run installed FW_4_00: that package is
  // neither installed nor enabled.
  const std::string stale = JsonList({Item("FIRST", "0", "0"),
                                      Item("FW_4_00", "000000", "040000", "0"),
                                      Item("FW_2_00", "000000", "020000")});
  ASSERT_TRUE(
      updater->StartDDUpdt(ProgressTo(frame), Logged(log, "first"),
                           JsonList({Item("FIRST", "0", "0"),
                                     Item("FW_4_00", "000000", "040000")})));
  frame->WaitFor("DOWNLOADING FW_4_00");
  ASSERT_TRUE(updater->StartDDUpdt(nullptr, Logged(log, "second"), stale));
  // A save of the table meanwhile does not change what either run works on.
  ASSERT_TRUE(updater->list().SaveDDList(JsonList({Item("OTHER", "0", "0")})));
  EXPECT_EQ(log->WaitForAnswers(2),
            (std::vector<std::string>{"first ok", "second ok"}));
  StopAndWait(*updater);
  // FW_4_00 keeps the first run's 040000 and flag 1, because that record is newer than the second
  // request's stamp, and FW_2_00 was installed by the second run. The OTHER table saved in between
  // is absent from the final text.
  EXPECT_EQ(ListFile(), Line("FIRST", "000000") + Line("FW_4_00", "040000") +
                            Line("FW_2_00", "020000"));
  EXPECT_TRUE(Exists(data_.path() + "FW_4_00/static/app.js"));
  EXPECT_TRUE(Exists(data_.path() + "FW_2_00/static/index.html"));
}

// A transfer that would take hours ends kStopGrace after the stop; its
// package keeps its installed files and version.
TEST_F(UpdaterTest, AStopCutsATransferThatOutlastsItsGrace) {
  auto first = MakeUpdater();
  // A normal install of FW_2_00 first, then a file the archive does not carry, then a snapshot to
  // compare with after the cut.
  ASSERT_EQ(first->DownloadHTML_DD("FW_2_00", nullptr), "ok");
  first.reset();
  WriteFile(data_.path() + "FW_2_00/static/settings.json", "kept");
  const std::vector<std::string> before = Tree(data_.path() + "FW_2_00");
  auto updater = MakeUpdater("_trickle/mavel/");
  auto frame = std::make_shared<RecordingFrame>();
  auto log = std::make_shared<RecordingCallback>();
  CaptureStderr();
  ASSERT_TRUE(updater->StartDDUpdt(
      ProgressTo(frame), Logged(log, "run"),
      JsonList({Item("FIRST", "0", "0"), Item("FW_2_00", "020000", "020001"),
                Item("FW_3_01", "000000", "030100")})));
  frame->WaitFor("DOWNLOADING FW_2_00");
  const auto stopped = std::chrono::steady_clock::now();
  updater->StopDDUpdt([log] { log->Success("stop ok"); });
  EXPECT_EQ(log->WaitForAnswers(2),
            (std::vector<std::string>{"run ok", "stop ok"}));
  // Records the time from stop to answer in the test's XML report as a figure; no limit is
  // asserted on it.
  RecordProperty(
      "stop_to_answer_ms",
      static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(
                           std::chrono::steady_clock::now() - stopped)
                           .count()));
  // Stopped, not failed: no message.
  EXPECT_EQ(GetCapturedStderr(), "");
  // The cut update left the installed files, the extra one included, exactly as they were, and its
  // staging folder is gone.
  EXPECT_EQ(Tree(data_.path() + "FW_2_00"), before);
  EXPECT_FALSE(Exists(data_.path() + "FW_2_00.staging"));
  EXPECT_FALSE(Exists(data_.path() + "FW_3_01"));
  EXPECT_EQ(ListFile(), Line("FIRST", "000000") + Line("FW_2_00", "020000") +
                            Line("FW_3_01", "000000"));
}

// A removal cancels the install of its package, during the transfer or the
// unpacking, and what it removed stays removed.
TEST_F(UpdaterTest, ARemovalDuringAnInstallCancelsItAndStays) {
  const struct {
    const char* what;
    const char* server;
    const char* installed;  // fw_ver of the row; its folder exists when set
    const char* waitFor;
  } kCases[] = {
      {"new package, transfer", "_trickle/mavel/", "000000",
       "DOWNLOADING FW_6_00"},
      {"update, unpacking", "mavel/", "060000",
       "ProgressUpdate(5, \"UNZIPPING"},
  };
  for (const auto& c : kCases) {
    TempFolder data;
    // In the update case a first updater installs 060000, so the folder exists before the run.
    if (std::string(c.installed) != "000000") {
      auto first = MakeUpdater("mavel/", data.path());
      ASSERT_EQ(first->DownloadHTML_DD("FW_6_00", nullptr), "ok");
    }
    auto updater = MakeUpdater(c.server, data.path());
    auto frame = std::make_shared<RecordingFrame>();
    auto callback = std::make_shared<RecordingCallback>();
    ASSERT_TRUE(updater->StartDDUpdt(
        ProgressTo(frame), AnswerTo(callback),
        JsonList({Item("FIRST", "0", "0"),
                  Item("FW_6_00", c.installed, "060001")})));
    // Waits for the transfer, or for the unpacking at 5 percent.
    frame->WaitFor(c.waitFor);
    // The removal returns with the folder already gone while the run is still busy.
    EXPECT_TRUE(updater->RemoveDDFld("FW_6_00")) << c.what;
    EXPECT_FALSE(Exists(data.path() + "FW_6_00")) << c.what;
    EXPECT_EQ(callback->WaitForAnswer(), "ok") << c.what;
    StopAndWait(*updater);
    EXPECT_FALSE(Exists(data.path() + "FW_6_00")) << c.what;
    EXPECT_FALSE(Exists(data.path() + "FW_6_00.staging")) << c.what;
    // The removal's 000000 stands; the cancelled install records no version.
    EXPECT_EQ(ReadFile(data.path() + kListFileName),
              Line("FIRST", "000000") + Line("FW_6_00", "000000"))
        << c.what;
  }
}

TEST_F(UpdaterTest, ManyEntriesUnpackWithOneStepPerPercent) {
  auto updater = MakeUpdater();
  auto frame = std::make_shared<RecordingFrame>();
  const auto start = std::chrono::steady_clock::now();
  // FW_6_00's archive carries many files, at least up to many/19999.txt.
  EXPECT_EQ(updater->DownloadHTML_DD("FW_6_00", ProgressTo(frame)), "ok");
  // A guard against the old minutes, not a speed target.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(30));
  // Only the unpacking steps are kept. Exactly 101 are expected, one for each percent from 0 to
  // 100, with none repeated.
  std::vector<std::string> unzipping;
  for (const std::string& script : frame->Scripts()) {
    if (script.find("UNZIPPING") != std::string::npos)
      unzipping.push_back(script);
  }
  std::vector<std::string> expected;
  for (int percent = 0; percent <= 100; ++percent)
    expected.push_back(ProgressScript(percent, "UNZIPPING FW_6_00 .."));
  EXPECT_EQ(unzipping, expected);
  EXPECT_TRUE(Exists(data_.path() + "FW_6_00/static/many/19999.txt"));
  EXPECT_FALSE(Exists(data_.path() + "FW_6_00/html_dd.zip"));
}

TEST_F(UpdaterTest, BombArchiveIsRefusedWithNothingWritten) {
  // Written below the server root so that the test server can serve it. The script writes 2**31
  // into the uncompressed-size field at offset 24 of the last central-directory header, which
  // rindex finds by its PK\x01\x02 signature.
  const std::string bomb = UpdateServer::Get().root() + "bomb.zip";
  // One small entry whose directory claims 2 GiB.
  RunPython(
      "import struct, sys, zipfile\n"
      "with zipfile.ZipFile(sys.argv[1], 'w') as z:\n"
      "    z.writestr('static/index.html', 'x' * 100)\n"
      "d = bytearray(open(sys.argv[1], 'rb').read())\n"
      "struct.pack_into('<I', d, d.rindex(b'PK\\x01\\x02') + 24, 2**31)\n"
      "open(sys.argv[1], 'wb').write(d)\n",
      {bomb});
  auto updater = MakeUpdater();
  mkdir((data_.path() + "target").c_str(), 0755);
  EXPECT_EQ(updater->DownUnzip(UpdateServer::Get().Url("bomb.zip"),
                               data_.path() + "target", nullptr),
            "Failed");
  // Refused before anything is written: the target folder is still empty.
  EXPECT_TRUE(std::filesystem::is_empty(data_.path() + "target"));
}

TEST_F(UpdaterTest, CancelEndsTransfersAndTheRunWithoutMessages) {
  auto updater = MakeUpdater("_trickle/mavel/");
  auto frame = std::make_shared<RecordingFrame>();
  auto callback = std::make_shared<RecordingCallback>();
  CaptureStderr();
  ASSERT_TRUE(updater->StartDDUpdt(
      ProgressTo(frame), AnswerTo(callback),
      JsonList({Item("FIRST", "0", "0"), Item("FW_2_00", "000000", "020000"),
                Item("FW_3_01", "000000", "030100")})));
  frame->WaitFor("DOWNLOADING FW_2_00");
  // Cancels the trickled transfer of FW_2_00 on this updater.
  updater->CancelTransfers();
  // A byte every half second would take minutes; libcurl asks within one.
  EXPECT_EQ(callback->WaitForAnswer(), "ok");
  // Neither package is recorded as installed.
  EXPECT_EQ(ListFile(), Line("FIRST", "000000") + Line("FW_2_00", "000000") +
                            Line("FW_3_01", "000000"));
  // Later downloads fail at once.
  EXPECT_EQ(updater->DownloadHTML_DD("FW_3_01", nullptr), "Failed");
  // The cancel persists on this updater: a later download fails at once, and still nothing is
  // printed.
  EXPECT_EQ(GetCapturedStderr(), "");
  EXPECT_FALSE(Exists(data_.path() + "FW_3_01"));
}

TEST_F(UpdaterTest, CancelStopsAnInstallAfterItsCurrentEntry) {
  auto updater = MakeUpdater();
  auto frame = std::make_shared<RecordingFrame>();
  std::string answer;
  std::thread install(
      [&] { answer = updater->DownloadHTML_DD("FW_6_00", ProgressTo(frame)); });
  // Waits until unpacking reaches 5 percent.
  frame->WaitFor("ProgressUpdate(5, \"UNZIPPING");
  updater->CancelTransfers();
  install.join();
  // A cancelled install answers Failed; the archive is gone and the last entry was never written.
  EXPECT_EQ(answer, "Failed");
  EXPECT_FALSE(Exists(data_.path() + "FW_6_00/html_dd.zip"));
  EXPECT_FALSE(Exists(data_.path() + "FW_6_00/static/many/19999.txt"));
  // The shared busy counter is back to 0 once the call has returned.
  EXPECT_EQ(platform::BusyCount().load(), 0);
}

TEST_F(UpdaterTest, ArchivesAreCheckedAgainstTheListDigest) {
  // The digest of the default folder's FW_2_00 archive, which holds the same bytes that
  // ServerFolder copies.
  const std::string good = Sha256(
      ReadFile(UpdateServer::Get().root() + "mavel/FW_2_00/html_dd.zip"));
  const std::string server = ServerFolder(
      "digest_check", {"FW_2_00", "FW_3_01"},
      Line("FIRST", "000000") + DigestLine("FW_2_00", "020000", good));
  auto updater = MakeUpdater(server);
  // A good archive with its digest installs, through DownloadHTML_DD and a
  // run alike.
  EXPECT_EQ(updater->DownloadHTML_DD("FW_2_00", nullptr), "ok");
  const std::string page = ReadFile(data_.path() + "FW_2_00/static/index.html");
  EXPECT_NE(page.find("020000"), std::string::npos);

  // One byte changed, the list unchanged: refused before unpacking.
  std::string tampered = Archive(server, "FW_2_00");
  // Flips the low bit of the middle byte, which changes the digest.
  tampered[tampered.size() / 2] ^= 0x01;
  const std::string bad = Sha256(tampered);
  WriteFile(UpdateServer::Get().root() + server + "FW_2_00/html_dd.zip",
            tampered);
  // Removing the page first lets its absence show that nothing was unpacked.
  std::filesystem::remove(data_.path() + "FW_2_00/static/index.html");
  CaptureStderr();
  EXPECT_EQ(updater->DownloadHTML_DD("FW_2_00", nullptr), "Failed");
  // The message names both digests, then reports the download failure.
  EXPECT_EQ(GetCapturedStderr(), "FW_2_00: SHA-256 " + bad +
                                     ", the list says " + good +
                                     "; not installed\n"
                                     "Error: Download GUI failed\n");
  EXPECT_FALSE(Exists(data_.path() + "FW_2_00/static/index.html"));
  EXPECT_FALSE(Exists(data_.path() + "FW_2_00/html_dd.zip"));

  // The same in a run; the other row, without a digest, installs.
  auto callback = std::make_shared<RecordingCallback>();
  CaptureStderr();
  ASSERT_TRUE(updater->StartDDUpdt(
      nullptr, AnswerTo(callback),
      JsonList({Item("FIRST", "0", "0"), Item("FW_2_00", "000000", "020000"),
                Item("FW_3_01", "000000", "030100")})));
  EXPECT_EQ(callback->WaitForAnswer(), "ok");
  StopAndWait(*updater);
  EXPECT_EQ(GetCapturedStderr(), "FW_2_00: SHA-256 " + bad +
                                     ", the list says " + good +
                                     "; not installed\n"
                                     "Error: Download GUI failed\n");
  EXPECT_FALSE(Exists(data_.path() + "FW_2_00/static/index.html"));
  // FW_3_01 has no line in this server list, so there is no digest to check, and it installs.
  EXPECT_TRUE(Exists(data_.path() + "FW_3_01/static/index.html"));
  EXPECT_EQ(ListFile(), Line("FIRST", "000000") + Line("FW_2_00", "000000") +
                            Line("FW_3_01", "030100"));
}

TEST_F(UpdaterTest, AMalformedDigestFailsOnlyItsPackage) {
  // A digest of FW_3_01's archive, for FW_3_01's line.
  const std::string good = Sha256(
      ReadFile(UpdateServer::Get().root() + "mavel/FW_3_01/html_dd.zip"));
  const std::string server = ServerFolder(
      "digest_malformed", {"FW_2_00", "FW_3_01"},
      Line("FIRST", "000000") + DigestLine("FW_2_00", "020000", "12ab") +
          DigestLine("FW_3_01", "030100", good));
  auto updater = MakeUpdater(server);
  auto callback = std::make_shared<RecordingCallback>();
  CaptureStderr();
  ASSERT_TRUE(updater->StartDDUpdt(
      nullptr, AnswerTo(callback),
      JsonList({Item("FIRST", "0", "0"), Item("FW_2_00", "000000", "020000"),
                Item("FW_3_01", "000000", "030100")})));
  EXPECT_EQ(callback->WaitForAnswer(), "ok");
  StopAndWait(*updater);
  // "12ab" is not a full digest, so FW_2_00 fails with its own message while FW_3_01 installs.
  EXPECT_EQ(GetCapturedStderr(),
            "FW_2_00: the list's SHA256 field is malformed\n"
            "Error: Download GUI failed\n");
  EXPECT_FALSE(Exists(data_.path() + "FW_2_00"));
  EXPECT_TRUE(Exists(data_.path() + "FW_3_01/static/index.html"));
  EXPECT_EQ(ListFile(), Line("FIRST", "000000") + Line("FW_2_00", "000000") +
                            Line("FW_3_01", "030100"));
  // Nothing of the package was fetched.
  EXPECT_EQ(UpdateServer::Get().Requests().find("digest_malformed/FW_2_00"),
            std::string::npos);
}

TEST_F(UpdaterTest, AFailedUpdateLeavesTheInstalledPackageAsItWas) {
  const std::string archive =
      ReadFile(UpdateServer::Get().root() + "mavel/FW_3_01/html_dd.zip");
  std::string damaged = archive;
  // Inside the first entry's deflated data: its CRC-32 no longer matches.
  damaged[60] ^= 0x55;
  const struct {
    const char* what;
    std::string path;  // below the server root
    std::string archive;
  } kCases[] = {
      {"cut short", "_drop/staging_cut/", archive},
      {"not an archive", "staging_half/",
       archive.substr(0, archive.size() / 2)},
      {"a damaged entry", "staging_damaged/", damaged},
  };
  for (const auto& c : kCases) {
    TempFolder data;
    // The part of the path from its first 's': "_drop/staging_cut/" gives "staging_cut/", and
    // "staging_half/" stays as it is.
    const std::string folder = c.path.substr(c.path.find('s'));
    // The old package: 020000's files in FW_2_00, and one of its own.
    auto first = MakeUpdater("mavel/", data.path());
    ASSERT_EQ(first->DownloadHTML_DD("FW_2_00", nullptr), "ok");
    first.reset();
    WriteFile(data.path() + "FW_2_00/static/extra.txt", "kept");
    const std::vector<std::string> before = Tree(data.path() + "FW_2_00");

    // The folder gets a list but no copied archives; the case's bytes are written as FW_2_00's
    // archive just after.
    ServerFolder(folder, {}, Line("FIRST", "0") + Line("FW_2_00", "020001"));
    std::filesystem::create_directories(UpdateServer::Get().root() + folder +
                                        "FW_2_00");
    WriteFile(UpdateServer::Get().root() + folder + "FW_2_00/html_dd.zip",
              c.archive);
    auto updater = MakeUpdater(c.path, data.path());
    auto frame = std::make_shared<RecordingFrame>();
    auto callback = std::make_shared<RecordingCallback>();
    CaptureStderr();
    ASSERT_TRUE(
        updater->StartDDUpdt(ProgressTo(frame), AnswerTo(callback),
                             JsonList({Item("FIRST", "0", "0"),
                                       Item("FW_2_00", "020000", "020001")})));
    EXPECT_EQ(callback->WaitForAnswer(), "ok") << c.what;
    StopAndWait(*updater);
    GetCapturedStderr();
    // Each failure, whether cut short, not an archive or a damaged entry, leaves the old package
    // as it was, with no staging or .old folder and the version still 020000.
    EXPECT_EQ(Tree(data.path() + "FW_2_00"), before) << c.what;
    EXPECT_FALSE(Exists(data.path() + "FW_2_00.staging")) << c.what;
    EXPECT_FALSE(Exists(data.path() + "FW_2_00.old")) << c.what;
    EXPECT_EQ(ReadFile(data.path() + kListFileName),
              Line("FIRST", "000000") + Line("FW_2_00", "020000"))
        << c.what;
    // The page saw the same steps as before staging.
    EXPECT_EQ(frame->Scripts().front(), ProgressScript(0, "Creating folder.."))
        << c.what;
  }
}

TEST_F(UpdaterTest, AnUpdateKeepsFilesTheArchiveDoesNotCarry) {
  auto updater = MakeUpdater();
  // Installed twice, so the second install runs over an existing folder that holds an edited file
  // and an extra one.
  ASSERT_EQ(updater->DownloadHTML_DD("FW_2_00", nullptr), "ok");
  WriteFile(data_.path() + "FW_2_00/static/settings.json", "saved");
  WriteFile(data_.path() + "FW_2_00/static/index.html", "edited");
  ASSERT_EQ(updater->DownloadHTML_DD("FW_2_00", nullptr), "ok");
  // What the archive carries is new; what it does not stays.
  EXPECT_NE(ReadFile(data_.path() + "FW_2_00/static/index.html"), "edited");
  EXPECT_EQ(ReadFile(data_.path() + "FW_2_00/static/settings.json"), "saved");
  EXPECT_FALSE(Exists(data_.path() + "FW_2_00.staging"));
  EXPECT_FALSE(Exists(data_.path() + "FW_2_00/html_dd.zip"));
}

// Saves a page makes into its package folder while the folder is being
// rebuilt: during the download, and between the copy and the swap.
TEST_F(UpdaterTest, SavesDuringAnUpdateSurviveTheSwap) {
  const struct {
    const char* package;
    const char* server;
    const char* phase;
  } kCases[] = {
      {"FW_4_00", "_slow/mavel/", "DOWNLOADING"},
      {"FW_6_00", "mavel/", "ProgressUpdate(5, \"UNZIPPING"},
  };
  // The shared staged-folders object that the saves go through.
  auto& staged = platform::StagedFolders::Shared();
  for (const auto& c : kCases) {
    const std::string folder = c.package;
    auto first = MakeUpdater();
    ASSERT_EQ(first->DownloadHTML_DD(folder, nullptr), "ok");
    first.reset();
    auto updater = MakeUpdater(c.server);
    auto frame = std::make_shared<RecordingFrame>();
    std::string answer;
    std::thread install(
        [&] { answer = updater->DownloadHTML_DD(folder, ProgressTo(frame)); });
    frame->WaitFor(c.phase);
    // Saves made in the middle of the update through StagedFolders, one below static/ and one at
    // the top of the package.
    EXPECT_TRUE(staged.SaveFile(data_.path(), folder + "/static/settings.json",
                                c.phase));
    EXPECT_TRUE(staged.SaveFile(data_.path(), folder + "/page.json", c.phase));
    install.join();
    EXPECT_EQ(answer, "ok") << c.phase;
    // After the swap both saves hold the phase text, and the archive's own files are in place too.
    EXPECT_EQ(ReadFile(data_.path() + folder + "/static/settings.json"),
              c.phase);
    EXPECT_EQ(ReadFile(data_.path() + folder + "/page.json"), c.phase);
    EXPECT_TRUE(Exists(data_.path() + folder + "/static/index.html"));
  }
}

TEST_F(UpdaterTest, ClosingDuringUnpackingKeepsTheOldPackageAndVersion) {
  auto first = MakeUpdater();
  ASSERT_EQ(first->DownloadHTML_DD("FW_6_00", nullptr), "ok");
  first.reset();
  WriteFile(data_.path() + "FW_6_00/marker.txt", "old package");
  auto updater = MakeUpdater();
  auto frame = std::make_shared<RecordingFrame>();
  auto callback = std::make_shared<RecordingCallback>();
  ASSERT_TRUE(
      updater->StartDDUpdt(ProgressTo(frame), AnswerTo(callback),
                           JsonList({Item("FIRST", "0", "0"),
                                     Item("FW_6_00", "060000", "060001")})));
  frame->WaitFor("ProgressUpdate(5, \"UNZIPPING");
  // Cancelling during unpacking and then destroying the updater must leave the old package and its
  // marker file in place.
  updater->CancelTransfers();
  EXPECT_EQ(callback->WaitForAnswer(), "ok");
  updater.reset();
  EXPECT_EQ(ReadFile(data_.path() + "FW_6_00/marker.txt"), "old package");
  EXPECT_TRUE(Exists(data_.path() + "FW_6_00/static/many/19999.txt"));
  EXPECT_FALSE(Exists(data_.path() + "FW_6_00.staging"));
  EXPECT_EQ(ListFile(), Line("FIRST", "000000") + Line("FW_6_00", "060000"));
}

TEST_F(UpdaterTest, TheNextRunRemovesWhatAnInterruptedInstallLeft) {
  const std::string d = data_.path();
  // Leftovers: a staging folder, a package with an .old folder beside it, an .old folder with no
  // package, and a staging folder whose name belongs to no package.
  for (const char* folder :
       {"FW_2_00.staging/static", "FW_3_01/static", "FW_3_01.old/static",
        "FW_4_00.old/static", "other.staging"}) {
    std::filesystem::create_directories(d + folder);
  }
  WriteFile(d + "FW_3_01/static/index.html", "new");
  WriteFile(d + "FW_3_01.old/static/index.html", "old");
  WriteFile(d + "FW_4_00.old/static/index.html", "moved aside");
  auto updater = MakeUpdater();
  auto callback = std::make_shared<RecordingCallback>();
  // A run with only the FIRST row installs nothing; the checks below show what has been cleared by
  // the time it ends.
  ASSERT_TRUE(updater->StartDDUpdt(nullptr, AnswerTo(callback),
                                   JsonList({Item("FIRST", "0", "0")})));
  EXPECT_EQ(callback->WaitForAnswer(), "ok");
  StopAndWait(*updater);
  EXPECT_FALSE(Exists(d + "FW_2_00.staging"));
  EXPECT_FALSE(Exists(d + "FW_3_01.old"));
  // The package that had both folders keeps its new one, and the .old beside it is dropped.
  EXPECT_EQ(ReadFile(d + "FW_3_01/static/index.html"), "new");
  // The swap had moved the old folder aside and not yet put the new one in.
  EXPECT_FALSE(Exists(d + "FW_4_00.old"));
  EXPECT_EQ(ReadFile(d + "FW_4_00/static/index.html"), "moved aside");
  // Not a package's: left alone.
  EXPECT_TRUE(Exists(d + "other.staging"));
}

TEST_F(UpdaterTest, WithAPublicKeyOnlyASignedListIsUsed) {
  const std::string root = UpdateServer::Get().root();
  // A digest no archive has: it refuses FW_2_00 whenever the list is used.
  const std::string list =
      Line("FIRST", "000000") +
      DigestLine("FW_2_00", "020000", std::string(64, 'e'));
  // Each case gives `sign`, whether the list is expected to be used, and the note printed when it
  // is not.
  const struct {
    const char* what;
    // Writes the signature (or none) of the list in `folder`.
    void (*sign)(const std::string& folder);
    bool used;
    std::string note;  // on standard error, after the list's URL
  } kCases[] = {
      {"good signature",
       [](const std::string& folder) {
         UpdateServer::Get().SignList(folder + kServerListName);
       },
       true, ""},
      {"signature of other bytes",
       [](const std::string& folder) {
         // Signs the list with a newline added, then puts the original text back, so the .sig
         // belongs to other bytes.
         const std::string path = folder + kServerListName;
         const std::string text = ReadFile(path);
         WriteFile(path, text + "\n");
         UpdateServer::Get().SignList(path);
         WriteFile(path, text);
       },
       false, "the signature does not verify"},
      {"signature not base64",
       [](const std::string& folder) {
         // 88 base64 characters would decode to 64 bytes, but '!' is not a base64 character.
         WriteFile(folder + kServerListName + ".sig", std::string(88, '!'));
       },
       false, "the signature is not 64 bytes in base64"},
      {"no signature", [](const std::string&) {}, false, "no signature"},
  };
  int n = 0;
  for (const auto& c : kCases) {
    TempFolder data;
    WriteFile(data.path() + kListFileName, Line("LOCAL", "000001"));
    // A server folder per case, so no signature carries over from one case to the next.
    const std::string name = "signed_" + std::to_string(n++);
    const std::string server = ServerFolder(name, {"FW_2_00"}, list);
    c.sign(root + server);
    DeviceDriverUpdater::Config config;
    config.dataFolder = data.path();
    config.serverUrl = UpdateServer::Get().Url(server);
    config.download.extraCaFile = UpdateServer::Get().CaFile();
    config.download.hasInternet = [] { return true; };
    // Only these configs set a public key, which makes a verifying signature a condition for using
    // the list.
    config.updatePublicKeyFile = UpdateServer::Get().PublicKeyFile();
    DeviceDriverUpdater updater(config);
    const std::string url = UpdateServer::Get().Url(server) + kServerListName;

    CaptureStderr();
    const std::string shown = updater.GetDDList();
    EXPECT_EQ(GetCapturedStderr(),
              c.used ? "" : url + ": " + c.note + ", the local list is shown\n")
        << c.what;
    // A used list shows the server's FW_2_00 and not LOCAL; a refused one shows the local file
    // instead.
    EXPECT_EQ(shown.find("FW_2_00") != std::string::npos, c.used) << c.what;
    EXPECT_EQ(shown.find("LOCAL") != std::string::npos, !c.used) << c.what;

    // A run takes its digests only from a list that verified.
    CaptureStderr();
    // The install fails only when the list was used, because only then does its impossible digest
    // apply.
    EXPECT_EQ(updater.DownloadHTML_DD("FW_2_00", nullptr),
              c.used ? "Failed" : "ok")
        << c.what;
    const std::string errors = GetCapturedStderr();
    EXPECT_EQ(errors.find("not installed") != std::string::npos, c.used)
        << c.what << errors;
    EXPECT_EQ(Exists(data.path() + "FW_2_00/static/index.html"), !c.used)
        << c.what;
  }
}

TEST_F(UpdaterTest, RefusedListStartsNoRun) {
  auto updater = MakeUpdater();
  auto callback = std::make_shared<RecordingCallback>();
  // A table with a 21-character name is refused up front: the call returns false, no answer ever
  // comes, and no list file is written.
  EXPECT_FALSE(updater->StartDDUpdt(
      nullptr, AnswerTo(callback),
      JsonList({Item(std::string(21, 'N'), "0", "010000")})));
  StopAndWait(*updater);
  EXPECT_TRUE(callback->Answers().empty());
  EXPECT_FALSE(Exists(data_.path() + kListFileName));
}

TEST_F(UpdaterTest, UnwritableListFileFailsTheRun) {
  // The data folder does not exist, so writing the list fails the run.
  auto updater = MakeUpdater("mavel/", data_.path() + "missing/");
  auto callback = std::make_shared<RecordingCallback>();
  CaptureStderr();
  ASSERT_TRUE(updater->StartDDUpdt(nullptr, AnswerTo(callback),
                                   JsonList({Item("A", "0", "1")})));
  EXPECT_EQ(callback->WaitForAnswer(), "Failed");
  StopAndWait(*updater);
  EXPECT_EQ(GetCapturedStderr(), "Error: Unable to write local file\n");
}

TEST_F(UpdaterTest, DownloadHtmlDdInstallsOneFolder) {
  auto updater = MakeUpdater();
  WriteFile(data_.path() + kListFileName, Line("X", "000001"));
  // Two requests for the same folder take turns.
  std::string answers[2];
  // Both calls run at once for the same folder, and both must end ok.
  std::thread other(
      [&] { answers[1] = updater->DownloadHTML_DD("FW_2_00", nullptr); });
  answers[0] = updater->DownloadHTML_DD(
      "FW_2_00", ProgressTo(std::make_shared<RecordingFrame>()));
  other.join();
  EXPECT_EQ(answers[0], "ok");
  EXPECT_EQ(answers[1], "ok");
  EXPECT_EQ(
      ReadFile(data_.path() + "FW_2_00/static/index.html").find("020000") !=
          std::string::npos,
      true);
  EXPECT_FALSE(Exists(data_.path() + "FW_2_00/html_dd.zip"));
  // DownloadHTML_DD leaves the list file alone.
  EXPECT_EQ(ListFile(), Line("X", "000001"));
  EXPECT_EQ(platform::BusyCount().load(), 0);

  // Malformed package names and names with path steps are each refused, and the busy counter stays
  // at 0.
  for (const char* text : {"FW_x_1", "FW_1", "FW_1234_1", "FW_1_123",
                           "../FW_1_02", "FW_1_02/.."}) {
    EXPECT_EQ(updater->DownloadHTML_DD(text, nullptr), "Failed") << text;
  }
  EXPECT_EQ(platform::BusyCount().load(), 0);
}

TEST_F(UpdaterTest, DownUnzipStaysBelowTheDataFolder) {
  auto updater = MakeUpdater();
  // The doubled slash in the URL is accepted.
  const std::string url = UpdateServer::Get().Url("mavel/FW_2_00//html_dd.zip");
  mkdir((data_.path() + "target").c_str(), 0755);
  EXPECT_EQ(updater->DownUnzip(url, data_.path() + "target", nullptr), "ok");
  EXPECT_TRUE(Exists(data_.path() + "target/static/index.html"));

  TempFolder outside;
  // Targets outside the data folder, whether given directly or climbing out through "..", are
  // refused, and no archive lands there.
  for (const std::string& folder :
       {outside.path(), data_.path() + "../x", data_.path() + "target/../.."}) {
    EXPECT_EQ(updater->DownUnzip(url, folder, nullptr), "Failed") << folder;
  }
  EXPECT_FALSE(Exists(outside.path() + "html_dd.zip"));

  // Nothing makes a missing target folder.
  CaptureStderr();
  EXPECT_EQ(updater->DownUnzip(url, data_.path() + "missing", nullptr),
            "Failed");
  EXPECT_EQ(GetCapturedStderr(), "Error: Download GUI failed\n");
  EXPECT_EQ(platform::BusyCount().load(), 0);
}

// The report's field `field` (a JSON value written without spaces), as text
// up to the next comma or brace: enough to compare a flag or a code.
std::string ReportField(const std::string& json, const std::string& field) {
  const std::string key = "\"" + field + "\":";
  const size_t at = json.find(key);
  if (at == std::string::npos)
    return "(missing)";
  const size_t start = at + key.size();
  // Takes the text up to the first comma or brace. For an object value it stops inside the object,
  // so a reason reads as {"code":"tls", and a missing field reads (missing).
  return json.substr(start, json.find_first_of(",}", start) - start);
}

TEST_F(UpdaterTest, TheReportSaysWhyTheServersListWasNotUsed) {
  const std::string root = UpdateServer::Get().root();
  ServerFolder("report_unsigned", {"FW_2_00"}, Line("FIRST", "000000"));
  const struct {
    const char* what;
    std::string url;
    bool online;
    bool publicKey;
    const char* reached;
    const char* code;  // the reason's, or "null"
  } kCases[] = {
      {"used", UpdateServer::Get().Url("mavel/"), true, false, "true", "null"},
      {"no route", UpdateServer::Get().Url("mavel/"), false, false, "false",
       "\"no-route\""},
      {"refused", "https://127.0.0.1:9/mavel/", true, false, "false",
       "\"connection-refused\""},
      {"not found", UpdateServer::Get().Url("no_such_folder/"), true, false,
       "false", "\"http-status\""},
      {"certificate nobody signed",
       UpdateServer::Get().WrongCertificateUrl("mavel/"), true, false, "false",
       "\"tls\""},
      {"name not resolved", "https://name.invalid/mavel/", true, false, "false",
       "\"name-not-resolved\""},
      {"unsigned", UpdateServer::Get().Url("report_unsigned/"), true, true,
       "true", "\"no-signature\""},
  };
  // Each case gets a fresh updater, whose report says unchecked until GetDDList runs.
  for (const auto& c : kCases) {
    DeviceDriverUpdater::Config config;
    config.dataFolder = data_.path();
    config.serverUrl = c.url;
    config.download.extraCaFile = UpdateServer::Get().CaFile();
    config.download.hasInternet = [online = c.online] { return online; };
    if (c.publicKey)
      config.updatePublicKeyFile = UpdateServer::Get().PublicKeyFile();
    DeviceDriverUpdater updater(config);
    EXPECT_EQ(ReportField(updater.ReportJson(), "checked"), "false") << c.what;
    CaptureStderr();
    updater.GetDDList();
    GetCapturedStderr();
    const std::string report = updater.ReportJson();
    EXPECT_EQ(ReportField(report, "checked"), "true") << c.what;
    EXPECT_EQ(ReportField(report, "reached"), c.reached) << c.what;
    // A used list has a null reason; for a refused one, the reason's code is compared.
    EXPECT_EQ(
        ReportField(report, std::string(c.code) == "null" ? "reason" : "code"),
        c.code)
        << c.what << ": " << report;
    // Only a list that was used is a success.
    EXPECT_EQ(ReportField(report, "lastSuccess") == "null",
              std::string(c.code) != "null")
        << c.what;
    // No case verifies a signature: only the last has a key, and its list is unsigned.
    EXPECT_EQ(ReportField(report, "verified"), "false") << c.what;
  }
}

TEST_F(UpdaterTest, TheReportSaysHowEachPackageOfTheLastRunFared) {
  const std::string good = Sha256(
      ReadFile(UpdateServer::Get().root() + "mavel/FW_2_00/html_dd.zip"));
  // FW_3_01's line carries FW_2_00's digest, so FW_3_01 fails its check.
  const std::string server = ServerFolder(
      "report_run", {"FW_2_00", "FW_3_01"},
      Line("FIRST", "000000") + DigestLine("FW_3_01", "030100", good) +
          Line("FW_2_00", "020000") + Line("FW_5_00", "050000"));
  // Not an archive at all.
  std::filesystem::create_directories(UpdateServer::Get().root() + server +
                                      "FW_5_00");
  WriteFile(UpdateServer::Get().root() + server + "FW_5_00/html_dd.zip",
            "<html>not found</html>");
  auto updater = MakeUpdater(server);
  // Before any run the report's run field is null.
  EXPECT_EQ(ReportField(updater->ReportJson(), "run"), "null");
  auto callback = std::make_shared<RecordingCallback>();
  CaptureStderr();
  ASSERT_TRUE(updater->StartDDUpdt(
      nullptr, AnswerTo(callback),
      JsonList({Item("FIRST", "0", "0"), Item("FW_3_01", "000000", "030100"),
                Item("FW_2_00", "000000", "020000"),
                Item("FW_4_00", "000000", "040000", "0"),
                Item("FW_5_00", "000000", "050000"),
                Item("FW_6_00", "060000", "060000")})));
  EXPECT_EQ(callback->WaitForAnswer(), "ok");
  StopAndWait(*updater);
  GetCapturedStderr();
  const std::string report = updater->ReportJson();
  const std::string run = report.substr(report.find("\"run\":"));
  EXPECT_EQ(ReportField(run, "ended"), "true");
  // The expected outcome of each row: the first row, a disabled row and an up-to-date row are
  // skipped, and FW_5_00's HTML is not an archive.
  const struct {
    const char* name;
    const char* outcome;
    const char* code;
  } kRows[] = {
      {"FIRST", "skipped", "null"},
      {"FW_3_01", "failed", "\"digest-mismatch\""},
      {"FW_2_00", "installed", "null"},
      {"FW_4_00", "skipped", "null"},
      {"FW_5_00", "failed", "\"not-an-archive\""},
      {"FW_6_00", "skipped", "null"},
  };
  size_t at = 0;
  for (const auto& row : kRows) {
    // Each search starts after the previous match, so the rows must also appear in this order.
    at = run.find("{\"name\":\"" + std::string(row.name) + "\"", at);
    ASSERT_NE(at, std::string::npos) << row.name << " in " << run;
    // An entry runs to its first closing brace, which for a failed row is the brace that closes
    // its reason.
    const std::string entry = run.substr(at, run.find('}', at) - at + 1);
    EXPECT_EQ(ReportField(entry, "outcome"),
              "\"" + std::string(row.outcome) + "\"")
        << entry;
    EXPECT_EQ(ReportField(entry, "reason"),
              std::string(row.code) == "null"
                  ? "null"
                  : "{\"code\":" + std::string(row.code))
        << entry;
    ++at;
  }
}

// The server cuts each archive off halfway through: the reason counts the
// bytes.
TEST_F(UpdaterTest, TheReportCountsTheBytesOfACutOffDownload) {
  const std::string server =
      "_drop/" +
      ServerFolder("report_drop", {"FW_4_00"},
                   Line("FIRST", "000000") + Line("FW_4_00", "040000"));
  // The _drop/ prefix cuts the archive at half its size, and the reason must give both numbers; a
  // 1000-byte archive would read "after 500 of 1000 bytes".
  const size_t size = Archive("report_drop/", "FW_4_00").size();
  auto updater = MakeUpdater(server);
  auto callback = std::make_shared<RecordingCallback>();
  CaptureStderr();
  ASSERT_TRUE(
      updater->StartDDUpdt(nullptr, AnswerTo(callback),
                           JsonList({Item("FIRST", "0", "0"),
                                     Item("FW_4_00", "000000", "040000")})));
  EXPECT_EQ(callback->WaitForAnswer(), "ok");
  StopAndWait(*updater);
  GetCapturedStderr();
  const std::string report = updater->ReportJson();
  EXPECT_EQ(ReportField(report, "code"), "\"cut-off\"") << report;
  EXPECT_NE(report.find("after " + std::to_string(size / 2) + " of " +
                        std::to_string(size) + " bytes"),
            std::string::npos)
      << report;
}

// A slow download: the report follows its bytes while it lasts.
TEST_F(UpdaterTest, TheReportFollowsADownloadWhileItLasts) {
  const std::string server =
      "_slow/" +
      ServerFolder("report_slow", {"FW_4_00"},
                   Line("FIRST", "000000") + Line("FW_4_00", "040000"));
  const size_t size = Archive("report_slow/", "FW_4_00").size();
  auto updater = MakeUpdater(server);
  auto callback = std::make_shared<RecordingCallback>();
  ASSERT_TRUE(
      updater->StartDDUpdt(nullptr, AnswerTo(callback),
                           JsonList({Item("FIRST", "0", "0"),
                                     Item("FW_4_00", "000000", "040000")})));
  // The text the report shows once the transfer knows the archive's full size.
  const std::string expected = "\"expected\":" + std::to_string(size) + ",";
  const auto deadline =
      std::chrono::steady_clock::now() + std::chrono::seconds(30);
  std::string seen;
  // Polls every 20 ms, for 30 s at most, until the transfer shows both the size and some received
  // bytes.
  while (std::chrono::steady_clock::now() < deadline) {
    seen = updater->ReportJson();
    if (seen.find(expected) != std::string::npos &&
        ReportField(seen, "received") != "0") {
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  EXPECT_NE(seen.find("\"transfer\":{\"name\":\"FW_4_00\""), std::string::npos)
      << seen;
  EXPECT_NE(seen.find(expected), std::string::npos) << seen;
  EXPECT_NE(ReportField(seen, "received"), "0") << seen;
  EXPECT_EQ(callback->WaitForAnswer(), "ok");
  StopAndWait(*updater);
  // After the run no transfer is in flight, so the field is null.
  EXPECT_NE(updater->ReportJson().find("\"transfer\":null}"),
            std::string::npos);
}

TEST(UpdateServerChoiceTest, MarkerFileAndServerUrls) {
  TempFolder data;
  // Without the marker file the standard server is chosen; an empty marker file switches to the
  // other server constant.
  EXPECT_EQ(DeviceDriverUpdater::ChooseServer(data.path()),
            kStandardUpdateServer);
  WriteFile(data.path() + "useHalvorn", "");
  EXPECT_EQ(DeviceDriverUpdater::ChooseServer(data.path()),
            kHalvornUpdateServer);

  // A trailing slash is added when missing and HTTP in capitals is kept as given; ftp, a space or
  // an empty URL gives nullopt.
  const struct {
    const char* url;
    std::optional<std::string> base;
  } kCases[] = {
      {"https://127.0.0.1:8443/mavel", "https://127.0.0.1:8443/mavel/"},
      {"HTTP://h/x/", "HTTP://h/x/"},
      {"ftp://h/", std::nullopt},
      {"https://h/a b/", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : kCases)
    EXPECT_EQ(DeviceDriverUpdater::NormalizeServerUrl(c.url), c.base) << c.url;
}

// Spins while IsRunning, counting loops; its destructor stops the thread and waits for it before
// the members go.
class CountingThread : public WorkerThread {
 public:
  ~CountingThread() override { Stop(true); }
  std::atomic<int> loops{0};

 protected:
  void Run() override {
    while (IsRunning())
      ++loops;
  }
};

TEST(WorkerThreadTest, StopRightAfterStartIsNotLost) {
  // Repeated because the case under test is a stop that may come before the thread has begun
  // running; each time it must end with no thread left.
  for (int i = 0; i < 20; ++i) {
    CountingThread thread;
    ASSERT_TRUE(thread.Start());
    thread.Stop(true);
    EXPECT_FALSE(thread.IsRunning());
    EXPECT_FALSE(thread.HasThread());
  }
}

}  // namespace
}  // namespace packages
