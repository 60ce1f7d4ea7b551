// RemoteAccessClient::ExchangeOverStream against the real device simulator.

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "nabto/library_config.h"
#include "remote_access/remote_access_client.h"
#include "tests/nabto/simulator_process.h"

namespace remote_access {
namespace {

using nabto_test::SimulatorProcess;
using std::chrono::milliseconds;

// Written as the basic interface file in `SetUp`, so that `Start` can expect `Startup` to return
// 0.
constexpr char kBasic[] = R"(<unabto_queries>
  <query name="ping.json" id="2">
    <request><parameter name="value" type="uint32"/></request>
    <response><parameter name="value" type="uint32"/></response></query>
</unabto_queries>)";

// Three devices from one process would share their faults, so one process
// a behaviour.
constexpr char kEcho[] = "thermostat-1.demo.nabto.example";
// Device ids for simulators started with the "reset" and "silent" stream faults, one process per
// fault.
constexpr char kResets[] = "resets-1.demo.nabto.example";
constexpr char kSilent[] = "silent-1.demo.nabto.example";

class StreamExchangeTest : public testing::Test {
 protected:
  // The interface file is in place before any test calls `Start`. With local discovery off, only
  // the targets given to `Start` are searched.
  void SetUp() override {
    char pattern[] = "/tmp/stream-exchange-test-XXXXXX";
    ASSERT_TRUE(mkdtemp(pattern));
    folder_ = std::string(pattern) + "/";
    std::ofstream(folder_ + kBasicInterfaceFile) << kBasic;
    nabto::LibraryConfig config;
    config.localDiscovery = false;
    nabto::SetLibraryConfig(config);
  }
  void TearDown() override {
    RemoteAccessClient::Shutdown();
    nabto::SetLibraryConfig(nabto::LibraryConfig());
    std::filesystem::remove_all(folder_);
  }

  // Joins every simulator's endpoint with a trailing comma, which `SetDiscoveryTargets` accepts,
  // and then starts the session in the test folder.
  void Start(const std::vector<const SimulatorProcess*>& simulators) {
    std::string targets;
    for (const SimulatorProcess* simulator : simulators) {
      ASSERT_TRUE(simulator->started());
      targets += simulator->endpoint().ToString() + ",";
    }
    ASSERT_TRUE(RemoteAccessClient::SetDiscoveryTargets(targets));
    ASSERT_EQ(RemoteAccessClient::Startup(folder_), 0);
  }

