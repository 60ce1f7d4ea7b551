// The native device (the RPC and stream benchmarks' device) answering
// ping.json: its own bytes read with a bare socket (connectionless, inside
// null-cipher and preshared-key connections, hostile datagrams), and the
// library's queries against it, so that neither side drifts from the
// protocol unnoticed.

#include <sys/stat.h>
#include <sys/wait.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "nabto/connection_packet.h"
#include "nabto/library_config.h"
#include "nabto/nabto_client_api.h"
#include "nabto/psk_cipher.h"
#include "nabto/rpc_codec.h"
#include "nabto/udp_socket.h"
#include "tests/nabto/library_test.h"
#include "tests/nabto/simulator_process.h"
#include "tests/nabto/stream_packet.h"
#include "tests/nabto/test_bytes.h"

namespace {

using nabto_test::Hex;
using nabto_test::SimulatorProcess;
using nabto_test::ToHex;
using Clock = std::chrono::steady_clock;

constexpr char kKeyId[] = "00112233445566778899aabbccddeeff";
constexpr char kKey[] = "a1b2c3d4e5f60718293a4b5c6d7e8f90";
constexpr char kOtherKeyId[] = "ffeeddccbbaa99887766554433221100";
constexpr char kOtherKey[] = "0f0e0d0c0b0a09080706050403020100";
constexpr uint32_t kClientId = 0x00e094a8;

SimulatorProcess StartDevices() {
  return SimulatorProcess(
      {"--id", "native-{n}.test.nabto.example", "--count", "3", "--port", "0",
       "--psk", std::string(kKeyId) + ":" + kKey,
       "--no-connectionless-queries-for", "native-2.test.nabto.example"},
      3, SimulatorProcess::Program::kNative);
}

template <size_t N>
std::array<uint8_t, N> Array(std::string_view hex) {
  const std::string bytes = Hex(hex);
  std::array<uint8_t, N> out{};
  std::copy_n(bytes.begin(), std::min(N, bytes.size()), out.begin());
  return out;
}

std::string Words(std::initializer_list<uint32_t> words) {
  std::string out;
  for (const uint32_t word : words)
    nabto::AppendUint32(out, word);
  return out;
}

// A bare client socket with a deadline on every wait.
class Peer {
 public:
  explicit Peer(const nabto::Endpoint& device)
      : device_(device), socket_(nabto::UdpSocket::Open(false)) {}

  void Send(std::string_view bytes) { socket_->SendTo(device_, bytes); }

  std::string Next() {
    const auto got =
        socket_->Receive(Clock::now() + std::chrono::seconds(5));
    return got ? got->bytes : std::string("(nothing)");
  }

  // Connects with the address flags given; the device's connection id.
  std::optional<uint32_t> Connect(uint8_t addressFlags) {
    std::string request = nabto::EncodeConnectRequest(kClientId, 1);
    request[32] = static_cast<char>(addressFlags);
    Send(request);
    const auto response = nabto::ParseConnectResponse(Next());
    if (!response || response->status != nabto::kConnectAccepted)
      return std::nullopt;
    return response->connectionId;
  }

 private:
  nabto::Endpoint device_;
  std::optional<nabto::UdpSocket> socket_;
};

// Connectionless: answered byte for byte; a malformed request, an unknown
// query and a device without connectionless queries stay silent (a valid
// request sent after each is the first thing answered).
// A number given wrong is refused with the usage, never read as 0 (which
// would bind any port) or as far as it goes.
TEST(NativeDeviceCommandLine, RefusesNumbersThatAreNotWhole) {
  const char* const kSwitches[] = {
      "--port x",        "--port 12x",        "--port 70000", "--port -1",
      "--port ''",       "--port ' 5570'",    "--port +5570", "--count 0",
      "--count 65",      "--count two",       "--window 0",   "--window 1e3",
      "--echo-port abc", "--echo-port 99999",
  };
  for (const char* switches : kSwitches) {
    // A device that did start would run until killed: the deadline ends it.
    const std::string command = "timeout -k 2 10 " +
                                nabto_test::NativeDeviceProgram() + " --id d " +
                                switches + " 2>&1";
    FILE* pipe = popen(command.c_str(), "r");
    ASSERT_NE(pipe, nullptr);
    std::string output;
    char buffer[256];
    while (const size_t got = fread(buffer, 1, sizeof buffer, pipe))
      output.append(buffer, got);
    const int status = pclose(pipe);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 2)
        << switches << ": " << output;
    EXPECT_NE(output.find("usage:"), std::string::npos) << switches;
  }
}

