// rpc_bench INTERFACE_XML KEY_ID KEY
//           NATIVE_TARGETS PLAIN_ID INSIDE_ID KEYED_ID
//           PYTHON_TARGETS PLAIN_ID INSIDE_ID KEYED_ID
//
// Against each of two device processes serving three devices (the native
// device, judged, and the Python simulator, reported: its own cost per
// query hides ours): the library's RPC round trip connectionless
// (PLAIN_ID), inside a null-cipher connection (INSIDE_ID answers queries
// only there) and inside an encrypted connection (KEYED_ID, whose key the
// key file holds), in interleaved blocks of the same run; and the client's
// CPU time per query for each. Beside them the device's own share: the
// same query by hand, connectionless and inside either connection,
// with no library. TARGETS are HOST:PORT,... Prints rows: comparison,
// ratio, target, detail (tab-separated).

#include <sys/resource.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "bench/bench_rows.h"
#include "nabto/connection_packet.h"
#include "nabto/endpoint.h"
#include "nabto/library_config.h"
#include "nabto/nabto_client_api.h"
#include "nabto/psk_cipher.h"
#include "nabto/rpc_codec.h"
#include "nabto/udp_socket.h"

namespace {

using bench::Median;
using bench::Row;

using Clock = std::chrono::steady_clock;

// Measures the library's ping.json round trip to each of two device processes over three paths
// (connectionless, inside a null-cipher connection, inside an encrypted connection) beside
// hand-built requests that give the device's own floor. main reads the interface XML and the
// targets, writes one key file naming each process's keyed device, starts one library session and
// warms every path with 50 queries. Measure then runs kRounds rounds per process: in each round, a
// block of bare pings per requester, then a block per library path, so that drifting machine load
// touches every sample set alike. Medians of those samples become the rows, while failed queries
// are only counted and reported on stderr.
constexpr int kRounds = 30;
// Queries per block: CPU time is sampled only at block edges, so per-query CPU is a block's total
// over 100, and each path ends with 30 × 100 = 3000 trips.
constexpr int kBlock = 100;

double Micros(Clock::duration d) {
  return std::chrono::duration<double, std::micro>(d).count();
}

// Counts as success only when the call returns NABTO_OK with a result whose JSON echoes the same
// value, e.g. value 7 must contain "response":{"value":7}.
bool Ping(nabto_handle_t session, const std::string& device, uint32_t value) {
  const std::string address =
      "nabto://" + device + "/ping.json?value=" + std::to_string(value);
  char* result = nullptr;
  const int status = nabtoRpcInvoke(session, address.c_str(), &result);
  const bool ok =
      status == NABTO_OK && result &&
      std::string(result).find("\"response\":{\"value\":" +
                               std::to_string(value) + "}") !=
          std::string::npos;
  nabtoFree(result);
  return ok;
}

// ping.json (query 2) by hand: connectionless, or inside a null-cipher or
// encrypted connection of its own. The floor the library is measured
// against.
class BareRequester {
 public:
  enum class Kind { kConnectionless, kNullCipher, kEncrypted };