  std::string folder_;
};

// Repeats a 37-byte line and cuts the result to `size`. For example, 40 gives one full line
// followed by "012". A prefix of any length can therefore be checked against `BulkPattern` of that
// length.
std::string BulkPattern(size_t size) {
  const std::string line = "0123456789abcdefghijklmnopqrstuvwxyz\n";
  std::string out;
  while (out.size() < size)
    out += line;
  return out.substr(0, size);
}

// A case gives either an exact `answer` or a `check` predicate for answers whose length varies.
struct ExchangeCase {
  const char* name;
  std::string argument;
  std::optional<std::string> answer;  // Exactly; nothing for `check`.
  bool (*check)(const std::string&) = nullptr;
};

// The argument is the device id, "?", the service, a newline and the payload. The answers are
// "+\n" and the data on success, "-\n" for an unknown service, and "Failed" for a bad id or a
// device that fails.
TEST_F(StreamExchangeTest, AnswersAsThePageExpects) {
  SimulatorProcess echo({"--id", kEcho, "--port", "0"}, 1);
  SimulatorProcess resets(
      {"--id", kResets, "--port", "0", "--stream-fault", "reset"}, 1);
  SimulatorProcess silent(
      {"--id", kSilent, "--port", "0", "--stream-fault", "silent"}, 1);
  Start({&echo, &resets, &silent});
  const std::string id = kEcho;
  const std::vector<ExchangeCase> cases = {
      {"echo round trip; the written zero byte ends the answer",
       id + "?echo\nhello", "+\nhello"},
      {"the id's first suffix with \"?\" splits",
       id + "?echo\na.nabto.example?b", "+\na.nabto.example?b"},
      {"a device's zero byte ends the answer", id + "?command\nzero\n",
       "+\nbefore"},
      {"an unknown service", id + "?telnet\n", "-\n"},
      {"200 KB cut at 126000 bytes or more",
       id + "?command\nbulk 200000\n", std::nullopt,
       [](const std::string& answer) {
         // The answer must be at least `kStreamCollectionStop` and below `kStreamBufferCapacity`
         // in length. It must also equal a contiguous prefix of the bulk data behind "+\n", so a
         // cut answer has no gaps.
         return answer.size() >= kStreamCollectionStop &&
                answer.size() < kStreamBufferCapacity &&
                answer == "+\n" + BulkPattern(answer.size() - 2);
       }},
      {"nothing read: a bare zero byte is no line", id + "?", "Failed"},
      {"vendor suffix only", "0123456789ab.zuv.example?echo\n", "Failed"},
      {"no \"?\" after the suffix", id + " echo", "Failed"},
      {"the suffix with its dot but nothing before \"?\"",
       "x.nabto.example.other?echo\n", "Failed"},
      {"a zero byte inside the id", std::string("a\0b.nabto.example?echo\n",
                                                 23), "Failed"},
      {"unknown device", "absent.nabto.example?echo\n", "Failed"},
      {"a device that resets", std::string(kResets) + "?echo\nx", "Failed"},
      {"a silent device", std::string(kSilent) + "?echo\nx", "Failed"},
  };
  // All at once on the one session, as pages do.
  std::vector<std::optional<std::string>> answers(cases.size());
  std::vector<std::thread> threads;
  for (size_t i = 0; i < cases.size(); ++i) {
    threads.emplace_back([&, i] {
      answers[i] = RemoteAccessClient::ExchangeOverStream(cases[i].argument);
    });
  }
  for (auto& thread : threads)
    thread.join();
  for (size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(cases[i].name);
    // While the session is up, every exchange yields some string; only a missing session gives no
    // answer.
    ASSERT_TRUE(answers[i]);
    if (cases[i].check)
      EXPECT_TRUE(cases[i].check(*answers[i])) << answers[i]->size();
    else
      EXPECT_EQ(*answers[i], *cases[i].answer);
  }
  // The bare "?" wrote exactly one zero byte; the vendor id never opened a
  // stream (only the echo device's streams were opened there).
  const std::string log = echo.Log();
  // A write of size 1 whose first byte is 00 is the bare "?" case reaching the device.
  EXPECT_NE(log.find("\"size\": 1, \"head\": \"00\""), std::string::npos);
  // The vendor-suffix id was rejected before any stream was opened, so it never shows up in the
  // echo device's log.
  EXPECT_EQ(log.find("zuv.example"), std::string::npos);
}

// The device's second data segment is lost twice: its resend comes 3 s
// after it, the read's time-out, while the segments after it wait behind
// the hole. They are progress; the answer is whole.
TEST_F(StreamExchangeTest, AnswerWaitsForTheResendThatFillsAHole) {
  SimulatorProcess echo(
      {"--id", kEcho, "--port", "0", "--stream-fault", "lose-sends:2:2"}, 1);
  Start({&echo});
  const std::string payload = BulkPattern(4000);
  const auto answer = RemoteAccessClient::ExchangeOverStream(
      std::string(kEcho) + "?echo\n" + payload);
  ASSERT_TRUE(answer);
  // The expected size is the payload plus the two bytes of "+\n".
  EXPECT_EQ(answer->size(), payload.size() + 2);
  EXPECT_TRUE(*answer == "+\n" + payload);
  const std::string log = echo.Log();
  // These log entries confirm the loss and the two tries actually happened, so the answer really
  // did wait behind a hole.
  EXPECT_NE(log.find("\"segment-lost\", \"seq\""), std::string::npos) << log;
  EXPECT_NE(log.find("\"tries\": 2"), std::string::npos) << log;
}

// No answer is given both before `Startup` and after `Shutdown`.
TEST_F(StreamExchangeTest, NoAnswerWithoutSession) {
  EXPECT_EQ(RemoteAccessClient::ExchangeOverStream(std::string(kEcho) + "?x"),
            std::nullopt);
  SimulatorProcess echo({"--id", kEcho, "--port", "0"}, 1);
  Start({&echo});
  RemoteAccessClient::Shutdown();
  EXPECT_EQ(RemoteAccessClient::ExchangeOverStream(std::string(kEcho) + "?x"),
            std::nullopt);
}

// Shutdown does not wait for exchanges; the running ones end without
// touching the closed session (this runs under ASan and TSan).
TEST_F(StreamExchangeTest, ShutdownDuringRunningExchanges) {
  // Eight exchanges, half to the echo device and half to the silent one, are all collecting when
  // `Shutdown` runs. Every thread must still return.
  SimulatorProcess echo({"--id", kEcho, "--port", "0"}, 1);
  SimulatorProcess silent(
      {"--id", kSilent, "--port", "0", "--stream-fault", "silent"}, 1);
  Start({&echo, &silent});
  std::atomic<int> ended{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < 8; ++i) {
    threads.emplace_back([&, i] {
      const std::string id = i % 2 ? kEcho : kSilent;
      RemoteAccessClient::ExchangeOverStream(id + "?echo\nslow");
      ++ended;
    });
  }
  // Until every exchange has its stream open and is collecting.
  const auto deadline =
      std::chrono::steady_clock::now() + std::chrono::seconds(20);
  // Counts every "stream-established" entry in both logs, searching again from one character past
  // each match.
  auto established = [&] {
    const std::string all = echo.Log() + silent.Log();
    size_t count = 0;
    for (size_t at = all.find("stream-established"); at != std::string::npos;
         at = all.find("stream-established", at + 1)) {
      ++count;
    }
    return count;
  };
  while (established() < 8 && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(milliseconds(20));
  // The count must be exactly 8, one stream per exchange.
  ASSERT_EQ(established(), 8u);
  RemoteAccessClient::Shutdown();
  EXPECT_FALSE(RemoteAccessClient::ready());
  for (auto& thread : threads)
    thread.join();
  EXPECT_EQ(ended.load(), 8);
}

}  // namespace
}  // namespace remote_access
