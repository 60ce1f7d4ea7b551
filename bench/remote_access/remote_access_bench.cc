// remote_access_bench INTERFACE_XML DEVICE_ID HOST:PORT [HOST:PORT...]
//
// Against simulated devices already running: the library's RPC round trip
// beside a bare UDP request/reply to the same device in the same run
// (interleaved blocks), throughput with 10 and 100 invocations at once
// beside the same number of bare requesters, and discovery of every given
// device. Prints rows: comparison, ratio, target, detail (tab-separated).

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "bench/bench_rows.h"
#include "nabto/endpoint.h"
#include "nabto/library_config.h"
#include "nabto/nabto_client_api.h"

namespace {

using bench::Row;

using Clock = std::chrono::steady_clock;

// 3000 timed pings per carrier, taken in 30 alternating blocks of 100.
constexpr int kLatencyRounds = 3000;
constexpr int kBlock = 100;
// The calls are split evenly over the threads: 400 per thread at 10 threads, 40 per thread at 100.
constexpr int kThroughputTotal = 4000;
constexpr int kDiscoveryRuns = 5;

double Micros(Clock::duration d) {
  return std::chrono::duration<double, std::micro>(d).count();
}

double Percentile(std::vector<double> values, double p) {
  std::sort(values.begin(), values.end());
  // The index is p times the count, capped at the last element. With 3000 values, p 0.99 picks
  // index 2970; with 5 discovery runs, p 0.5 picks index 2, the middle one.
  const size_t index =
      std::min(values.size() - 1,
               static_cast<size_t>(p * static_cast<double>(values.size())));
  return values[index];
}

// A requester that speaks the query protocol by hand: the floor the library
// is measured against.
class BareRequester {
 public:
  explicit BareRequester(const nabto::Endpoint& device) {
    descriptor_ = socket(AF_INET, SOCK_DGRAM, 0);
    const sockaddr_in address = device.ToSockaddr();
    // Connecting the UDP socket lets send and recv work without an address, and the kernel passes
    // on only datagrams from that device.
    connect(descriptor_, reinterpret_cast<const sockaddr*>(&address),
            sizeof address);
  }
  ~BareRequester() { close(descriptor_); }

  // ping.json (query 2) with one uint32; true when its reply came.
  bool Ping(uint32_t value) {
    // Each ping gets a fresh sequence number, so its reply can be told apart from late replies to
    // earlier pings.
    const uint32_t sequence = ++sequence_;
    const uint32_t words[5] = {0, htonl(sequence), 0, htonl(2), htonl(value)};
    send(descriptor_, words, sizeof words, 0);
    char reply[1500];
    while (true) {
      pollfd waiting{descriptor_, POLLIN, 0};
      // Each wait lasts up to one second. A silent device makes Ping return false.
      if (poll(&waiting, 1, 1000) <= 0)
        return false;
      const ssize_t size = recv(descriptor_, reply, sizeof reply, 0);
      uint32_t replySequence;
      // Datagrams shorter than 16 bytes, and replies with another sequence number, are dropped,
      // and the wait starts again.
      if (size < 16)
        continue;
      std::memcpy(&replySequence, reply + 4, 4);
      if (ntohl(replySequence) == sequence)
        return true;
    }
  }

 private:
  int descriptor_ = -1;
  uint32_t sequence_ = 0x10000;
};

bool LibraryPing(nabto_handle_t session,
                 const std::string& device,
                 uint32_t value) {
  const std::string address =
      "nabto://" + device + "/ping.json?value=" + std::to_string(value);
  char* result = nullptr;
  // The result is freed whatever the status, and success depends on the status alone.
  const int status = nabtoRpcInvoke(session, address.c_str(), &result);
  nabtoFree(result);
  return status == NABTO_OK;
}

// Invocations per second with `concurrency` threads doing `total` in all.
template <typename Body>
double Throughput(int concurrency, Body body) {
  std::atomic<int> failures{0};
  const auto start = Clock::now();
  std::vector<std::thread> threads;
  for (int t = 0; t < concurrency; ++t) {
    // t is passed to the body so that each thread can use its own bare requester.
    threads.emplace_back([&, t] {
      for (int i = 0; i < kThroughputTotal / concurrency; ++i) {
        if (!body(t, static_cast<uint32_t>(i)))
          ++failures;
      }
    });
  }
  for (std::thread& thread : threads)
    thread.join();
  const double seconds =
      std::chrono::duration<double>(Clock::now() - start).count();
  if (failures > 0)
    std::fprintf(stderr, "bench: %d failed invocations\n", failures.load());
  // The rate counts the calls actually made, after integer division, and includes failed ones.
  return (kThroughputTotal / concurrency) * concurrency / seconds;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 4) {
    std::fprintf(stderr,
                 "usage: %s INTERFACE_XML DEVICE_ID HOST:PORT [HOST:PORT...]\n",
                 argv[0]);
    return 2;
  }
  std::stringstream xml;
  xml << std::ifstream(argv[1]).rdbuf();
  const std::string device = argv[2];
  nabto::LibraryConfig config;
  // Local discovery is turned off. Only the endpoints given on the command line are targets.
  config.localDiscovery = false;
  for (int i = 3; i < argc; ++i) {
    const auto endpoint = nabto::ParseEndpoint(argv[i]);
    if (!endpoint) {
      std::fprintf(stderr, "bench: bad endpoint %s\n", argv[i]);
      return 2;
    }
    config.extraTargets.push_back(*endpoint);
  }
  nabto::SetLibraryConfig(config);
  const std::string home =
      (std::filesystem::temp_directory_path() / "remote_access_bench").string();
  nabto_handle_t session = nullptr;
  char* error = nullptr;
  if (nabtoStartup(home.c_str()) != NABTO_OK ||
      nabtoOpenSession(&session, "guest", "") != NABTO_OK ||
      nabtoRpcSetDefaultInterface(session, xml.str().c_str(), &error) !=
          NABTO_OK) {
    std::fprintf(stderr, "bench: the library did not start\n");
    return 1;
  }