TEST(NativeDevicePackets, ConnectionlessQueries) {
  SimulatorProcess devices = StartDevices();
  ASSERT_TRUE(devices.started());
  Peer first(devices.devices()[0].endpoint);
  first.Send(Words({0, 0x6c71b169, 0, 2, 0xfffffffd}));
  EXPECT_EQ(ToHex(first.Next()), "008000006c71b16900000000fffffffd");
  for (const std::string& silent :
       {Words({0, 1, 0, 2}), Words({0, 1, 0, 2, 7}) + "x",
        Words({0, 1, 0, 9, 7})}) {
    first.Send(silent);
    first.Send(Words({0, 2, 0, 2, 5}));
    EXPECT_EQ(ToHex(first.Next()), "00800000000000020000000000000005");
  }
  Peer second(devices.devices()[1].endpoint);
  second.Send(Words({0, 3, 0, 2, 5}));
  std::string discovery = Words({1, 4, 0});
  discovery += std::string("*") + '\0';
  second.Send(discovery);
  const std::string reply = second.Next();
  EXPECT_EQ(ToHex(reply.substr(0, 8)), "0080000100000004");
  // It announces preshared-key connections (record 6).
  EXPECT_NE(reply.find(std::string("\x06" "1\0", 3)), std::string::npos);
}

// Inside a null-cipher connection that asked for acknowledgements: the
// acknowledgement and the answer as in the worked example (connection id
// 100 here, so the sum is 0x3e less), and the reasons of failed queries.
TEST(NativeDevicePackets, QueriesInsideANullCipherConnection) {
  SimulatorProcess devices = StartDevices();
  ASSERT_TRUE(devices.started());
  Peer peer(devices.devices()[0].endpoint);
  const auto connection = peer.Connect(nabto::kAddressFlags);
  ASSERT_EQ(connection, 100u);
  const auto query = [&](uint16_t sequence, std::string_view plaintext) {
    return nabto::EncodeDataPacket(kClientId, *connection, 0, sequence,
                                   std::nullopt, {}, plaintext);
  };
  peer.Send(query(2, Words({2, 0xfffffffc})));
  EXPECT_EQ(ToHex(peer.Next()),
            ToHex(Hex("00e094a8 00000064 16020001 00020018 34000008 "
                      "00000003")));
  EXPECT_EQ(ToHex(peer.Next()),
            ToHex(Hex("00e094a8 00000064 16020001 0002001e 3600000e 000a "
                      "fffffffc 0202 0704")));

  const struct {
    std::string plaintext;
    uint32_t reason;
  } kFailures[] = {
      {"", 11},
      {Words({1}), 7},
      {Words({2}), 5},
      {Words({2}) + "ab", 5},
      {Words({2, 1}) + "x", 6},
  };
  uint16_t sequence = 10;
  for (const auto& failure : kFailures) {
    SCOPED_TRACE(failure.reason);
    peer.Send(query(++sequence, failure.plaintext));
    const auto ack = nabto::ParseDataPacket(peer.Next());
    ASSERT_TRUE(ack);
    EXPECT_EQ(ack->notify, 3u);
    const std::string datagram = peer.Next();
    const auto answer = nabto::ParseDataPacket(datagram);
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->header.sequence, sequence);
    EXPECT_EQ(answer->header.flags,
              nabto::kHeaderResponse | nabto::kHeaderException);
    EXPECT_EQ(ToHex(answer->plaintext), ToHex(Words({failure.reason})));
  }

  // Dropped without a word: a wrong sum, a plaintext over 200 bytes, and
  // every cut of a valid query. The next query is the first one answered.
  std::string wrongSum = query(30, Words({2, 1}));
  wrongSum.back() ^= 1;
  std::vector<std::string> dropped = {
      wrongSum, query(31, Words({2}) + std::string(197, 'x'))};
  const std::string whole = query(32, Words({2, 1}));
  for (size_t size = 0; size < whole.size(); ++size)
    dropped.push_back(whole.substr(0, size));
  for (const std::string& bad : dropped)
    peer.Send(bad);
  peer.Send(query(33, Words({2, 33})));
  const auto ack = nabto::ParseDataPacket(peer.Next());
  ASSERT_TRUE(ack);
  EXPECT_EQ(ack->header.sequence, 33);
}

