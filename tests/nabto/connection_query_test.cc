// Queries inside a device's connection, against the real device simulator
// over UDP on loopback: the fallback for devices without connectionless
// queries, queries to a device with a key (encrypted), and the device's
// reason codes as JSON errors.

#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "nabto/connection_packet.h"
#include "nabto/library_config.h"
#include "nabto/nabto_client_api.h"
#include "tests/nabto/library_test.h"
#include "tests/nabto/simulator_process.h"
#include "tests/nabto/test_bytes.h"

namespace {

using nabto_test::Count;
using nabto_test::Hex;
using nabto_test::SimulatorProcess;

constexpr char kDevice[] = "query-1.test.nabto.example";
constexpr char kKeyId[] = "00112233445566778899aabbccddeeff";
constexpr char kKey[] = "a1b2c3d4e5f60718293a4b5c6d7e8f90";

constexpr char kInterface[] = R"(<unabto_queries>
  <query name="ping.json" id="2">
    <request><parameter name="value" type="uint32"/></request>
    <response><parameter name="value" type="uint32"/></response></query>
  <query name="ping_without_value.json" id="2">
    <response><parameter name="value" type="uint32"/></response></query>
  <query name="nothing.json" id="99"/>
</unabto_queries>)";

// The worked example: the acknowledgement and the answer, read.
TEST(ConnectionQueryPackets, WorkedExample) {
  const auto ack = nabto::ParseDataPacket(
      Hex("00e094a8 000000a2 16020001 00020018 34000008 00000003"));
  ASSERT_TRUE(ack);
  EXPECT_EQ(ack->header.sequence, 2);
  EXPECT_EQ(ack->notify, 3u);
  EXPECT_FALSE(ack->hasCipher);
  // The plaintext points into the datagram, which must outlive it.
  const std::string datagram =
      Hex("00e094a8 000000a2 16020001 0002001e 3600000e 000a fffffffc 0202 "
          "0742");
  const auto answer = nabto::ParseDataPacket(datagram);
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->header.flags, nabto::kHeaderResponse);
  EXPECT_EQ(answer->header.sequence, 2);
  EXPECT_EQ(nabto_test::ToHex(answer->plaintext), "fffffffc");
}

class ConnectionQueryTest : public nabto_test::LibraryTest {
 protected:
  void Start(const SimulatorProcess& simulator, bool withKey) {
    ASSERT_TRUE(simulator.started()) << "the device simulator did not start";
    nabto::LibraryConfig config;
    config.localDiscovery = false;
    config.extraTargets.push_back(simulator.endpoint());
    config.resendWaits = {std::chrono::milliseconds(200),
                          std::chrono::milliseconds(400)};
    StartLibrary(
        config,
        withKey ? std::string(kDevice) + " " + kKeyId + " " + kKey + "\n" : "");
    if (HasFatalFailure())
      return;
    char* error = nullptr;
    ASSERT_EQ(nabtoRpcSetDefaultInterface(session_, kInterface, &error),
              NABTO_OK);
  }

  std::pair<int, std::string> Invoke(const std::string& query) {
    return LibraryTest::Invoke(kDevice, query);
  }
};

// Answered inside a null-cipher connection after the connectionless query
// went unanswered; the next query goes there at once.
TEST_F(ConnectionQueryTest, DeviceWithoutConnectionlessQueries) {
  SimulatorProcess simulator(
      {"--id", kDevice, "--port", "0", "--no-connectionless-queries"}, 1);
  Start(simulator, /*withKey=*/false);
  for (const char* value : {"7", "4000000000"}) {
    const auto [status, text] = Invoke(std::string("ping.json?value=") + value);
    EXPECT_EQ(status, NABTO_OK) << text;
    EXPECT_EQ(text, std::string(R"({"request":{"value":)") + value +
                        R"(},"response":{"value":)" + value + "}}");
  }
  const std::string log = simulator.Log();
  EXPECT_EQ(Count(log, "connectionless-dropped"), 2u) << log;
  EXPECT_EQ(Count(log, R"("cipher": "null", "inside": true)"), 2u) << log;
}

// A refusal is an answer: reported as the device's error, never asked
// again inside a connection (queries are not idempotent).
TEST_F(ConnectionQueryTest, ConnectionlessRefusalIsNotRetriedInside) {
  SimulatorProcess simulator(
      {"--id", kDevice, "--port", "0", "--refuse-connectionless-queries"}, 1);
  Start(simulator, /*withKey=*/false);
  for (int i = 0; i < 2; ++i) {
    const auto [status, text] = Invoke("ping.json?value=7");
    EXPECT_EQ(status, 26) << text;
    EXPECT_EQ(text.substr(0, 32), R"({"error":{"event":1,"header":"De)")
        << text;
  }
  const std::string log = simulator.Log();
  EXPECT_EQ(Count(log, "connectionless-refused"), 2u) << log;
  EXPECT_EQ(Count(log, "\"inside\": true"), 0u) << log;
  EXPECT_EQ(Count(log, "\"event\": \"connect\""), 0u) << log;
}