  // Discovery: from the call to the result.
  std::vector<double> discovery;
  int found = 0;
  for (int run = 0; run < kDiscoveryRuns; ++run) {
    char** devices = nullptr;
    const auto start = Clock::now();
    // found is overwritten on every run, so the row reports the last run's count.
    nabtoGetLocalDevices(&devices, &found);
    discovery.push_back(Micros(Clock::now() - start));
    nabtoFree(devices);
  }
  // Converts the window to microseconds, the unit of the discovery times. For example, a 500 ms
  // window and a 520000 us median give a ratio of 1.04.
  const double window = config.discoveryWindow.count() * 1000.0;
  const double discoveryMedian = Percentile(discovery, 0.5);
  Row("remote access: discovery, " + std::to_string(argc - 3) +
          " devices / collection window",
      discoveryMedian / window, "<= 1.10",
      "median " + std::to_string(static_cast<int>(discoveryMedian / 1000)) +
          " ms of " + std::to_string(kDiscoveryRuns) + " calls, " +
          std::to_string(found) + " found, window " +
          std::to_string(config.discoveryWindow.count()) + " ms");

  const nabto::Endpoint target = config.extraTargets.front();
  BareRequester bare(target);
  // 200 untimed pings on each carrier warm both paths before measuring.
  for (int i = 0; i < 200; ++i) {
    LibraryPing(session, device, static_cast<uint32_t>(i));
    bare.Ping(static_cast<uint32_t>(i));
  }
  std::vector<double> library;
  std::vector<double> floor;
  for (int done = 0; done < kLatencyRounds; done += kBlock) {
    // Each round times a bare block first and then a library block, so load changing over time
    // falls on both alike.
    for (int i = 0; i < kBlock; ++i) {
      const auto start = Clock::now();
      bare.Ping(static_cast<uint32_t>(i));
      floor.push_back(Micros(Clock::now() - start));
    }
    for (int i = 0; i < kBlock; ++i) {
      const auto start = Clock::now();
      LibraryPing(session, device, static_cast<uint32_t>(i));
      library.push_back(Micros(Clock::now() - start));
    }
  }
  for (const double p : {0.5, 0.99}) {
    const double ours = Percentile(library, p);
    const double theirs = Percentile(floor, p);
    const std::string name = p == 0.5 ? "p50" : "p99";
    char detail[200];
    std::snprintf(detail, sizeof detail,
                  "library %.0f us, bare UDP %.0f us, added %.0f us; %d each, "
                  "loopback, simulated device",
                  ours, theirs, ours - theirs, kLatencyRounds);
    Row("remote access: RPC round trip " + name + " / bare UDP", ours / theirs,
        p == 0.5 ? "<= 1.5" : "<= 1.5, +1 ms", detail);
  }

  for (const int concurrency : {10, 100}) {
    const double ours = Throughput(concurrency, [&](int, uint32_t i) {
      return LibraryPing(session, device, i);
    });
    // Fresh requesters, one socket per thread, are built for each concurrency. Library calls share
    // the one session.
    std::vector<std::unique_ptr<BareRequester>> requesters;
    for (int t = 0; t < concurrency; ++t)
      requesters.push_back(std::make_unique<BareRequester>(target));
    const double theirs = Throughput(concurrency, [&](int t, uint32_t i) {
      return requesters[static_cast<size_t>(t)]->Ping(i);
    });
    char detail[200];
    std::snprintf(detail, sizeof detail,
                  "library %.0f/s, bare UDP %.0f/s; %d invocations, one "
                  "simulated device",
                  ours, theirs, kThroughputTotal);
    Row("remote access: throughput, " + std::to_string(concurrency) +
            " at once / bare UDP",
        ours / theirs, ">= 0.67", detail);
  }
  nabtoCloseSession(session);
  nabtoShutdown();
  // The library's home folder in the temp directory is removed only after the session is closed
  // and the library is shut down.
  std::filesystem::remove_all(home);
  return 0;
}