// Without the acknowledgement flag in the connect: no acknowledgement and
// no word on a failed query.
TEST(NativeDevicePackets, QueriesWithoutAcknowledgements) {
  SimulatorProcess devices = StartDevices();
  ASSERT_TRUE(devices.started());
  Peer peer(devices.devices()[0].endpoint);
  const auto connection = peer.Connect(0x80);
  ASSERT_TRUE(connection);
  peer.Send(nabto::EncodeDataPacket(kClientId, *connection, 0, 5, std::nullopt,
                                    {}, Words({9})));
  peer.Send(nabto::EncodeDataPacket(kClientId, *connection, 0, 6, std::nullopt,
                                    {}, Words({2, 6})));
  const std::string datagram = peer.Next();
  const auto answer = nabto::ParseDataPacket(datagram);
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->header.sequence, 6);
  EXPECT_EQ(answer->header.flags, nabto::kHeaderResponse);
  EXPECT_EQ(ToHex(answer->plaintext), "00000006");
}

// The preshared-key handshake in the device's role, then sealed queries:
// acknowledged in clear, answered sealed; a tampered query is dropped; a
// wrong key and an unknown key id are refused.
TEST(NativeDevicePackets, QueriesInsideAnEncryptedConnection) {
  SimulatorProcess devices = StartDevices();
  ASSERT_TRUE(devices.started());
  const std::string id = "native-3.test.nabto.example";
  Peer peer(devices.devices()[2].endpoint);
  const auto keyId = Array<16>(kKeyId);
  const auto nc = nabto::RandomBytes<32>();
  const auto rc = nabto::RandomBytes<32>();
  ASSERT_TRUE(nc && rc);
  const nabto::Iv iv{};

  const struct {
    const char* keyId;
    const char* key;
    uint32_t refusal;
  } kRefusals[] = {{kKeyId, kOtherKey, nabto::kRefusedWrongKey},
                   {kOtherKeyId, kKey, nabto::kRefusedUnknownKeyId}};
  for (const auto& refusal : kRefusals) {
    const auto keys = nabto::HandshakeKeys(id, Array<16>(refusal.key));
    peer.Send(nabto::EncodePskHello(kClientId, 1, Array<16>(refusal.keyId),
                                    *nc, keys, iv));
    const auto answer = nabto::ParsePskHelloAnswer(peer.Next(), keys, *nc);
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->refusal, refusal.refusal);
  }

  const auto handshake = nabto::HandshakeKeys(id, Array<16>(kKey));
  peer.Send(nabto::EncodePskHello(kClientId, 1, keyId, *nc, handshake, iv));
  const auto hello = nabto::ParsePskHelloAnswer(peer.Next(), handshake, *nc);
  ASSERT_TRUE(hello);
  ASSERT_FALSE(hello->refusal);
  peer.Send(nabto::EncodePskVerify(kClientId, hello->connectionId, 1, *rc,
                                   hello->nd, handshake, iv));
  const auto verify = nabto::ParsePskVerifyAnswer(peer.Next());
  ASSERT_TRUE(verify);
  EXPECT_FALSE(verify->refused);
  EXPECT_EQ(verify->code, 1u);
  const auto session = nabto::SessionKeys(*nc, hello->nd, *rc, hello->rd);

  const auto query = [&](uint16_t sequence, uint32_t value) {
    return nabto::EncodeSealedDataPacket(
        kClientId, hello->connectionId, 0, sequence, std::nullopt, {},
        Words({2, value}), session.clientToDevice,
        *nabto::RandomBytes<16>());
  };
  std::string tampered = query(7, 7);
  tampered[tampered.size() - 20] ^= 1;
  peer.Send(tampered);
  // Nor does the null cipher get in.
  peer.Send(nabto::EncodeDataPacket(kClientId, hello->connectionId, 0, 8,
                                    std::nullopt, {}, Words({2, 8})));
  peer.Send(query(9, 0xdeadbeef));
  const auto ack = nabto::ParseDataPacket(peer.Next());
  ASSERT_TRUE(ack);
  EXPECT_EQ(ack->header.sequence, 9);
  EXPECT_EQ(ack->notify, 3u);
  const auto answer =
      nabto::ParseSealedDataPacket(peer.Next(), session.deviceToClient);
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->packet.header.sequence, 9);
  EXPECT_EQ(answer->packet.header.flags, nabto::kHeaderResponse);
  EXPECT_EQ(ToHex(answer->plaintext), "deadbeef");
}

