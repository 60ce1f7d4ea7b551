// Queries to a device that must be looked up each time, through the real
// device simulator losing datagrams at random both ways.

#include <fcntl.h>
#include <spawn.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "nabto/library_config.h"
#include "nabto/nabto_client_api.h"
#include "tests/support/child_process.h"

// posix_spawnp below hands the test's own environment to the simulator through this.
extern char** environ;

namespace {

using std::chrono::milliseconds;

constexpr char kDevice[] = "lossy0000001.zuv.example";
// Both the simulator script and its demo interface XML are read from this folder.
const std::string kSimulatorDir =
    std::string(VARNO_SOURCE_DIR) + "/tools/device_simulator/";

std::string ReadFile(const std::string& path) {
  std::ifstream in(path);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

// The simulator on 127.0.0.1 with --loss; its port is read from the line it
// prints once bound.
class LossySimulator {
 public:
  // A failure to make the folder or to spawn the process leaves port_ at 0, which the test treats
  // as the simulator not having started.
  LossySimulator(double loss, int seed) {
    char pattern[] = "/tmp/nabto-lossy-XXXXXX";
    if (!mkdtemp(pattern))
      return;
    folder_ = pattern;
    const std::string out = folder_ + "/out";
    const std::string script = kSimulatorDir + "device_simulator.py";
    const std::string lossText = std::to_string(loss);
    const std::string seedText = std::to_string(seed);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // The simulator's standard output goes to a file in the temporary folder, which the loop below
    // reads.
    posix_spawn_file_actions_addopen(&actions, 1, out.c_str(),
                                     O_WRONLY | O_CREAT | O_TRUNC, 0600);
    // --port 0 leaves the choice of port to the simulator, and the loop below learns the chosen
    // port from its output.
    std::vector<const char*> argv = {
        "python3", script.c_str(), "--id", kDevice, "--port", "0",
        "--loss", lossText.c_str(), "--seed", seedText.c_str(), nullptr};
    if (posix_spawnp(&pid_, "python3", &actions, nullptr,
                     const_cast<char* const*>(argv.data()), environ) != 0) {
      pid_ = -1;
    }
    posix_spawn_file_actions_destroy(&actions);
    const auto deadline = std::chrono::steady_clock::now() + milliseconds(20000);
    // Polls the output every 20 ms for up to 20 s. Only text that holds a newline counts as a
    // complete line, and the digits after its last colon become the port; a line ending in
    // ":40123" gives 40123.
    while (pid_ > 0 && port_ == 0 &&
           std::chrono::steady_clock::now() < deadline) {
      const std::string text = ReadFile(out);
      const size_t colon = text.rfind(':');
      if (text.find('\n') != std::string::npos && colon != std::string::npos)
        port_ = std::stoi(text.substr(colon + 1));
      else
        std::this_thread::sleep_for(milliseconds(20));
    }
  }
  // Ends the child first, then removes the folder that holds its output.
  ~LossySimulator() {
    if (pid_ > 0)
      test_support::EndChild(pid_);
    if (!folder_.empty())
      std::filesystem::remove_all(folder_);
  }
  uint16_t port() const { return static_cast<uint16_t>(port_); }

 private:
  std::string folder_;
  pid_t pid_ = -1;
  int port_ = 0;
};

// 10 % lost each way: a lookup and a query both cross twice. With the
// lookup sent three times in its window and the query resent, about 0.8 %
// of the queries fail; a lookup sent once fails about one in five.
TEST(LossyDiscoveryTest, QueriesFindTheirDeviceDespiteLoss) {
  // 10 % loss in the simulator, with a fixed seed passed alongside it.
  LossySimulator simulator(0.10, 7);
  ASSERT_NE(simulator.port(), 0) << "the device simulator did not start";

  nabto::LibraryConfig config;
  // With local discovery off and devices not remembered, each query must find the device again
  // through the one extra target, the simulator's loopback port.
  config.localDiscovery = false;
  config.rememberDevices = false;
  config.extraTargets = {{0x7F000001, simulator.port()}};
  nabto::SetLibraryConfig(config);
  char home[] = "/tmp/nabto-lossy-home-XXXXXX";
  ASSERT_TRUE(mkdtemp(home));
  ASSERT_EQ(nabtoStartup((std::string(home) + "/nabto").c_str()), NABTO_OK);
  nabto_handle_t session = nullptr;
  ASSERT_EQ(nabtoOpenSession(&session, "guest", ""), NABTO_OK);
  const std::string xml = ReadFile(kSimulatorDir + "demo_device.xml");
  char* error = nullptr;
  ASSERT_EQ(nabtoRpcSetDefaultInterface(session, xml.c_str(), &error),
            NABTO_OK);

  // Ten threads split the thousand queries by stride: thread 3 sends i = 3, 13, 23 and so on, so
  // each i is sent exactly once.
  constexpr int kQueries = 1000;
  constexpr int kThreads = 10;
  std::atomic<int> failures{0};
  std::atomic<int> wrong{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = t; i < kQueries; i += kThreads) {
        // 5000 + i is unique per query, so finding it in the answer shows the reply belongs to
        // this query and not to another thread's.
        const std::string value = std::to_string(5000 + i);
        const std::string address = std::string("nabto://") + kDevice +
                                    "/ping.json?value=" + value;
        char* result = nullptr;
        const int status = nabtoRpcInvoke(session, address.c_str(), &result);
        const std::string text = result ? result : "";
        nabtoFree(result);
        if (status != NABTO_OK)
          ++failures;
        else if (text.find(value) == std::string::npos)
          ++wrong;
      }
    });
  }
  for (auto& thread : threads)
    thread.join();
  // Cleanup runs before the checks, so the library and home folder are gone even when the
  // expectations below fail.
  nabtoCloseSession(session);
  nabtoShutdown();
  nabto::SetLibraryConfig(nabto::LibraryConfig());
  std::filesystem::remove_all(home);

  EXPECT_EQ(wrong.load(), 0);
  // The bound is 3 % of the queries, 30 of 1000, well above the expected rate of about 0.8 %, so
  // random loss alone should rarely trip it.
  EXPECT_LE(failures.load(), kQueries * 3 / 100)
      << failures.load() << " of " << kQueries << " queries failed";
  std::printf("lossy discovery: %d of %d queries failed\n", failures.load(),
              kQueries);
}

}  // namespace
