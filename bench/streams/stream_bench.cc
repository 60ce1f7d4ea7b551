// stream_bench NATIVE_ID HOST:PORT ECHO_HOST:PORT PYTHON_ID HOST:PORT
//              ECHO_HOST:PORT
//
// Against two simulated devices already running, the native one
// (tools/native_device) and the Python simulator, each with its
// raw-datagram echo: a 10 MB echo over one stream beside a floor in the
// same run against the same process (the same bytes as bare datagrams of
// the segment size, echoed by its raw-datagram echo, sent a window at a
// time), the time to open a stream beside one bare datagram round trip,
// and the client's CPU time per MB for both. The native device's rows are
// the judged ones: the Python simulator spends more per stream segment
// than per raw datagram, which hides the client's own cost; its rows are
// kept for information. Then the same echo inside an encrypted connection
// beside the null cipher (the Python simulator, which has the preshared
// keys), judged by the client's CPU time per MB (the simulator's own
// cipher cost shows in wall time). Prints rows: comparison, ratio,
// target, detail (tab-separated).

#include <fcntl.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "bench/bench_rows.h"
#include "nabto/connection_packet.h"
#include "nabto/endpoint.h"
#include "nabto/library_config.h"
#include "nabto/nabto_client_api.h"
#include "nabto/psk_cipher.h"
#include "nabto/udp_socket.h"

