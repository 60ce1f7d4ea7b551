/*
 * Tests the client C API against a FakeDevice on loopback, configured as the library's only
 * discovery target with a short discovery window and three 100 ms resend waits. kInterface defines
 * seven queries, and Answer plays the device's side of each as raw bytes. Together they exercise
 * success, a device error, a lost reply, silence, a short reply, noisy replies and an echo. The
 * fixture makes a fresh home folder and device for each test, and each test starts the library
 * itself, often through StartWithInterface. TearDown shuts the library down and restores the
 * default configuration.
 */
#include "nabto/nabto_client_api.h"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "nabto/library_config.h"
#include "tests/nabto/fake_device.h"
#include "tests/nabto/test_bytes.h"

namespace {

using nabto_test::FakeDevice;
using nabto_test::Hex;
using nabto_test::Word;
using std::chrono::milliseconds;

constexpr char kDevice[] = "fake00000001.zuv.example";

constexpr char kInterface[] = R"(<unabto_queries>
  <query name="get.json" id="1">
    <response><parameter name="value" type="int16"/></response></query>
  <query name="fail.json" id="2"/>
  <query name="lost_once.json" id="3">
    <response><parameter name="value" type="uint8"/></response></query>
  <query name="silent.json" id="4"/>
  <query name="short.json" id="5">
    <response><parameter name="value" type="uint32"/></response></query>
  <query name="noise.json" id="6">
    <response><parameter name="value" type="uint8"/></response></query>
  <query name="echo.json" id="7">
    <request><parameter name="n" type="uint32"/>
      <parameter name="text" type="raw"/></request>
    <response><parameter name="n" type="uint32"/>
      <parameter name="text" type="raw"/></response></query>
</unabto_queries>)";

// Only the byte at offset 15 is read, which is enough to tell kInterface's ids 1 to 7 apart.
uint32_t QueryId(const std::string& datagram) {
  return static_cast<uint32_t>(static_cast<uint8_t>(datagram[15]));
}

// The device's side of each query of kInterface, written as bytes.
std::vector<std::string> Answer(const std::string& query, int& lostOnce) {
  // Each reply starts with a header from ReplyHeader. The word 0x00800000 marks the answers the
  // tests expect to succeed, and 0x00C00000 marks the one expected to surface as event 1, Device
  // error.
  const std::string ok = FakeDevice::ReplyHeader(query, 0x00800000);
  switch (QueryId(query)) {
    case 1:
      // The two bytes ff85 are read as int16 -123 in the Invocations case, and as uint16 65413
      // once the device interface redeclares the query.
      return {ok + Hex("ff85")};
    case 2:
      return {FakeDevice::ReplyHeader(query, 0x00C00000)};
    case 3:
      // The first request gets no reply, so the library must resend; Invocations then checks for
      // two identical requests with id 3.
      if (lostOnce++ == 0)
        return {};
      return {ok + Hex("2a")};
    case 5:
      // Three bytes where a uint32 needs four, expected to give event 6, Malformed reply.
      return {ok + Hex("000001")};
    case 6: {
      std::string wrongSequence = ok;
      // Flips the lowest bit of byte 7, inside the bytes copied from the query, so this reply no
      // longer matches its query. Of the four datagrams only the last is well formed, and the
      // expected value 3 shows that the first three are ignored.
      wrongSequence[7] = static_cast<char>(wrongSequence[7] ^ 1);
      return {wrongSequence + Hex("01"),
              FakeDevice::ReplyHeader(query, 0x00000000) + Hex("02"),
              Hex("0080"), ok + Hex("03")};
    }
    case 7:
      // Everything from byte 16 on is returned as the response, so echo.json's identical request
      // and response parameters come back unchanged.
      return {ok + query.substr(16)};
    default:
      return {};
  }
}

class NabtoClientApiTest : public testing::Test {
 protected:
  void SetUp() override {
    char pattern[] = "/tmp/nabto-test-XXXXXX";
    ASSERT_TRUE(mkdtemp(pattern));
    folder_ = pattern;
    device_ = std::make_unique<FakeDevice>(
        kDevice,
        [this](const std::string& query) { return Answer(query, lostOnce_); });
    nabto::LibraryConfig config;
    config.localDiscovery = false;
    config.extraTargets = {{0x7F000001, device_->port()}};
    // Short timings keep the cases that wait out silence or resends fast.
    config.discoveryWindow = milliseconds(150);
    config.resendWaits = {milliseconds(100), milliseconds(100),
                          milliseconds(100)};
    nabto::SetLibraryConfig(config);
  }

  void TearDown() override {
    // Shuts the library down before device_ is destroyed with the fixture; restoring the
    // configuration keeps one test's targets out of the next.
    nabtoShutdown();
    nabto::SetLibraryConfig(nabto::LibraryConfig());
    std::filesystem::remove_all(folder_);
  }