  // Connectionless needs no setup; null-cipher does one connect exchange; encrypted does the PSK
  // hello and verify, then builds the two direction ciphers. Any failed step returns early with
  // connectionId_ empty, which ready() reports.
  BareRequester(const nabto::Endpoint& device, Kind kind,
                const std::string& deviceId = {},
                const nabto::Key128& keyId = {},
                const nabto::Key128& key = {})
      : device_(device),
        socket_(nabto::UdpSocket::Open(false)),
        kind_(kind) {
    if (!socket_ || kind == Kind::kConnectionless)
      return;
    // One deadline covers the whole handshake, so both encrypted exchanges share this single
    // second.
    const auto deadline = Clock::now() + std::chrono::seconds(1);
    if (kind == Kind::kNullCipher) {
      socket_->SendTo(device_, nabto::EncodeConnectRequest(kClientId, 7));
      const auto reply = socket_->Receive(deadline);
      if (!reply)
        return;
      const auto response = nabto::ParseConnectResponse(reply->bytes);
      if (response && response->status == nabto::kConnectAccepted)
        connectionId_ = response->connectionId;
      return;
    }
    // Fresh client nonces for hello and verify; if randomness or the IV pool fails, the requester
    // is left not ready.
    const auto nc = nabto::RandomBytes<nabto::kNonceSize>();
    const auto rc = nabto::RandomBytes<nabto::kNonceSize>();
    const auto iv = ivs_.Next();
    if (!nc || !rc || !iv)
      return;
    const auto handshake = nabto::HandshakeKeys(deviceId, key);
    socket_->SendTo(device_, nabto::EncodePskHello(kClientId, 7, keyId, *nc,
                                                   handshake, *iv));
    const auto hello = socket_->Receive(deadline);
    const auto answer =
        hello ? nabto::ParsePskHelloAnswer(hello->bytes, handshake, *nc)
              : std::nullopt;
    if (!answer || answer->refusal)
      return;
    socket_->SendTo(device_, nabto::EncodePskVerify(
                                 kClientId, answer->connectionId, 7, *rc,
                                 answer->nd, handshake, *iv));
    const auto verify = socket_->Receive(deadline);
    const auto verified =
        verify ? nabto::ParsePskVerifyAnswer(verify->bytes) : std::nullopt;
    if (!verified || verified->refused)
      return;
    // Session keys mix both sides' nonces, so they exist only after a verify that was not refused.
    const auto session =
        nabto::SessionKeys(*nc, answer->nd, *rc, answer->rd);
    sealer_ = std::make_unique<nabto::DirectionCipher>(
        session.clientToDevice, nabto::DirectionCipher::Use::kSeal);
    opener_ = std::make_unique<nabto::DirectionCipher>(
        session.deviceToClient, nabto::DirectionCipher::Use::kOpen);
    connectionId_ = answer->connectionId;
  }

  // Measure checks this before any timing, so a half-made requester never yields samples.
  bool ready() const {
    return socket_ && (connectionId_ || kind_ == Kind::kConnectionless);
  }

  bool Ping(uint32_t value) {
    // Skips zero: when ++sequence_ wraps to 0 it increments again, so 65535 is followed by 1.
    const uint16_t sequence = ++sequence_ ? sequence_ : ++sequence_;
    std::string request;
    std::string plaintext;
    // Query id 2 then the value, each as a uint32.
    nabto::AppendUint32(plaintext, 2);
    nabto::AppendUint32(plaintext, value);
    if (kind_ == Kind::kNullCipher) {
      request = nabto::EncodeDataPacket(kClientId, *connectionId_, 0, sequence,
                                        std::nullopt, {}, plaintext);
    } else if (kind_ == Kind::kEncrypted) {
      const auto iv = ivs_.Next();
      if (!iv)
        return false;
      request = nabto::EncodeSealedDataPacket(kClientId, *connectionId_, 0,
                                              sequence, std::nullopt, {},
                                              plaintext, *sealer_, *iv);
    } else {
      // Five 32-bit words with the sequence in the second; the reply check reads offset 4 for that
      // same sequence.
      for (const uint32_t word : {0u, uint32_t{sequence}, 0u, 2u, value})
        nabto::AppendUint32(request, word);
    }
    socket_->SendTo(device_, request);
    const auto deadline = Clock::now() + std::chrono::seconds(1);
    // Replies that don't match are skipped until the deadline, so a late answer to an earlier
    // sequence is not counted as this one.
    while (auto reply = socket_->Receive(deadline)) {
      if (kind_ == Kind::kConnectionless) {
        if (reply->bytes.size() >= 8 &&
            nabto::ReadUint32(reply->bytes, 4) == sequence) {
          return true;
        }
        continue;
      }
      // The acknowledgement comes first, in clear; the answer holds the
      // cipher.
      if (kind_ == Kind::kEncrypted) {
        // Only packets that open under opener_ with this sequence count; sealed_ is a member
        // buffer reused by every call.
        if (nabto::ParseSealedDataPacket(reply->bytes, *opener_, sealed_) &&
            sealed_.packet.header.sequence == sequence) {
          return true;
        }
        continue;
      }
      // The acknowledgement carries the same sequence without a cipher, so hasCipher tells the
      // answer apart from it.
      const auto packet = nabto::ParseDataPacket(reply->bytes);
      if (packet && packet->header.sequence == sequence && packet->hasCipher)
        return true;
    }
    return false;
  }

