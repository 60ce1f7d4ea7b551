// Streams inside encrypted connections, against the real device simulator
// over UDP on loopback: echo, refusals that fail closed, and tampered
// packets dropped and recovered by retransmission.

#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "nabto/library_config.h"
#include "nabto/nabto_client_api.h"
#include "tests/nabto/library_test.h"
#include "tests/nabto/simulator_process.h"

namespace {

using nabto_test::SimulatorProcess;

// The device simulator gets kKeyId with kKey (see SimulatorArguments), so a client given
// kOtherKeyId or kOtherKey holds a key id or key the device does not know.
constexpr char kDevice[] = "psk-1.test.nabto.example";
constexpr char kKeyId[] = "00112233445566778899aabbccddeeff";
constexpr char kKey[] = "a1b2c3d4e5f60718293a4b5c6d7e8f90";
constexpr char kOtherKeyId[] = "ffeeddccbbaa99887766554433221100";
constexpr char kOtherKey[] = "0f0e0d0c0b0a09080706050403020100";

// Deterministic filler: each byte is the top 8 bits of a linear congruential state stepped once
// per byte, so every run gets the same bytes for a size, any byte value (zero included) can
// appear, and a size of 0 gives an empty string.
std::string Pattern(size_t size) {
  std::string bytes(size, '\0');
  uint32_t state = 2166136261u;
  for (char& c : bytes) {
    state = state * 1664525u + 1013904223u;
    c = static_cast<char>(state >> 24);
  }
  return bytes;
}

class PskStreamTest : public nabto_test::LibraryTest {
 protected:
  // Starts the library against `simulator` with the key file holding
  // `keyId` and `key` for kDevice.
  void Start(const SimulatorProcess& simulator,
             const std::string& keyId,
             const std::string& key) {
    // ASSERT_TRUE in a void helper returns only from Start, not from the test, so the caller's
    // next calls still run against a library that never started.
    ASSERT_TRUE(simulator.started()) << "the device simulator did not start";
    nabto::LibraryConfig config;
    config.localDiscovery = false;
    config.extraTargets.push_back(simulator.endpoint());
    // Two waits of 500 ms each for the stream connect.
    config.streams.connectWaits = {std::chrono::milliseconds(500),
                                   std::chrono::milliseconds(500)};
    // The key file is one line "device keyId key", separated by single spaces.
    StartLibrary(config, std::string(kDevice) + " " + keyId + " " + key + "\n");
  }

