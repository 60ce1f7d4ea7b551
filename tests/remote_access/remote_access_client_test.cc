/*
 * Tests the process-wide `RemoteAccessClient` through its static calls. It covers `Startup`
 * statuses and `ready`, reading interface files under a size limit, mapping firmware numbers to
 * folder names, and building page addresses. It also covers rendering device lists as JSON text,
 * RPC fetches to fake devices found through discovery targets, and `Shutdown` waiting for work
 * counted by `platform::BusyCount`. Each test gets a fresh temporary folder and short library
 * timings in `SetUp`. `TearDown` shuts the client down and restores the default config, because
 * both outlive a single test.
 */
#include "remote_access/remote_access_client.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "nabto/library_config.h"
#include "nabto/nabto_client_api.h"
#include "platform/busy_count.h"
#include "tests/nabto/fake_device.h"
#include "tests/nabto/test_bytes.h"

namespace remote_access {
namespace {

using nabto_test::FakeDevice;
using std::chrono::milliseconds;

// A minimal interface with one query, "ping.json" with id 2, which takes and returns a uint32
// "value". The tests write it as the basic interface file so that `Startup` returns 0 and
// `InvokeRpc` can encode and decode a ping.
constexpr char kBasic[] = R"(<unabto_queries>
  <query name="ping.json" id="2">
    <request><parameter name="value" type="uint32"/></request>
    <response><parameter name="value" type="uint32"/></response></query>
</unabto_queries>)";

class RemoteAccessClientTest : public testing::Test {
 protected:
  void SetUp() override {
    char pattern[] = "/tmp/remote-access-test-XXXXXX";
    ASSERT_TRUE(mkdtemp(pattern));
    folder_ = std::string(pattern) + "/";
    // Local discovery is off, so only the targets the test sets are searched. The short discovery
    // window and two 100 ms resend waits make tests against unanswering devices finish quickly.
    nabto::LibraryConfig config;
    config.localDiscovery = false;
    config.discoveryWindow = milliseconds(150);
    config.resendWaits = {milliseconds(100), milliseconds(100)};
    nabto::SetLibraryConfig(config);
  }
  // The client is shut down first, because its state is static and would otherwise carry the
  // folder and session into the next test.
  void TearDown() override {
    RemoteAccessClient::Shutdown();
    nabto::SetLibraryConfig(nabto::LibraryConfig());
    std::filesystem::remove_all(folder_);
  }

  // Creates the parent folders so that nested paths such as "FW_2_03/nabto/unabto_queries.xml" can
  // be written. An existing file is overwritten.
  void Write(const std::string& relative, const std::string& text) {
    const std::filesystem::path path = folder_ + relative;
    std::filesystem::create_directories(path.parent_path());
    std::ofstream(path) << text;
  }