 private:
  static constexpr uint32_t kClientId = 0x00B0B0B0;

  nabto::Endpoint device_;
  std::optional<nabto::UdpSocket> socket_;
  Kind kind_;
  std::optional<uint32_t> connectionId_;
  uint16_t sequence_ = 0;
  nabto::IvPool ivs_;
  std::unique_ptr<nabto::DirectionCipher> sealer_;
  std::unique_ptr<nabto::DirectionCipher> opener_;
  nabto::SealedDataPacket sealed_;
};

// Two hex digits per byte into at most 16 bytes; a shorter string leaves trailing bytes zero and
// an odd final digit is ignored, e.g. "0a1b" gives 0x0a, 0x1b, then zeros. std::stoi throws on a
// non-hex pair.
nabto::Key128 KeyBytes(const std::string& hex) {
  nabto::Key128 out{};
  for (size_t i = 0; i < out.size() && 2 * i + 1 < hex.size(); ++i)
    out[i] = static_cast<uint8_t>(std::stoi(hex.substr(2 * i, 2), nullptr, 16));
  return out;
}

// trips holds one sample per query and cpu one per block; failures includes the warm-up queries
// from main.
struct Path {
  std::string name;
  std::string device;
  std::vector<double> trips;  // us
  std::vector<double> cpu;    // us per query, one per block
  int failures = 0;
};

// One device process and its three devices.
struct Devices {
  std::string name;
  // Only a judged process gets numeric targets; the other's rows are marked "report".
  bool judged = false;
  std::vector<nabto::Endpoint> targets;
  std::vector<Path> paths;
};

// Interleaved blocks of the bare floors and the three paths; the rows.
void Measure(nabto_handle_t session, Devices& devices,
             const nabto::Key128& keyId, const nabto::Key128& key) {
  // main fixes the order: 0 connectionless, 1 null-cipher, 2 encrypted, and bare follows the same
  // order, so floors[i] pairs with paths[i].
  std::vector<Path>& paths = devices.paths;
  // The floors: on the first device (it answers both ways), and on the
  // keyed one.
  using Kind = BareRequester::Kind;
  std::vector<BareRequester> bare;
  bare.emplace_back(devices.targets.front(), Kind::kConnectionless);
  bare.emplace_back(devices.targets.front(), Kind::kNullCipher);
  // The encrypted handshake derives its keys from the keyed device's id, so it must be
  // paths[2].device and the last target.
  bare.emplace_back(devices.targets.back(), Kind::kEncrypted,
                    paths[2].device, keyId, key);
  // One requester that failed to start suppresses every row for this process.
  for (const BareRequester& requester : bare) {
    if (!requester.ready()) {
      std::fprintf(stderr, "rpc_bench: no bare requester (%s)\n",
                   devices.name.c_str());
      return;
    }
  }
  std::vector<std::vector<double>> floors(bare.size());
  int bareFailures = 0;
  for (int round = 0; round < kRounds; ++round) {
    for (size_t b = 0; b < bare.size(); ++b) {
      for (int i = 0; i < kBlock; ++i) {
        const auto start = Clock::now();
        if (!bare[b].Ping(static_cast<uint32_t>(i)))
          ++bareFailures;
        floors[b].push_back(Micros(Clock::now() - start));
      }
    }
    for (Path& path : paths) {
      // Process CPU before and after the block; the difference over kBlock is the mean CPU per
      // query for this block.
      const double cpu = bench::CpuSeconds() * 1e6;
      for (int i = 0; i < kBlock; ++i) {
        const auto start = Clock::now();
        // round * i is 0 throughout round 0 and for i = 0, but the echo check still verifies each
        // value.
        if (!Ping(session, path.device, static_cast<uint32_t>(round * i)))
          ++path.failures;
        path.trips.push_back(Micros(Clock::now() - start));
      }
      path.cpu.push_back((bench::CpuSeconds() * 1e6 - cpu) / kBlock);
    }
  }
  const std::string against = " (" + devices.name + ")";
  const Path& base = paths[0];
  const double baseTrip = Median(base.trips);
  const double baseCpu = Median(base.cpu);
  const double floorOut = Median(floors[0]);
  // Starts at 1: every row compares a connection path or its floor with index 0, the
  // connectionless one.
  for (size_t i = 1; i < paths.size(); ++i) {
    const double floor = Median(floors[i]);
    char detail[200];
    std::snprintf(detail, sizeof detail,
                  "median %.1f us vs %.1f us: the device's own share, no "
                  "library",
                  floor, floorOut);
    Row("bare query by hand, " + paths[i].name + " vs connectionless" +
            against,
        floor / floorOut, "report", detail);
    const double inside = Median(paths[i].trips);
    std::snprintf(detail, sizeof detail,
                  "%.1f us (%.1f - %.1f) vs %.1f us (%.1f - %.1f)",
                  inside - floor, inside, floor, baseTrip - floorOut,
                  baseTrip, floorOut);
    // Each path's trip minus its own floor, e.g. inside 300 and floor 250 give 50 us, base 120 and
    // floorOut 100 give 20 us, ratio 2.5; the denominator is held at 0.1 us or more.
    Row("library's own time per query over the bare floor, " +
            paths[i].name + " vs connectionless" + against,
        // Under load either difference may come out near zero or below:
        // the detail then says more than the ratio.
        std::max(inside - floor, 0.0) /
            std::max(baseTrip - floorOut, 0.1),
        "report",
        detail);
  }
  for (size_t i = 1; i < paths.size(); ++i) {
    const Path& path = paths[i];
    const double trip = Median(path.trips);
    const double cpu = Median(path.cpu);
    char detail[200];
    std::snprintf(detail, sizeof detail,
                  "median %.1f us vs %.1f us; %d queries each, interleaved "
                  "blocks, one device process",
                  trip, baseTrip, kRounds * kBlock);
    // Judged targets: 1.20 for the null-cipher path, 1.40 for the encrypted one.
    const char* target =
        !devices.judged ? "report" : i == 1 ? "<= 1.20" : "<= 1.40";
    Row("RPC round trip, " + path.name + " vs connectionless" + against,
        trip / baseTrip, target, detail);
    std::snprintf(detail, sizeof detail,
                  "%.1f us vs %.1f us per query (median of %d blocks)", cpu,
                  baseCpu, kRounds);
    // baseCpu is held at 1e-3 us or more so the ratio stays finite.
    Row("client CPU per query, " + path.name + " vs connectionless" +
            against,
        cpu / std::max(baseCpu, 1e-3), "report", detail);
  }
  if (bareFailures > 0) {
    std::fprintf(stderr, "rpc_bench: %d failed bare queries (%s)\n",
                 bareFailures, devices.name.c_str());
  }
}

}  // namespace