  // "echo" and `payload` through a new stream; what comes back.
  std::string Echo(const std::string& payload) {
    nabto_stream_t stream = nullptr;
    EXPECT_EQ(nabtoStreamOpen(&stream, session_, kDevice), NABTO_OK);
    if (!stream)
      return {};
    // Receive timeout of 20000 in the option's unit, so a device that stops answering ends the
    // read loop with an error instead of blocking forever.
    int32_t timeout = 20000;
    EXPECT_EQ(nabtoStreamSetOption(stream, NABTO_STREAM_OPTION_RCVTIMEO,
                                   &timeout, sizeof timeout),
              NABTO_OK);
    const std::string request = "echo\n" + payload;
    EXPECT_EQ(nabtoStreamWrite(stream, request.data(), request.size()),
              NABTO_OK);
    std::string bytes;
    // The reply is "+\n" followed by the echoed payload, so 2 + payload.size() bytes complete it;
    // a read error leaves the loop early and returns the partial reply, which the caller's
    // comparison then rejects.
    while (bytes.size() < 2 + payload.size()) {
      char* chunk = nullptr;
      size_t length = 0;
      if (nabtoStreamRead(stream, &chunk, &length) != NABTO_OK)
        break;
      bytes.append(chunk, length);
      nabtoFree(chunk);
    }
    // The stream is closed on every path after a successful open, including short reads.
    EXPECT_EQ(nabtoStreamClose(stream), NABTO_OK);
    return bytes;
  }
};

std::vector<std::string> SimulatorArguments(std::vector<std::string> extra) {
  // Port "0" lets the system pick a free port; the real one comes from the simulator's "listening"
  // line. The device always knows only kKeyId:kKey; `extra` adds fault or feature switches.
  std::vector<std::string> arguments = {
      "--id", kDevice, "--port",
      "0",    "--psk", std::string(kKeyId) + ":" + kKey};
  arguments.insert(arguments.end(), extra.begin(), extra.end());
  return arguments;
}

TEST_F(PskStreamTest, EchoesInsideAnEncryptedConnection) {
  SimulatorProcess simulator(SimulatorArguments({}), 1);
  Start(simulator, kKeyId, kKey);
  const std::string payload = Pattern(30000);
  EXPECT_TRUE(Echo(payload) == "+\n" + payload) << "the echo differs";
  const std::string log = simulator.Log();
  // The log must show the preshared-key connect and the cipher suite name.
  EXPECT_NE(log.find("\"psk-connect\""), std::string::npos) << log;
  EXPECT_NE(log.find("aes-128-cbc-hmac-sha256"), std::string::npos);
  // Never a null-cipher connect to a device with a key.
  EXPECT_EQ(log.find("\"event\": \"connect\""), std::string::npos) << log;
}

// Every sealed packet the device sends a third time carries a wrong tag:
// dropped by the client, recovered by the stream's retransmission.
TEST_F(PskStreamTest, TamperedPacketsAreDroppedAndRetransmitted) {
  SimulatorProcess simulator(
      SimulatorArguments({"--stream-fault", "bad-tag-every:3"}), 1);
  Start(simulator, kKeyId, kKey);
  const std::string payload = Pattern(20000);
  EXPECT_TRUE(Echo(payload) == "+\n" + payload) << "the echo differs";
}

// One way a preshared-key connect is refused: the simulator switches, the key id and key the
// client is given, and the text expected in the reason.
struct RefusalCase {
  const char* name;
  std::vector<std::string> simulator;
  const char* keyId;
  const char* key;
  const char* reason;  // On standard error.
};

TEST_F(PskStreamTest, RefusalsFailTheStreamClosed) {
  const RefusalCase kCases[] = {
      {"wrong key", {}, kKeyId, kOtherKey, "wrong key, 0x8011"},
      {"unknown key id", {}, kOtherKeyId, kKey, "no key for this key id"},
      {"capabilities",
       {"--stream-fault", "psk-refuse-capabilities"},
       kKeyId,
       kKey,
       "capabilities (0x8010)"},
      {"no preshared-key support",
       {"--no-psk"},
       kKeyId,
       kKey,
       "does not announce preshared-key connections"},
  };
  for (const RefusalCase& c : kCases) {
    SCOPED_TRACE(c.name);
    // A fresh simulator per case, ended by its destructor when the iteration ends.
    SimulatorProcess simulator(SimulatorArguments(c.simulator), 1);
    Start(simulator, c.keyId, c.key);
    // Standard error is captured only around the open, so `errors` holds just what the failed
    // connect reported.
    testing::internal::CaptureStderr();
    nabto_stream_t stream = nullptr;
    const int status = nabtoStreamOpen(&stream, session_, kDevice);
    const std::string errors = testing::internal::GetCapturedStderr();
    EXPECT_EQ(status, NABTO_CONNECT_FAILED);
    EXPECT_NE(errors.find(kDevice), std::string::npos) << errors;
    EXPECT_NE(errors.find(c.reason), std::string::npos) << errors;
    // The reason must name the device but never echo a key or key id, whichever side held it.
    for (const char* secret : {kKey, kOtherKey, kKeyId, kOtherKeyId})
      EXPECT_EQ(errors.find(secret), std::string::npos) << errors;
    // A refused preshared-key connect must not fall back to a plain connect.
    EXPECT_EQ(simulator.Log().find("\"event\": \"connect\""), std::string::npos)
        << "downgraded to the null cipher";
    // Ends this case's library run before the next iteration's Start; gtest still runs TearDown
    // once more after the whole test.
    TearDown();
  }
}

}  // namespace