// Mutations of every kind of packet it takes (bytes flipped, cut,
// lengthened), also inside live connections of both ciphers: whatever it
// makes of them, the device keeps answering.
TEST(NativeDevicePackets, SurvivesMutatedDatagrams) {
  SimulatorProcess devices = StartDevices();
  ASSERT_TRUE(devices.started());
  const std::string id = "native-3.test.nabto.example";
  Peer peer(devices.devices()[2].endpoint);
  const auto connection = peer.Connect(nabto::kAddressFlags);
  ASSERT_TRUE(connection);
  const auto handshake = nabto::HandshakeKeys(id, Array<16>(kKey));
  const nabto::Nonce nc{1};
  const nabto::Iv iv{};
  const std::string hello = nabto::EncodePskHello(
      kClientId + 1, 1, Array<16>(kKeyId), nc, handshake, iv);
  peer.Send(hello);
  const auto answer = nabto::ParsePskHelloAnswer(peer.Next(), handshake, nc);
  ASSERT_TRUE(answer && !answer->refusal);
  const std::string discovery = Words({1, 1, 0}) + id + '\0';
  const std::vector<std::string> seeds = {
      discovery,
      Words({0, 1, 0, 2, 7}),
      nabto::EncodeConnectRequest(kClientId, 2),
      hello,
      nabto::EncodePskVerify(kClientId + 1, answer->connectionId, 1, nc,
                             answer->nd, handshake, iv),
      nabto::EncodeDataPacket(kClientId, *connection, 0, 3, std::nullopt, {},
                              Words({2, 7})),
      nabto::EncodeKeepAlive(kClientId, *connection, 1),
      nabto_test::EncodeStreamPacket(kClientId, *connection, 0x1000,
                                     {nabto::kSyn, 1, 0, 5, 0, 0, {}}, {}, {}),
  };
  uint32_t state = 12345;
  const auto next = [&state] {
    state = state * 1664525u + 1013904223u;
    return state >> 8;
  };
  for (int round = 0; round < 3000; ++round) {
    std::string bytes = seeds[next() % seeds.size()];
    switch (next() % 3) {
      case 0:
        for (int flips = 1 + next() % 3; flips > 0; --flips)
          bytes[next() % bytes.size()] ^= static_cast<char>(1 + next() % 255);
        break;
      case 1:
        bytes.resize(next() % bytes.size());
        break;
      default:
        bytes.append(1 + next() % 300, static_cast<char>(next()));
        break;
    }
    peer.Send(bytes);
  }
  // Whatever came back meanwhile is read over; then a fresh query.
  Peer fresh(devices.devices()[2].endpoint);
  fresh.Send(Words({0, 99, 0, 2, 99}));
  EXPECT_EQ(ToHex(fresh.Next()), "00800000000000630000000000000063");
}

class NativeDeviceQueryTest : public nabto_test::LibraryTest {
 protected:
  void Start(const SimulatorProcess& devices, const char* keyId,
             const char* key) {
    ASSERT_TRUE(devices.started()) << "the native device did not start";
    nabto::LibraryConfig config;
    config.localDiscovery = false;
    for (const auto& device : devices.devices())
      config.extraTargets.push_back(device.endpoint);
    config.resendWaits = {std::chrono::milliseconds(200),
                          std::chrono::milliseconds(400)};
    StartLibrary(config, std::string("native-3.test.nabto.example ") + keyId +
                             " " + key + "\n");
    if (HasFatalFailure())
      return;
    char* error = nullptr;
    std::string xml;
    ASSERT_EQ(nabtoRpcSetDefaultInterface(session_, R"(<unabto_queries>
  <query name="ping.json" id="2">
    <request><parameter name="value" type="uint32"/></request>
    <response><parameter name="value" type="uint32"/></response></query>
  <query name="ping_without_value.json" id="2">
    <response><parameter name="value" type="uint32"/></response></query>
  <query name="nothing.json" id="99"/>
</unabto_queries>)",
                                          &error),
              NABTO_OK);
  }
};