  nabto_handle_t StartWithInterface() {
    EXPECT_EQ(nabtoStartup((folder_ + "/nabto").c_str()), NABTO_OK);
    nabto_handle_t session = nullptr;
    EXPECT_EQ(nabtoOpenSession(&session, "guest", ""), NABTO_OK);
    char* error = nullptr;
    EXPECT_EQ(nabtoRpcSetDefaultInterface(session, kInterface, &error),
              NABTO_OK);
    // A successful set leaves the error pointer null.
    EXPECT_EQ(error, nullptr);
    return session;
  }

  // Status and text of one invocation.
  static std::pair<int, std::string> Invoke(nabto_handle_t session,
                                            const std::string& address) {
    char* result = nullptr;
    const int status = nabtoRpcInvoke(session, address.c_str(), &result);
    std::string text = result ? result : "(null)";
    nabtoFree(result);
    return {status, text};
  }

  std::string folder_;
  int lostOnce_ = 0;  // Touched by the device thread only.
  std::unique_ptr<FakeDevice> device_;
};

TEST_F(NabtoClientApiTest, StatusesOutsideASession) {
  nabto_handle_t session = nullptr;
  // Before nabtoStartup every call reports NABTO_API_NOT_INITIALIZED, even with a null session.
  EXPECT_EQ(nabtoOpenSession(&session, "guest", ""), NABTO_API_NOT_INITIALIZED);
  EXPECT_EQ(Invoke(session, "nabto://d/q").first, NABTO_API_NOT_INITIALIZED);
  char** devices = nullptr;
  int count = 0;
  EXPECT_EQ(nabtoGetLocalDevices(&devices, &count), NABTO_API_NOT_INITIALIZED);
  EXPECT_EQ(nabtoStartup(nullptr), NABTO_INVALID_ARGUMENT);
  // Refused where a file stands in the way of the home folder.
  const std::string file = folder_ + "/file";
  // A plain file at folder_/file makes any path beneath it impossible to create as a folder.
  fclose(fopen(file.c_str(), "w"));
  EXPECT_EQ(nabtoStartup((file + "/nabto").c_str()), NABTO_HOME_FOLDER_FAILED);

  // Startup creates missing parent folders, since a/ did not exist beforehand.
  ASSERT_EQ(nabtoStartup((folder_ + "/a/nabto").c_str()), NABTO_OK);
  EXPECT_TRUE(std::filesystem::is_directory(folder_ + "/a/nabto"));
  // Only the guest user with an empty password is accepted.
  EXPECT_EQ(nabtoOpenSession(&session, "admin", ""), NABTO_INVALID_ARGUMENT);
  EXPECT_EQ(nabtoOpenSession(&session, "guest", "x"), NABTO_INVALID_ARGUMENT);
  EXPECT_EQ(
      Invoke(reinterpret_cast<nabto_handle_t>(0x1234), "nabto://d/q").first,
      NABTO_INVALID_SESSION);
  ASSERT_EQ(nabtoOpenSession(&session, "guest", ""), NABTO_OK);
  EXPECT_EQ(nabtoRpcInvoke(session, "nabto://d/q", nullptr),
            NABTO_INVALID_ARGUMENT);
  EXPECT_EQ(nabtoCloseSession(session), NABTO_OK);
  // A closed handle stays invalid for both closing and invoking, and shutting down twice still
  // returns NABTO_OK.
  EXPECT_EQ(nabtoCloseSession(session), NABTO_INVALID_SESSION);
  EXPECT_EQ(Invoke(session, "nabto://d/q").first, NABTO_INVALID_SESSION);
  EXPECT_EQ(nabtoShutdown(), NABTO_OK);
  EXPECT_EQ(nabtoShutdown(), NABTO_OK);
}

TEST_F(NabtoClientApiTest, InterfacesAreCheckedWhenSet) {
  const nabto_handle_t session = StartWithInterface();
  char* error = nullptr;
  EXPECT_EQ(nabtoRpcSetInterface(session, kDevice, "<unabto_queries>", &error),
            NABTO_INVALID_INTERFACE);
  ASSERT_NE(error, nullptr);
  EXPECT_NE(std::string(error).find("unterminated"), std::string::npos)
      << error;
  // Error texts returned through the out parameter are freed with nabtoFree.
  nabtoFree(error);
  EXPECT_EQ(nabtoRpcSetInterface(session, nullptr, kInterface, &error),
            NABTO_INVALID_ARGUMENT);
  // A refused interface leaves the one before in place.
  EXPECT_EQ(
      Invoke(session, std::string("nabto://") + kDevice + "/get.json").first,
      NABTO_OK);
}