int main(int argc, char** argv) {
  // Program name, three shared arguments, then four per process (targets and three ids) for two
  // processes.
  if (argc != 12) {
    std::fprintf(stderr,
                 "usage: %s INTERFACE_XML KEY_ID KEY NATIVE_TARGETS PLAIN_ID "
                 "INSIDE_ID KEYED_ID PYTHON_TARGETS PLAIN_ID INSIDE_ID "
                 "KEYED_ID\n",
                 argv[0]);
    return 2;
  }
  std::stringstream xml;
  // The whole file is read into memory; an unreadable file leaves it empty and the library's
  // interface call decides.
  xml << std::ifstream(argv[1]).rdbuf();
  const std::string keyId = argv[2], key = argv[3];
  std::vector<Devices> processes = {{"native device", true, {}, {}},
                                    {"Python simulator", false, {}, {}}};
  nabto::LibraryConfig config;
  config.localDiscovery = false;
  for (size_t p = 0; p < processes.size(); ++p) {
    // argv + 4 for the native process, argv + 8 for the Python one; group[0] is the target list
    // and group[1..3] the three ids.
    char** group = argv + 4 + 4 * p;
    std::stringstream targets(group[0]);
    for (std::string target; std::getline(targets, target, ',');) {
      const auto endpoint = nabto::ParseEndpoint(target);
      if (!endpoint) {
        std::fprintf(stderr, "rpc_bench: bad endpoint %s\n", target.c_str());
        return 2;
      }
      // Each endpoint goes both into the library's discovery targets and into the process's own
      // list, which the bare requesters use.
      config.extraTargets.push_back(*endpoint);
      processes[p].targets.push_back(*endpoint);
    }
    if (processes[p].targets.empty()) {
      std::fprintf(stderr, "rpc_bench: no targets\n");
      return 2;
    }
    processes[p].paths = {{"connectionless", group[1], {}, {}, 0},
                          {"null-cipher connection", group[2], {}, {}, 0},
                          {"encrypted connection", group[3], {}, {}, 0}};
  }
  const std::string home =
      (std::filesystem::temp_directory_path() / "rpc-bench-home").string();
  std::filesystem::create_directories(home);
  config.deviceKeysFile = home + "/device_keys";
  {
    // Both processes' keyed devices share one key id and key; the scope closes the file before
    // chmod and SetLibraryConfig.
    std::ofstream keys(config.deviceKeysFile, std::ios::trunc);
    for (const Devices& devices : processes)
      keys << devices.paths[2].device << ' ' << keyId << ' ' << key << '\n';
  }
  chmod(config.deviceKeysFile.c_str(), 0600);
  nabto::SetLibraryConfig(config);
  nabto_handle_t session = nullptr;
  char* error = nullptr;
  if (nabtoStartup(home.c_str()) != NABTO_OK ||
      nabtoOpenSession(&session, "guest", "") != NABTO_OK ||
      nabtoRpcSetDefaultInterface(session, xml.str().c_str(), &error) !=
          NABTO_OK) {
    std::fprintf(stderr, "rpc_bench: the library did not start\n");
    return 1;
  }
  // Warm: devices found, the fallback learnt, connections made.
  for (Devices& devices : processes) {
    for (Path& path : devices.paths) {
      // Warm-up failures add to the same per-path count that main prints at the end.
      for (int i = 0; i < 50; ++i) {
        if (!Ping(session, path.device, static_cast<uint32_t>(i)))
          ++path.failures;
      }
    }
  }
  const auto keyIdBytes = KeyBytes(keyId);
  const auto keyBytes = KeyBytes(key);
  for (Devices& devices : processes)
    Measure(session, devices, keyIdBytes, keyBytes);
  for (const Devices& devices : processes) {
    for (const Path& path : devices.paths) {
      if (path.failures > 0) {
        std::fprintf(stderr, "rpc_bench: %d failed queries (%s, %s)\n",
                     path.failures, path.name.c_str(), devices.name.c_str());
      }
    }
  }
  nabtoCloseSession(session);
  nabtoShutdown();
  // Removes the home folder, including the key file written into it.
  std::filesystem::remove_all(home);
  return 0;
}