namespace {

using bench::CpuSeconds;
using bench::Median;
using bench::Row;

using Clock = std::chrono::steady_clock;

constexpr size_t kEchoBytes = 10 * 1000 * 1000;
constexpr size_t kSegment = nabto::kMaxSegmentSize;
constexpr size_t kWindow = 32;  // The simulator's and the library's.
constexpr int kOpens = 50;
constexpr int kRoundTrips = 200;
// The simulator is started with this key (bench/streams/run).
constexpr char kKeyId[] = "00112233445566778899aabbccddeeff";
constexpr char kKey[] = "a1b2c3d4e5f60718293a4b5c6d7e8f90";

// The key file with or without the device's key; its own modification
// time each write, so the library reads it again.
void WriteKeys(const std::string& path, const std::string& device, bool key) {
  static int writes = 0;
  {
    std::ofstream out(path, std::ios::trunc);
    if (key)
      out << device << ' ' << kKeyId << ' ' << kKey << '\n';
  }
  chmod(path.c_str(), 0600);
  const timespec times[2] = {{0, UTIME_OMIT}, {1700000000 + ++writes, 0}};
  utimensat(AT_FDCWD, path.c_str(), times, 0);
}

double Seconds(Clock::duration d) {
  return std::chrono::duration<double>(d).count();
}

struct Timed {
  double seconds = 0;
  double cpu = 0;
  bool ok = false;
};

// The floor: a window of segment-sized datagrams, then their echoes, until
// the bytes are through. A lost echo is waited for 200 ms, then the window
// goes on (loopback loses nothing unless a queue overflows).
Timed Floor(const nabto::Endpoint& echo) {
  Timed result;
  auto socket = nabto::UdpSocket::Open(false);
  if (!socket)
    return result;
  const int buffer = 1 << 20;
  setsockopt(socket->descriptor(), SOL_SOCKET, SO_RCVBUF, &buffer,
             sizeof buffer);
  const std::string datagram(kSegment, 'f');
  const double cpu = CpuSeconds();
  const auto start = Clock::now();
  size_t through = 0;
  while (through < kEchoBytes) {
    size_t sent = 0;
    for (; sent < kWindow && through + sent * kSegment < kEchoBytes; ++sent)
      socket->SendTo(echo, datagram);
    for (size_t got = 0; got < sent; ++got) {
      if (!socket->Receive(Clock::now() + std::chrono::milliseconds(200)))
        break;
    }
    through += sent * kSegment;
  }
  result.seconds = Seconds(Clock::now() - start);
  result.cpu = CpuSeconds() - cpu;
  result.ok = true;
  return result;
}

Timed StreamEcho(nabto_handle_t session, const std::string& device) {
  Timed result;
  nabto_stream_t stream = nullptr;
  if (nabtoStreamOpen(&stream, session, device.c_str()) != NABTO_OK)
    return result;
  const int32_t timeout = 20000;
  nabtoStreamSetOption(stream, 1, &timeout, sizeof timeout);
  const std::string chunk(64 * 1024, 's');
  const double cpu = CpuSeconds();
  const auto start = Clock::now();
  // One thread, as an echo client is written: a piece whenever the echo
  // has caught up to within four, so the send queue stays short, then
  // whatever came back.
  size_t received = 0;
  nabtoStreamWrite(stream, "echo\n", 5);
  for (size_t written = 0; received < kEchoBytes + 2;) {
    while (written < kEchoBytes && written <= received + 3 * chunk.size()) {
      const size_t size = std::min(chunk.size(), kEchoBytes - written);
      nabtoStreamWrite(stream, chunk.data(), size);
      written += size;
    }
    char* bytes = nullptr;
    size_t length = 0;
    if (nabtoStreamRead(stream, &bytes, &length) != NABTO_OK)
      break;
    received += length;
    nabtoFree(bytes);
  }
  result.seconds = Seconds(Clock::now() - start);
  result.cpu = CpuSeconds() - cpu;
  result.ok = received == kEchoBytes + 2;
  nabtoStreamClose(stream);
  return result;
}

// Stream opening, and the 10 MB echo, beside the floor of `device`'s own
// process.
void CompareWithFloor(nabto_handle_t session,
                      const std::string& device,
                      const nabto::Endpoint& echo,
                      const std::string& label,
                      bool judged) {
  // Warm: the device is found and the connection made once.
  if (!StreamEcho(session, device).ok)
    std::fprintf(stderr, "stream_bench: warm-up failed (%s)\n", label.c_str());

  // Stream opening (on the open connection) beside a datagram round trip.
  std::vector<double> opens;
  for (int i = 0; i < kOpens; ++i) {
    nabto_stream_t stream = nullptr;
    const auto start = Clock::now();
    if (nabtoStreamOpen(&stream, session, device.c_str()) != NABTO_OK)
      continue;
    opens.push_back(Seconds(Clock::now() - start) * 1e6);
    nabtoStreamClose(stream);
  }
  std::vector<double> trips;
  if (auto socket = nabto::UdpSocket::Open(false)) {
    for (int i = 0; i < kRoundTrips; ++i) {
      const auto start = Clock::now();
      socket->SendTo(echo, std::string(100, 'r'));
      if (socket->Receive(Clock::now() + std::chrono::seconds(1)))
        trips.push_back(Seconds(Clock::now() - start) * 1e6);
    }
  }
  if (!opens.empty() && !trips.empty()) {
    const double open = Median(opens), trip = Median(trips);
    Row("stream open vs datagram round trip (median), " + label, open / trip,
        "report",
        std::to_string(static_cast<int>(open)) + " us vs " +
            std::to_string(static_cast<int>(trip)) + " us");
  }

  // Interleaved, best of five each: a shared machine's load only adds.
  Timed stream, floor;
  for (int round = 0; round < 5; ++round) {
    const Timed s = StreamEcho(session, device);
    const Timed f = Floor(echo);
    if (s.ok && (!stream.ok || s.seconds < stream.seconds))
      stream = s;
    if (f.ok && (!floor.ok || f.seconds < floor.seconds))
      floor = f;
  }
  if (!stream.ok || !floor.ok) {
    std::fprintf(stderr,
                 "stream_bench: an echo failed (%s: stream %d, floor %d)\n",
                 label.c_str(), stream.ok, floor.ok);
    return;
  }
  const double mb = static_cast<double>(kEchoBytes) / 1e6;
  char detail[160];
  std::snprintf(detail, sizeof detail,
                "%.0f ms (%.1f MB/s) vs %.0f ms (%.1f MB/s), window %zu x "
                "%zu B",
                stream.seconds * 1e3, mb / stream.seconds, floor.seconds * 1e3,
                mb / floor.seconds, kWindow, kSegment);
  Row("10 MB stream echo vs bare datagrams, " + label,
      stream.seconds / floor.seconds, judged ? "<= 2.00" : "report", detail);
  std::snprintf(detail, sizeof detail, "%.1f ms/MB vs %.1f ms/MB",
                stream.cpu * 1e3 / mb, floor.cpu * 1e3 / mb);
  Row("client CPU per MB, stream vs bare datagrams, " + label,
      stream.cpu / std::max(floor.cpu, 1e-6), "report", detail);
}

// The cipher's own CPU per MB of echo: every byte sealed once and opened
// once, in segment-sized packets, with no network and no streams. No
// encrypted echo can cost less over a null-cipher one.
double CipherFloorPerMb() {
  nabto::DirectionKeys keys;
  keys.aes.fill(0x11);
  keys.hmac.fill(0x22);
  nabto::DirectionCipher sealer(keys, nabto::DirectionCipher::Use::kSeal);
  nabto::DirectionCipher opener(keys, nabto::DirectionCipher::Use::kOpen);
  nabto::IvPool ivs;
  nabto::SealedDataPacket opened;
  const std::string segment(kSegment, 's');
  const double cpu = CpuSeconds();
  for (size_t done = 0; done < kEchoBytes; done += segment.size()) {
    const auto iv = ivs.Next();
    if (!iv)
      return 0;
    const std::string packet = nabto::EncodeSealedDataPacket(
        1, 2, 0, 3, uint16_t{4}, "", segment, sealer, *iv);
    if (packet.empty() ||
        !nabto::ParseSealedDataPacket(packet, opener, opened)) {
      return 0;
    }
  }
  return (CpuSeconds() - cpu) * 1e3 / (static_cast<double>(kEchoBytes) / 1e6);
}

// Encrypted beside null-cipher streams to `device`, interleaved, the best
// client CPU of five each (a shared machine's other load only ever adds).
void EncryptedBesideNull(nabto_handle_t session,
                         const std::string& keys,
                         const std::string& device,
                         const std::string& label,
                         bool judged) {
  Timed sealed, plain;
  for (int round = 0; round < 5; ++round) {
    WriteKeys(keys, device, true);
    const Timed s = StreamEcho(session, device);
    WriteKeys(keys, device, false);
    const Timed p = StreamEcho(session, device);
    if (s.ok && (!sealed.ok || s.cpu < sealed.cpu))
      sealed = s;
    if (p.ok && (!plain.ok || p.cpu < plain.cpu))
      plain = p;
  }
  if (!sealed.ok || !plain.ok) {
    std::fprintf(stderr,
                 "stream_bench: an echo failed (%s: encrypted %d, null %d)\n",
                 label.c_str(), sealed.ok, plain.ok);
    return;
  }
  const double mb = static_cast<double>(kEchoBytes) / 1e6;
  char detail[160];
  std::snprintf(detail, sizeof detail, "%.1f ms/MB vs %.1f ms/MB",
                sealed.cpu * 1e3 / mb, plain.cpu * 1e3 / mb);
  Row("client CPU per MB, encrypted vs null-cipher stream, " + label,
      sealed.cpu / std::max(plain.cpu, 1e-6), judged ? "<= 1.30" : "report",
      detail);
  if (judged) {
    const double floor = CipherFloorPerMb();
    std::snprintf(detail, sizeof detail,
                  "%.1f ms/MB over the null cipher vs %.1f ms/MB to seal and "
                  "open the same bytes in process",
                  (sealed.cpu - plain.cpu) * 1e3 / mb, floor);
    Row("client CPU per MB, encryption's cost in the echo vs the cipher's "
        "own, " + label,
        (sealed.cpu - plain.cpu) * 1e3 / mb / std::max(floor, 1e-6), "report",
        detail);
  }
  std::snprintf(detail, sizeof detail, "%.0f ms vs %.0f ms",
                sealed.seconds * 1e3, plain.seconds * 1e3);
  Row("10 MB echo wall time, encrypted vs null-cipher stream, " + label,
      sealed.seconds / plain.seconds, "report", detail);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 7) {
    std::fprintf(stderr,
                 "usage: %s NATIVE_ID HOST:PORT ECHO_HOST:PORT PYTHON_ID "
                 "HOST:PORT ECHO_HOST:PORT\n",
                 argv[0]);
    return 2;
  }
  const std::string native = argv[1], device = argv[4];
  const auto nativeTarget = nabto::ParseEndpoint(argv[2]);
  const auto nativeEcho = nabto::ParseEndpoint(argv[3]);
  const auto target = nabto::ParseEndpoint(argv[5]);
  const auto echo = nabto::ParseEndpoint(argv[6]);
  if (!nativeTarget || !nativeEcho || !target || !echo) {
    std::fprintf(stderr, "stream_bench: not HOST:PORT\n");
    return 2;
  }
  nabto::LibraryConfig config;
  config.localDiscovery = false;
  config.extraTargets = {*nativeTarget, *target};
  nabto::SetLibraryConfig(config);
  const std::string home =
      std::filesystem::temp_directory_path() / "stream-bench-home";
  nabto_handle_t session = nullptr;
  if (nabtoStartup(home.c_str()) != NABTO_OK ||
      nabtoOpenSession(&session, "guest", "") != NABTO_OK) {
    std::fprintf(stderr, "stream_bench: the library did not start\n");
    return 1;
  }

  CompareWithFloor(session, native, *nativeEcho, "native device", true);
  CompareWithFloor(session, device, *echo, "Python simulator", false);

  // Encrypted beside null: judged against the native device, whose own
  // cipher costs little beside ours; shown for the simulator too.
  const std::string keys = home + "/device_keys";
  config.deviceKeysFile = keys;
  nabto::SetLibraryConfig(config);
  EncryptedBesideNull(session, keys, native, "native device", true);
  EncryptedBesideNull(session, keys, device, "Python simulator", false);
  nabtoCloseSession(session);
  nabtoShutdown();
  std::filesystem::remove_all(home);
  return 0;
}
