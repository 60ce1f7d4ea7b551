// shutdown_bench DATA_FOLDER DROPS_ID DEAF_ID SILENT_ID HOST:PORT...
//
// RemoteAccessClient::Shutdown with 50 fetches and 20 stream exchanges in
// flight, as the program's end meets them after its last window closes:
// half the fetches to a device silent to connectionless queries that drops
// them inside connections too, half to one silent to them that never
// answers a connect, the streams to a device that opens them and says
// nothing. Prints one row: comparison, ratio, target, detail.

#include <atomic>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "bench/bench_rows.h"
#include "nabto/library_config.h"
#include "remote_access/remote_access_client.h"

int main(int argc, char** argv) {
  using remote_access::RemoteAccessClient;
  using Clock = std::chrono::steady_clock;
  if (argc < 6) {
    std::fprintf(stderr,
                 "usage: shutdown_bench DATA_FOLDER DROPS_ID DEAF_ID "
                 "SILENT_ID HOST:PORT...\n");
    return 2;
  }
  const std::string folder = std::string(argv[1]) + "/";
  std::ofstream(folder + remote_access::kBasicInterfaceFile)
      << R"(<unabto_queries><query name="ping.json" id="2">
<request><parameter name="value" type="uint32"/></request>
<response><parameter name="value" type="uint32"/></response></query>
</unabto_queries>)";
  std::string targets;
  for (int i = 5; i < argc; ++i)
    targets += std::string(argv[i]) + ",";
  nabto::LibraryConfig config;
  config.localDiscovery = false;
  nabto::SetLibraryConfig(config);
  if (!RemoteAccessClient::SetDiscoveryTargets(targets) ||
      RemoteAccessClient::Startup(folder) != 0) {
    std::fprintf(stderr, "shutdown_bench: the client did not start\n");
    return 1;
  }
  constexpr int kFetches = 50;
  constexpr int kStreams = 20;
  std::atomic<int> ended{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < kFetches; ++i) {
    const std::string device = argv[i % 2 ? 2 : 3];
    threads.emplace_back([&ended, device] {
      RemoteAccessClient::InvokeRpc("nabto://" + device +
                                    "/ping.json?value=1");
      ++ended;
    });
  }
  const std::string silent = argv[4];
  for (int i = 0; i < kStreams; ++i) {
    threads.emplace_back([&ended, silent] {
      RemoteAccessClient::ExchangeOverStream(silent + "?echo\n");
      ++ended;
    });
  }
  // Past the connectionless resends (3.3 s), into the fallback inside
  // connections, with every stream waiting in a read.
  std::this_thread::sleep_for(std::chrono::seconds(4));
  const auto start = Clock::now();
  RemoteAccessClient::Shutdown();
  const double seconds =
      std::chrono::duration<double>(Clock::now() - start).count();
  // The workers end on their own once the session is closed.
  const auto deadline = Clock::now() + std::chrono::seconds(60);
  while (ended.load() < kFetches + kStreams && Clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  const bool allEnded = ended.load() == kFetches + kStreams;
  bench::Row(
      "remote access: exit after the last close, 20 streams + 50 fetches "
      "(devices silent to connectionless queries) / 5 s",
      seconds / 5.0, "<= 1.00",
      std::to_string(seconds).substr(0, 5) + " s in Shutdown" +
          (allEnded ? "" : "; workers still running after 60 s"));
  for (auto& thread : threads) {
    if (allEnded)
      thread.join();
    else
      thread.detach();
  }
  return allEnded ? 0 : 1;
}