// Connectionless to the first device, inside a null-cipher connection
// after the fallback to the second (twice: the second time at once), and
// encrypted to the third, whose key the key file holds.
TEST_F(NativeDeviceQueryTest, ClientQueriesEveryWay) {
  SimulatorProcess devices = StartDevices();
  Start(devices, kKeyId, kKey);
  const struct {
    const char* device;
    const char* query;
    int status;
    const char* text;  // Whole, or the start of the error JSON.
  } kCases[] = {
      {"native-1", "ping.json?value=7", NABTO_OK,
       R"({"request":{"value":7},"response":{"value":7}})"},
      {"native-2", "ping.json?value=8", NABTO_OK,
       R"({"request":{"value":8},"response":{"value":8}})"},
      {"native-2", "ping.json?value=4000000000", NABTO_OK,
       R"({"request":{"value":4000000000},"response":{"value":4000000000}})"},
      {"native-2", "nothing.json", 26,
       R"({"error":{"event":2,"header":"Unknown query")"},
      {"native-3", "ping.json?value=42", NABTO_OK,
       R"({"request":{"value":42},"response":{"value":42}})"},
      {"native-3", "nothing.json", 26,
       R"({"error":{"event":2,"header":"Unknown query")"},
      {"native-3", "ping_without_value.json", 26,
       R"({"error":{"event":3,"header":"Bad parameters")"},
  };
  for (const auto& c : kCases) {
    const auto [status, text] =
        Invoke(std::string(c.device) + ".test.nabto.example", c.query);
    EXPECT_EQ(status, c.status) << c.device << " " << c.query << ": " << text;
    EXPECT_EQ(text.substr(0, std::string(c.text).size()), c.text) << text;
  }
}

// A stream echo and queries share the device's encrypted connection.
TEST_F(NativeDeviceQueryTest, StreamAndQueriesShareTheEncryptedConnection) {
  SimulatorProcess devices = StartDevices();
  Start(devices, kKeyId, kKey);
  const std::string device = "native-3.test.nabto.example";
  nabto_stream_t stream = nullptr;
  ASSERT_EQ(nabtoStreamOpen(&stream, session_, device.c_str()), NABTO_OK);
  int32_t timeout = 20000;
  ASSERT_EQ(nabtoStreamSetOption(stream, NABTO_STREAM_OPTION_RCVTIMEO,
                                 &timeout, sizeof timeout),
            NABTO_OK);
  std::string payload(100000, '\0');
  for (size_t i = 0; i < payload.size(); ++i)
    payload[i] = static_cast<char>(i * 7 + i / 251);
  const std::string request = "echo\n" + payload;
  ASSERT_EQ(nabtoStreamWrite(stream, request.data(), request.size()),
            NABTO_OK);
  const auto [status, text] = Invoke(device, "ping.json?value=5");
  EXPECT_EQ(status, NABTO_OK) << text;
  std::string echoed;
  while (echoed.size() < 2 + payload.size()) {
    char* chunk = nullptr;
    size_t length = 0;
    if (nabtoStreamRead(stream, &chunk, &length) != NABTO_OK)
      break;
    echoed.append(chunk, length);
    nabtoFree(chunk);
  }
  EXPECT_TRUE(echoed == "+\n" + payload) << "the echo differs";
  EXPECT_EQ(nabtoStreamClose(stream), NABTO_OK);
}

// A wrong key or an unknown key id fails the query with the reason on
// standard error, and no key in it.
TEST_F(NativeDeviceQueryTest, RefusedKeysFailTheQuery) {
  const struct {
    const char* keyId;
    const char* key;
    const char* reason;
  } kCases[] = {{kKeyId, kOtherKey, "wrong key, 0x8011"},
                {kOtherKeyId, kKey, "no key for this key id"}};
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.reason);
    SimulatorProcess devices = StartDevices();
    Start(devices, c.keyId, c.key);
    testing::internal::CaptureStderr();
    const auto [status, text] =
        Invoke("native-3.test.nabto.example", "ping.json?value=1");
    const std::string errors = testing::internal::GetCapturedStderr();
    EXPECT_EQ(status, 26) << text;
    EXPECT_EQ(text.find("\"response\""), std::string::npos) << text;
    EXPECT_NE(errors.find(c.reason), std::string::npos) << errors;
    for (const char* secret : {kKey, kOtherKey, kKeyId, kOtherKeyId}) {
      EXPECT_EQ(errors.find(secret), std::string::npos) << errors;
      EXPECT_EQ(text.find(secret), std::string::npos) << text;
    }
    TearDown();
  }
}

}  // namespace