// With a key, queries run only inside the encrypted connection; the
// device's reasons become the JSON errors.
TEST_F(ConnectionQueryTest, DeviceWithKeyRunsEncrypted) {
  SimulatorProcess simulator({"--id", kDevice, "--port", "0", "--psk",
                              std::string(kKeyId) + ":" + kKey},
                             1);
  Start(simulator, /*withKey=*/true);
  const struct {
    const char* query;
    int status;
    const char* text;  // Whole, or the start of the error JSON.
  } kCases[] = {
      {"ping.json?value=42", NABTO_OK,
       R"({"request":{"value":42},"response":{"value":42}})"},
      {"nothing.json", 26, R"({"error":{"event":2,"header":"Unknown query")"},
      {"ping_without_value.json", 26,
       R"({"error":{"event":3,"header":"Bad parameters")"},
  };
  for (const auto& c : kCases) {
    const auto [status, text] = Invoke(c.query);
    EXPECT_EQ(status, c.status) << c.query << ": " << text;
    EXPECT_EQ(text.substr(0, std::string(c.text).size()), c.text) << text;
    if (c.status != NABTO_OK) {
      EXPECT_NE(text.find("(reason "), std::string::npos) << text;
    }
  }
  const std::string log = simulator.Log();
  EXPECT_EQ(Count(log, R"("cipher": "psk", "inside": true)"), 1u) << log;
  EXPECT_EQ(Count(log, R"("cipher": "psk")"), 3u) << log;
  // Nothing connectionless, no null-cipher connection.
  EXPECT_EQ(Count(log, "\"seq\""), 0u) << log;
  EXPECT_EQ(Count(log, "\"event\": \"connect\""), 0u) << log;
}

}  // namespace

// A key line names its device in any case, "_" included, as the page may:
// it gives that device its key or fails it closed. Never a plain-text query
// or stream to a device that has a line.
TEST_F(ConnectionQueryTest, KeyLinesInAnySpellingNeverFailOpen) {
  SimulatorProcess simulator(
      {"--id", "thermo_{n}.nabto.example", "--count", "2", "--port", "0",
       "--psk", std::string(kKeyId) + ":" + kKey},
      2);
  ASSERT_TRUE(simulator.started()) << "the device simulator did not start";
  nabto::LibraryConfig config;
  config.localDiscovery = false;
  for (const auto& device : simulator.devices())
    config.extraTargets.push_back(device.endpoint);
  config.resendWaits = {std::chrono::milliseconds(200),
                        std::chrono::milliseconds(400)};
  config.streams.connectWaits = {std::chrono::milliseconds(500),
                                 std::chrono::milliseconds(500)};
  // The second line is malformed (no key).
  StartLibrary(config, std::string("Thermo_1.nabto.example ") + kKeyId + " " +
                           kKey + "\nTHERMO_2.Nabto.Example " + kKeyId + "\n");
  char* error = nullptr;
  ASSERT_EQ(nabtoRpcSetDefaultInterface(session_, kInterface, &error),
            NABTO_OK);
  const struct {
    const char* device;
    int status;
    int streamStatus;
  } kCases[] = {
      {"Thermo_1.nabto.example", NABTO_OK, NABTO_OK},
      {"thermo_1.nabto.example", NABTO_OK, NABTO_OK},
      {"THERMO_1.NABTO.EXAMPLE", NABTO_OK, NABTO_OK},
      {"thermo_2.nabto.example", 26, NABTO_CONNECT_FAILED},
      {"Thermo_2.nabto.example", 26, NABTO_CONNECT_FAILED},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.device);
    testing::internal::CaptureStderr();
    const auto [status, text] =
        LibraryTest::Invoke(c.device, "ping.json?value=5");
    EXPECT_EQ(status, c.status) << text;
    if (c.status == NABTO_OK)
      EXPECT_EQ(text, R"({"request":{"value":5},"response":{"value":5}})");
    else
      EXPECT_NE(text.find("malformed line 2"), std::string::npos) << text;
    nabto_stream_t stream = nullptr;
    EXPECT_EQ(nabtoStreamOpen(&stream, session_, c.device), c.streamStatus);
    if (stream)
      nabtoStreamClose(stream);
    testing::internal::GetCapturedStderr();
  }
  const std::string log = simulator.Log();
  EXPECT_EQ(Count(log, R"("cipher": "psk", "inside": true)"), 3u) << log;
  // Nothing connectionless, no null-cipher connection, nothing to thermo_2.
  EXPECT_EQ(Count(log, "\"seq\""), 0u) << log;
  EXPECT_EQ(Count(log, "\"event\": \"connect\""), 0u) << log;
  EXPECT_EQ(Count(log, "\"inside\": true"), 3u) << log;
}
