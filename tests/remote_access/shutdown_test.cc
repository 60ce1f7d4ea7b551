// RemoteAccessClient::Shutdown under load: fetches to devices that are
// silent to connectionless queries (so they fall back to queries inside a
// connection) and streams to a device that says nothing, all in flight.

#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "nabto/library_config.h"
#include "remote_access/remote_access_client.h"
#include "tests/nabto/simulator_process.h"

namespace remote_access {
namespace {

using nabto_test::Count;
using nabto_test::SimulatorProcess;
using std::chrono::milliseconds;
using Clock = std::chrono::steady_clock;

constexpr char kBasic[] = R"(<unabto_queries>
  <query name="ping.json" id="2">
    <request><parameter name="value" type="uint32"/></request>
    <response><parameter name="value" type="uint32"/></response></query>
</unabto_queries>)";

// Waits up to `limit` for `done`.
template <typename Done>
bool WaitFor(milliseconds limit, Done done) {
  const auto deadline = Clock::now() + limit;
  while (!done() && Clock::now() < deadline)
    std::this_thread::sleep_for(milliseconds(20));
  return done();
}

TEST(RemoteAccessShutdownTest, EndsSoonWithFetchesAndStreamsInFlight) {
  // Silent to connectionless queries; inside a connection one drops every
  // query, the other never answers the connect.
  SimulatorProcess drops({"--id", "drops-1.nabto.example", "--port", "0",
                          "--no-connectionless-queries", "--fault", "*=drop"},
                         1);
  SimulatorProcess deaf(
      {"--id", "deaf-1.nabto.example", "--port", "0",
       "--no-connectionless-queries", "--stream-fault", "connect-drop"},
      1);
  SimulatorProcess silent({"--id", "silent-1.nabto.example", "--port", "0",
                           "--stream-fault", "silent"},
                          1);
  for (const SimulatorProcess* simulator : {&drops, &deaf, &silent})
    ASSERT_TRUE(simulator->started());
  char pattern[] = "/tmp/remote-access-shutdown-XXXXXX";
  ASSERT_TRUE(mkdtemp(pattern));
  const std::string folder = std::string(pattern) + "/";
  std::ofstream(folder + kBasicInterfaceFile) << kBasic;
  nabto::LibraryConfig config;
  config.localDiscovery = false;
  nabto::SetLibraryConfig(config);
  ASSERT_TRUE(RemoteAccessClient::SetDiscoveryTargets(
      drops.endpoint().ToString() + "," + deaf.endpoint().ToString() + "," +
      silent.endpoint().ToString()));
  ASSERT_EQ(RemoteAccessClient::Startup(folder), 0);

  // Shared with the workers, which are left behind if they do not end.
  struct Work {
    std::atomic<int> ended{0};
  };
  auto work = std::make_shared<Work>();
  constexpr int kFetches = 50;
  constexpr int kStreams = 20;
  std::vector<std::thread> threads;
  for (int i = 0; i < kFetches; ++i) {
    threads.emplace_back([work, i] {
      RemoteAccessClient::InvokeRpc(std::string("nabto://") +
                                    (i % 2 ? "drops-1" : "deaf-1") +
                                    ".nabto.example/ping.json?value=1");
      ++work->ended;
    });
  }
  for (int i = 0; i < kStreams; ++i) {
    threads.emplace_back([work] {
      RemoteAccessClient::ExchangeOverStream("silent-1.nabto.example?echo\n");
      ++work->ended;
    });
  }
  // Every stream open and every fetch past its first connectionless send.
  ASSERT_TRUE(WaitFor(milliseconds(30000), [&] {
    return Count(silent.Log(), "stream-established") >= kStreams &&
           Count(drops.Log() + deaf.Log(), "connectionless-dropped") >=
               kFetches;
  }));
  // Into the fallback inside connections (the connectionless resends take
  // 3.3 s), where the program's end used to wait for them.
  std::this_thread::sleep_for(milliseconds(4000));
  const auto start = Clock::now();
  RemoteAccessClient::Shutdown();
  const double seconds =
      std::chrono::duration<double>(Clock::now() - start).count();
  std::printf("shutdown took %.2f s with %d fetches and %d streams\n", seconds,
              kFetches, kStreams);
  EXPECT_LT(seconds, 15.0);
  const bool allEnded = WaitFor(milliseconds(30000), [&] {
    return work->ended.load() == kFetches + kStreams;
  });
  EXPECT_TRUE(allEnded);
  for (auto& thread : threads) {
    if (allEnded)
      thread.join();
    else
      thread.detach();
  }
  nabto::SetLibraryConfig(nabto::LibraryConfig());
  std::filesystem::remove_all(folder);
}

}  // namespace
}  // namespace remote_access
