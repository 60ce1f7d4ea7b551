// Many devices from a few simulator processes: streams to 20 devices at
// once, and discovery of 256 devices on 127.0.0.x.

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "nabto/library_config.h"
#include "nabto/nabto_client_api.h"
#include "tests/nabto/library_test.h"
#include "tests/nabto/simulator_process.h"

namespace {

using nabto_test::SimulatorProcess;

class ScaleTest : public nabto_test::LibraryTest {
 protected:
  // Every device of every simulator becomes an extra target and local discovery is off, so the
  // library reaches only these devices. A failed simulator ends Start early through ASSERT_TRUE.
  void Start(const std::vector<const SimulatorProcess*>& simulators) {
    nabto::LibraryConfig config;
    config.localDiscovery = false;
    for (const SimulatorProcess* simulator : simulators) {
      ASSERT_TRUE(simulator->started()) << "a simulator did not start";
      for (const auto& device : simulator->devices())
        config.extraTargets.push_back(device.endpoint);
    }
    StartLibrary(config);
  }
};

TEST_F(ScaleTest, StreamsToTwentyDevicesAtOnce) {
  SimulatorProcess simulator({"--id", "scale-{n}.test.nabto.example", "--count",
                              "20", "--address", "127.0.0.1", "--port", "0"},
                             20);
  Start({&simulator});
  // Threads only count successes; any failure returns without counting, and the single EXPECT
  // after the joins reports it.
  std::atomic<int> good{0};
  std::vector<std::thread> threads;
  for (const auto& device : simulator.devices()) {
    // The id is copied into the thread, so each thread keeps its own string independent of the
    // loop variable.
    threads.emplace_back([&, id = device.id] {
      nabto_stream_t stream = nullptr;
      if (nabtoStreamOpen(&stream, session_, id.c_str()) != NABTO_OK)
        return;
      const int32_t timeout = 20000;
      nabtoStreamSetOption(stream, 1, &timeout, sizeof timeout);
      // The payload ends with the device's own id, so a reply routed from another device would not
      // match.
      const std::string request = "echo\n" + std::string(20000, id[6]) + id;
      std::string echoed;
      if (nabtoStreamWrite(stream, request.data(), request.size()) ==
          NABTO_OK) {
        // The reply is "+\n" plus the request without its 5-byte "echo\n", so request.size() - 5 +
        // 2 = request.size() - 3 bytes complete it.
        while (echoed.size() < request.size() - 3) {
          char* chunk = nullptr;
          size_t length = 0;
          if (nabtoStreamRead(stream, &chunk, &length) != NABTO_OK)
            break;
          echoed.append(chunk, length);
          nabtoFree(chunk);
        }
      }
      if (echoed == "+\n" + request.substr(5))
        ++good;
      nabtoStreamClose(stream);
    });
  }
  for (auto& thread : threads)
    thread.join();
  EXPECT_EQ(good.load(), 20);
}

// Two processes of 128 devices each; every device its own address and
// port on 127.0.0.x. All of them answer within one discovery window.
TEST_F(ScaleTest, DiscoversTwoHundredFiftySixDevices) {
  // Each process serves 128 devices, each from its own base address.
  SimulatorProcess first({"--id", "many-a{n}.test.nabto.example", "--count",
                          "128", "--address", "127.0.0.1", "--port", "0"},
                         128);
  SimulatorProcess second({"--id", "many-b{n}.test.nabto.example", "--count",
                           "128", "--address", "127.0.0.100", "--port", "0"},
                          128);
  Start({&first, &second});
  char** devices = nullptr;
  int count = 0;
  ASSERT_EQ(nabtoGetLocalDevices(&devices, &count), NABTO_OK);
  std::set<std::string> found;
  for (int i = 0; i < count; ++i)
    found.insert(devices[i]);
  nabtoFree(devices);
  // Both the count and the set size must be 256, so no device is listed twice; the loop below then
  // checks each expected id.
  EXPECT_EQ(count, 256);
  EXPECT_EQ(found.size(), 256u);
  for (const SimulatorProcess* simulator : {&first, &second}) {
    for (const auto& device : simulator->devices())
      EXPECT_TRUE(found.contains(device.id)) << device.id;
  }
}

}  // namespace