  std::string folder_;
};

// A missing basic interface file is reported but does not stop the session. `Startup` still
// creates the library's "nabto" home folder under the given folder.
TEST_F(RemoteAccessClientTest, StartupWithoutBasicInterfaceIsReadyAnyway) {
  EXPECT_EQ(RemoteAccessClient::Startup(folder_), kInterfaceFileUnreadable);
  EXPECT_TRUE(RemoteAccessClient::ready());
  EXPECT_TRUE(std::filesystem::is_directory(folder_ + "nabto"));
  RemoteAccessClient::Shutdown();
  EXPECT_FALSE(RemoteAccessClient::ready());
}

TEST_F(RemoteAccessClientTest, StartupStatuses) {
  Write(kBasicInterfaceFile, kBasic);
  EXPECT_EQ(RemoteAccessClient::Startup(folder_), 0);
  RemoteAccessClient::Shutdown();

  // A truncated interface gives `NABTO_INVALID_INTERFACE`, yet the client stays ready.
  Write(kBasicInterfaceFile, "<unabto_queries>");
  EXPECT_EQ(RemoteAccessClient::Startup(folder_), NABTO_INVALID_INTERFACE);
  EXPECT_TRUE(RemoteAccessClient::ready());
  RemoteAccessClient::Shutdown();

  // A file where the library's home folder belongs: no session.
  Write("nabto", "");
  // The earlier `Startup` calls made "nabto" a folder, which a file cannot be written over. The
  // folder is removed first, then a plain file is put in its place.
  std::filesystem::remove_all(folder_ + "nabto");
  Write("nabto", "");
  EXPECT_EQ(RemoteAccessClient::Startup(folder_), NABTO_HOME_FOLDER_FAILED);
  EXPECT_FALSE(RemoteAccessClient::ready());
  // Nothing to answer; the query stays pending.
  EXPECT_EQ(RemoteAccessClient::InvokeRpc("nabto://d/ping.json?value=1"),
            std::nullopt);
  // A count of zero shows that the unanswered fetch left no busy scope behind.
  EXPECT_EQ(platform::BusyCount().load(), 0);
}

// Every failing read leaves the buffer as it was. The size limit is exclusive: a file of exactly
// `kMaxInterfaceFileSize` bytes is refused, and one byte less is read whole.
TEST_F(RemoteAccessClientTest, InterfaceFiles) {
  std::string buffer = "untouched";
  RemoteAccessClient::Startup(folder_);
  EXPECT_EQ(RemoteAccessClient::ReadInterfaceFile("missing.xml", buffer),
            kInterfaceFileUnreadable);
  EXPECT_EQ(RemoteAccessClient::ReadInterfaceFile("nabto", buffer),
            kInterfaceFileUnreadable);  // A folder.
  Write("big.xml", std::string(kMaxInterfaceFileSize, 'x'));
  EXPECT_EQ(RemoteAccessClient::ReadInterfaceFile("big.xml", buffer),
            kInterfaceFileUnreadable);
  EXPECT_EQ(
      RemoteAccessClient::ReadInterfaceFile(std::string(5000, 'a'), buffer),
      kInterfaceFileUnreadable);
  EXPECT_EQ(buffer, "untouched");
  Write("fits.xml", std::string(kMaxInterfaceFileSize - 1, 'x'));
  EXPECT_EQ(RemoteAccessClient::ReadInterfaceFile("fits.xml", buffer), 0);
  EXPECT_EQ(buffer.size(), kMaxInterfaceFileSize - 1);
}

// Only the low 16 bits count: the high byte is printed in decimal and the low byte as two decimal
// digits, followed by "//". For example, 515 is 0x0203 and gives "FW_2_03//". 65795 is 0x10103 and
// keeps 0x0103, giving "FW_1_03//". -1 leaves 0xFFFF and gives "FW_255_255//".
TEST_F(RemoteAccessClientTest, FirmwareFolders) {
  const struct {
    int32_t firmwareNumber;
    const char* folder;
  } kCases[] = {
      {515, "FW_2_03//"},       {65795, "FW_1_03//"}, {256, "FW_1_00//"},
      {0x7FFF, "FW_127_255//"}, {-1, "FW_255_255//"}, {9, "FW_0_09//"},
  };
  for (const auto& c : kCases)
    EXPECT_EQ(RemoteAccessClient::FirmwareFolder(c.firmwareNumber), c.folder);
}

// Firmware 515 finds a valid interface in FW_2_03 and sets the page address. Firmware 0 returns 0
// and leaves the address empty. 65795 maps to FW_1_03, which has no file. 256 maps to FW_1_00,
// which holds broken XML. An id as long as `kDeviceIdCapacity` is refused.
TEST_F(RemoteAccessClientTest, SetDeviceInterface) {
  Write(kBasicInterfaceFile, kBasic);
  Write("FW_2_03/nabto/unabto_queries.xml", kBasic);
  Write("FW_1_00/nabto/unabto_queries.xml", "<bad");
  ASSERT_EQ(RemoteAccessClient::Startup(folder_), 0);
  std::string address;
  EXPECT_EQ(RemoteAccessClient::SetDeviceInterface("dev", 515, &address), 0);
  EXPECT_EQ(address, folder_ + "FW_2_03//static//index.html?device_id=dev");
  address.clear();
  EXPECT_EQ(RemoteAccessClient::SetDeviceInterface("dev", 0, &address), 0);
  EXPECT_EQ(address, "");
  EXPECT_EQ(RemoteAccessClient::SetDeviceInterface("dev", 65795, nullptr),
            kInterfaceFileUnreadable);
  EXPECT_EQ(RemoteAccessClient::SetDeviceInterface("dev", 256, nullptr),
            NABTO_INVALID_INTERFACE);
  EXPECT_EQ(RemoteAccessClient::SetDeviceInterface(
                std::string(kDeviceIdCapacity, 'd'), 515, nullptr),
            NABTO_INVALID_ARGUMENT);
  // Ids that would change the page address or the path never get there.
  for (const std::string id : {"dev#frag/../../..", "..", "a/b", "a?b", ""}) {
    address = "untouched";
    EXPECT_EQ(RemoteAccessClient::SetDeviceInterface(id, 515, &address),
              NABTO_INVALID_ARGUMENT)
        << id;
    EXPECT_EQ(address, "untouched") << id;
  }
  // Only the query value is percent-encoded ('#' to %23, '&' to %26, '=' to %3D, '%' to %25). The
  // path part keeps the raw name.
  EXPECT_EQ(RemoteAccessClient::BuildPackagePageAddress("FW_1_00"),
            folder_ + "FW_1_00//static//index.html?htmldd=FW_1_00?");
  EXPECT_EQ(RemoteAccessClient::BuildPackagePageAddress("F#1&x=%"),
            folder_ + "F#1&x=%//static//index.html?htmldd=F%231%26x%3D%25?");
}

// The filter keeps the vendor-pattern id and the service-suffix id and drops
// "other0000001.acme.example". Text that follows the vendor pattern, as in `vendor + "x"`, does
// not exclude an id. The last case's capacity holds the frame and one quoted id, so the second id
// is dropped, not cut.
TEST_F(RemoteAccessClientTest, DevicesText) {
  const std::string vendor = "0123456789ab.zuv.example";
  const std::string service = "x.nabto.example.more";
  const struct {
    std::vector<std::string> ids;
    size_t capacity;
    std::string text;
  } kCases[] = {
      {{}, 40000, R"({ "devices" : []})"},
      {{"other0000001.acme.example", vendor},
       40000,
       R"({ "devices" : [")" + vendor + R"("]})"},
      {{vendor, service, vendor + "x"},
       40000,
       R"({ "devices" : [")" + vendor + R"(",")" + service + R"(",")" + vendor +
           R"(x"]})"},
      // Too short for the vendor test, which looks no further than the id.
      {{"0123456789ab.zuv.exampl", "0123.zuv.example"},
       40000,
       R"({ "devices" : []})"},
      // A device on the network is not trusted: its id is escaped.
      {{"0123456789ab.zuv.example\"]}"},
       40000,
       R"({ "devices" : ["0123456789ab.zuv.example\"]}"]})"},
      // Ids of up to 497 characters: the entry and a zero fit 500 bytes.
      {{vendor + std::string(474, 'x'), vendor + std::string(473, 'x')},
       40000,
       R"({ "devices" : [")" + vendor + std::string(473, 'x') + R"("]})"},
      // What does not fit is left out; the text stays whole.
      {{vendor, service},
       18 + 26 + 2 + 1,
       R"({ "devices" : [")" + vendor + R"("]})"},
  };
  for (const auto& c : kCases)
    EXPECT_EQ(RemoteAccessClient::DevicesText(c.ids, c.capacity), c.text);
}