TEST_F(NabtoClientApiTest, Invocations) {
  const nabto_handle_t session = StartWithInterface();
  const std::string device = std::string("nabto://") + kDevice + "/";
  // Status 26 comes with an error JSON whose event number and header identify the failure. The
  // text is compared as a prefix, so only the start of each error needs to be given.
  const struct {
    std::string address;
    int status;
    std::string text;  // Whole, or the start of an error JSON.
  } kCases[] = {
      {device + "get.json", NABTO_OK,
       R"({"request":{},"response":{"value":-123}})"},
      {device + "echo.json?n=7&text=%22hi%22%0A", NABTO_OK,
       R"({"request":{"n":7,"text":"\"hi\"\n"},)"
       R"("response":{"n":7,"text":"\"hi\"\n"}})"},
      {device + "fail.json", 26,
       R"({"error":{"event":1,"header":"Device error")"},
      {device + "lost_once.json", NABTO_OK,
       R"({"request":{},"response":{"value":42}})"},
      {device + "noise.json", NABTO_OK,
       R"({"request":{},"response":{"value":3}})"},
      {device + "short.json", 26,
       R"({"error":{"event":6,"header":"Malformed reply")"},
      {device + "silent.json", 26,
       R"({"error":{"event":4,"header":"No reply","detail":"device )" +
           std::string(kDevice) + R"( did not answer \"silent.json\" (sent 3)"},
      {device + "nothing.json", 26,
       R"({"error":{"event":2,"header":"Unknown query")"},
      {device + "echo.json?n=1", 26,
       R"({"error":{"event":3,"header":"Bad parameters")"},
      {device + "echo.json?n=1&text=" + std::string(260, 'x'), 26,
       R"({"error":{"event":7,"header":"Request too large")"},
      {"nabto://nobody.zuv.example/get.json", 26,
       R"({"error":{"event":5,"header":"Device not found")"},
      {"http://example/", NABTO_INVALID_ARGUMENT, "(null)"},
      {"", NABTO_INVALID_ARGUMENT, "(null)"},
  };
  // In the echo case, %22 and %0A are decoded to a quote and a newline, which come back
  // JSON-escaped in both request and response; the 260-byte text is expected to give event 7.
  for (const auto& c : kCases) {
    const auto [status, text] = Invoke(session, c.address);
    EXPECT_EQ(status, c.status) << c.address;
    EXPECT_TRUE(text.starts_with(c.text)) << c.address << "\n" << text;
  }
  // The lost reply's request went out twice, the same bytes both times.
  std::vector<std::string> lost;
  // queries() holds every application datagram the device received during the cases, so id 3
  // appears once per send.
  for (const std::string& query : device_->queries()) {
    if (QueryId(query) == 3)
      lost.push_back(query);
  }
  // Exactly two: the lost first send and the answered resend, with identical bytes.
  ASSERT_EQ(lost.size(), 2u);
  EXPECT_EQ(lost[0], lost[1]);
}

TEST_F(NabtoClientApiTest, DeviceInterfaceComesBeforeTheDefault) {
  const nabto_handle_t session = StartWithInterface();
  char* error = nullptr;
  // The device's own interface redeclares get.json with a uint16 parameter named other.
  ASSERT_EQ(nabtoRpcSetInterface(session, kDevice, R"(<unabto_queries>
      <query name="get.json" id="1"><response>
        <parameter name="other" type="uint16"/></response></query>
      </unabto_queries>)",
                                 &error),
            NABTO_OK);
  EXPECT_EQ(
      Invoke(session, std::string("nabto://") + kDevice + "/get.json"),
      std::make_pair(
          0, std::string(R"({"request":{},"response":{"other":65413}})")));
  // Queries it lacks come from the default interface.
  EXPECT_EQ(
      Invoke(session, std::string("nabto://") + kDevice + "/lost_once.json")
          .first,
      NABTO_OK);
}

TEST_F(NabtoClientApiTest, ConcurrentInvocationsEachGetTheirOwnAnswer) {
  const nabto_handle_t session = StartWithInterface();
  std::atomic<int> wrong{0};
  std::vector<std::thread> threads;
  // Eight threads make 25 echo calls each. n = t * 1000 + i is unique to one call, so a match on
  // both n and the text t<n> proves each reply reached its own caller.
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 25; ++i) {
        const std::string n = std::to_string(t * 1000 + i);
        const auto [status, text] =
            Invoke(session, std::string("nabto://") + kDevice +
                                "/echo.json?n=" + n + "&text=t" + n);
        if (status != 0 ||
            text.find("\"response\":{\"n\":" + n + ",\"text\":\"t" + n +
                      "\"}") == std::string::npos) {
          ++wrong;
        }
      }
    });
  }
  for (std::thread& thread : threads)
    thread.join();
  EXPECT_EQ(wrong, 0);
}