TEST_F(RemoteAccessClientTest, FetchesAndSearch) {
  // The fake device echoes the query back behind a reply header. This lets `InvokeRpc` show the
  // same value in both "request" and "response".
  FakeDevice device("0123456789ab.zuv.example", [](const std::string& query) {
    return std::vector<std::string>{FakeDevice::ReplyHeader(query, 0x00800000) +
                                    query.substr(16)};
  });
  // Answers discovery but returns no reply to any query.
  FakeDevice foreign("other0000001.acme.example", [](const std::string&) {
    return std::vector<std::string>();
  });
  // Targets are comma-separated "host:port" entries. A non-numeric port makes the whole list fail.
  ASSERT_TRUE(RemoteAccessClient::SetDiscoveryTargets(
      "127.0.0.1:" + std::to_string(device.port()) +
      ",127.0.0.1:" + std::to_string(foreign.port())));
  EXPECT_FALSE(RemoteAccessClient::SetDiscoveryTargets("127.0.0.1:x"));
  Write(kBasicInterfaceFile, kBasic);
  ASSERT_EQ(RemoteAccessClient::Startup(folder_), 0);

  std::string text = "untouched";
  // Both fake devices are found, but only the vendor id passes the `DevicesText` filter.
  ASSERT_EQ(RemoteAccessClient::ListLocalDevices(text, 40000), 0);
  EXPECT_EQ(text, R"({ "devices" : ["0123456789ab.zuv.example"]})");
  EXPECT_EQ(RemoteAccessClient::InvokeRpc(
                "nabto://0123456789ab.zuv.example/ping.json?value=9"),
            R"({"request":{"value":9},"response":{"value":9}})");
  // Found, but it never answers queries.
  EXPECT_TRUE(RemoteAccessClient::InvokeRpc("nabto://other0000001.acme.example/"
                                            "ping.json?value=9")
                  ->starts_with(R"({"error":{"event":4,"header":"No reply")"));
  // A string that is not a nabto address gives "Failed" rather than no answer.
  EXPECT_EQ(RemoteAccessClient::InvokeRpc("not an address"), "Failed");
  EXPECT_EQ(platform::BusyCount().load(), 0);
}

// A `BusyScope` on another thread stands in for a running fetch. `counted` makes sure `Shutdown`
// starts only once the scope is counted. `fetchEnded` being already true afterwards shows that
// `Shutdown` blocked for the 500 ms until the count fell.
TEST_F(RemoteAccessClientTest, ShutdownWaitsForRunningFetches) {
  Write(kBasicInterfaceFile, kBasic);
  ASSERT_EQ(RemoteAccessClient::Startup(folder_), 0);
  std::atomic<bool> fetchEnded{false};
  std::atomic<bool> counted{false};
  std::thread fetch([&] {
    platform::BusyScope busy;
    counted = true;
    std::this_thread::sleep_for(milliseconds(500));
    fetchEnded = true;
  });
  while (!counted)
    std::this_thread::yield();
  RemoteAccessClient::Shutdown();
  EXPECT_TRUE(fetchEnded);
  fetch.join();
  // Once shutdown has begun, fetches are left unanswered.
  EXPECT_EQ(RemoteAccessClient::InvokeRpc("nabto://d/ping.json?value=1"),
            std::nullopt);
}

}  // namespace
}  // namespace remote_access