TEST_F(NabtoClientApiTest, LocalDevicesOnceEach) {
  // A second device that ignores every query; it only needs to answer discovery.
  FakeDevice second("fake00000002.zuv.example", [](const std::string&) {
    return std::vector<std::string>();
  });
  nabto::LibraryConfig config = nabto::GetLibraryConfig();
  // The first device twice: it answers twice and is listed once.
  config.extraTargets = {{0x7F000001, device_->port()},
                         {0x7F000001, second.port()},
                         {0x7F000001, device_->port()}};
  // Appending the first entry again gives four targets, three of them the first device's port, yet
  // each id must be listed only once.
  config.extraTargets.push_back(config.extraTargets[0]);
  nabto::SetLibraryConfig(config);
  StartWithInterface();
  char** devices = nullptr;
  int count = 0;
  ASSERT_EQ(nabtoGetLocalDevices(&devices, &count), NABTO_OK);
  std::vector<std::string> ids(devices, devices + count);
  // The array is freed with nabtoFree once its strings have been copied into ids.
  nabtoFree(devices);
  // Sorting removes any dependence on the order in which the devices answered.
  std::sort(ids.begin(), ids.end());
  EXPECT_EQ(ids, (std::vector<std::string>{"fake00000001.zuv.example",
                                           "fake00000002.zuv.example"}));
}

}  // namespace

namespace {

// The key file fails closed: a refused file, a malformed line for the
// device or a key (until its connection can be encrypted) keep every query
// and stream to that device off the wire, with the reason and no key.
TEST_F(NabtoClientApiTest, KeyFileFailsClosed) {
  const nabto_handle_t session = StartWithInterface();
  const std::string keys = folder_ + "/nabto/device_keys";
  const std::string key = "a1b2c3d4e5f60718293a4b5c6d7e8f90";
  const std::string line =
      std::string(kDevice) + " 00112233445566778899aabbccddeeff " + key + "\n";
  const struct {
    const char* name;
    std::string text;
    mode_t mode;
    const char* reason;
  } kCases[] = {
      {"readable by others", line, 0644, "readable by group or others"},
      {"malformed line", "# keys\n" + std::string(kDevice) + " 0011 " + key,
       0600, "malformed line 2"},
      {"a key", line, 0600, "has a preshared key"},
  };
  // stamp gives each rewrite a distinct, increasing modification time: times[0] leaves the access
  // time alone, and times[1] sets a fixed base plus the stamp.
  int stamp = 0;
  // The first and third cases write the same line and differ only in file mode. Each case must
  // refuse with event 1 and its reason, never include the key, send nothing to the device and
  // refuse a stream.
  for (const auto& c : kCases) {
    {
      FILE* file = fopen(keys.c_str(), "w");
      ASSERT_TRUE(file);
      fputs(c.text.c_str(), file);
      fclose(file);
    }
    ASSERT_EQ(chmod(keys.c_str(), c.mode), 0);
    const timespec times[2] = {{0, UTIME_OMIT}, {1700000000 + ++stamp, 0}};
    ASSERT_EQ(utimensat(AT_FDCWD, keys.c_str(), times, 0), 0);
    const size_t before = device_->queries().size();
    const auto [status, text] =
        Invoke(session, std::string("nabto://") + kDevice + "/get.json");
    EXPECT_EQ(status, 26) << c.name;
    EXPECT_NE(text.find(R"({"error":{"event":1,"header":"Device error")"),
              std::string::npos)
        << c.name << ": " << text;
    EXPECT_NE(text.find(c.reason), std::string::npos) << c.name << ": " << text;
    // a1b2c3 is the start of the key, so finding it would mean the key appeared in the error text.
    EXPECT_EQ(text.find("a1b2c3"), std::string::npos) << text;
    EXPECT_EQ(device_->queries().size(), before) << c.name;
    nabto_stream_t stream = nullptr;
    EXPECT_EQ(nabtoStreamOpen(&stream, session, kDevice), NABTO_CONNECT_FAILED)
        << c.name;
  }
  // A key for another device leaves this one as it was.
  {
    FILE* file = fopen(keys.c_str(), "w");
    ASSERT_TRUE(file);
    fputs(("other.device 00112233445566778899aabbccddeeff " + key).c_str(),
          file);
    fclose(file);
  }
  const timespec times[2] = {{0, UTIME_OMIT}, {1700000000 + ++stamp, 0}};
  ASSERT_EQ(utimensat(AT_FDCWD, keys.c_str(), times, 0), 0);
  // With a key only for other.device, this device is queried normally again.
  EXPECT_EQ(Invoke(session, std::string("nabto://") + kDevice + "/get.json")
                .first,
            NABTO_OK);
}

}  // namespace
