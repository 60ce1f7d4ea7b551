// native_device --id ID [--count N] [--address A] [--port P]
//               [--echo-port P] [--window N] [--firmware TEXT]
//               [--psk KEYID:KEY ...] [--no-connectionless-queries]
//               [--no-connectionless-queries-for ID ...]
//
// Simulated devices in C++, for measurements where the Python simulator's
// own cost per packet would hide the client's: discovery, local
// connections with the null cipher or a preshared key (connect or
// handshake, keep-alive, close), streams with the echo service of real
// devices ("echo" up to a line feed, "+\n", then everything echoed;
// anything else gets "-\n" and a close), and one application query,
// ping.json (id 2: a uint32 answered back), connectionless and inside
// connections. With --echo-port a raw-datagram echo on a second socket, so
// that a floor and a stream can be measured against one process. It plays
// the device's side of the protocol on its own: it shares only the packet
// encoding, parsing and cipher primitives with the client library, none of
// its stream or query code.
//
// --count N serves N devices from one process on consecutive addresses
// from --address, "{n}" in the id becoming 1..N; then each prints
// "listening HOST:PORT ID", else the one device "listening HOST:PORT".
// --psk (repeatable) is a key every device accepts for preshared-key
// connections, which they then announce. --no-connectionless-queries
// (--no-connectionless-queries-for ID: one device) stays silent to
// connectionless queries, as devices with them compiled out do.
// "echo HOST:PORT" follows with --echo-port; then runs until killed.

#include <arpa/inet.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/decimal_number.h"
#include "tools/native_device/device.h"

using namespace native_device;

namespace {

int Bind(in_addr address, int port, sockaddr_in& bound) {
  const int descriptor =
      socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (descriptor < 0)
    return -1;
  for (const int option : {SO_RCVBUF, SO_SNDBUF}) {
    setsockopt(descriptor, SOL_SOCKET, option, &kSocketBuffer,
               sizeof kSocketBuffer);
  }
  sockaddr_in where{};
  where.sin_family = AF_INET;
  where.sin_port = htons(static_cast<uint16_t>(port));
  where.sin_addr = address;
  socklen_t length = sizeof where;
  if (bind(descriptor, reinterpret_cast<sockaddr*>(&where), sizeof where) !=
          0 ||
      getsockname(descriptor, reinterpret_cast<sockaddr*>(&bound), &length) !=
          0) {
    close(descriptor);
    return -1;
  }
  return descriptor;
}

std::string Text(const sockaddr_in& where) {
  char host[INET_ADDRSTRLEN] = {};
  inet_ntop(AF_INET, &where.sin_addr, host, sizeof host);
  return std::string(host) + ":" + std::to_string(ntohs(where.sin_port));
}

// Every datagram back to its sender, a batch at a time.
void Echo(int descriptor, Inbox& inbox) {
  for (int rounds = 0; rounds < 16; ++rounds) {
    const size_t got = inbox.Receive(descriptor);
    if (got == 0)
      return;
    mmsghdr* messages = inbox.messages();
    for (size_t i = 0; i < got; ++i)
      messages[i].msg_hdr.msg_iov->iov_len = messages[i].msg_len;
    nabto::SendDatagrams(descriptor, messages, got);
  }
}

int Usage(const char* program) {
  std::fprintf(stderr,
               "usage: %s --id ID [--count N] [--address A] [--port P] "
               "[--echo-port P] [--window N] [--firmware TEXT] "
               "[--psk KEYID:KEY ...] [--no-connectionless-queries] "
               "[--no-connectionless-queries-for ID ...]\n",
               program);
  return 2;
}

// "{n}" in the id becomes the device's number.
std::string DeviceId(std::string id, int number) {
  const size_t at = id.find("{n}");
  if (at != std::string::npos)
    id.replace(at, 3, std::to_string(number));
  return id;
}

}  // namespace

int main(int argc, char** argv) {
  std::string id, firmware = "1.00", address = "127.0.0.1";
  int port = 5570;
  int count = 1;
  std::optional<int> echoPort;
  int echoPortValue = 0;
  int window = 32;
  bool connectionlessQueries = true;
  std::vector<std::string> withoutConnectionless;
  KeyTable keys;
  for (int i = 1; i < argc; ++i) {
    const std::string_view name = argv[i];
    if (name == "--no-connectionless-queries") {
      connectionlessQueries = false;
      continue;
    }
    if (i + 1 >= argc)
      return Usage(argv[0]);
    const char* value = argv[++i];
    // A number given wrong is refused, not read as 0: "--port x" would
    // bind any port.
    const struct {
      std::string_view name;
      int64_t least;
      int64_t most;
      int* target;
    } kNumbers[] = {
        {"--count", 1, 64, &count},
        {"--port", 0, 0xFFFF, &port},
        {"--echo-port", 0, 0xFFFF, &echoPortValue},
        {"--window", 1, 0xFFFF, &window},
    };
    const auto number =
        std::find_if(std::begin(kNumbers), std::end(kNumbers),
                     [&](const auto& entry) { return entry.name == name; });
    if (number != std::end(kNumbers)) {
      const auto parsed =
          platform::ParseDecimal(value, number->least, number->most);
      if (!parsed)
        return Usage(argv[0]);
      *number->target = static_cast<int>(*parsed);
      if (number->target == &echoPortValue)
        echoPort = echoPortValue;
    } else if (name == "--id") {
      id = value;
    } else if (name == "--address") {
      address = value;
    } else if (name == "--firmware") {
      firmware = value;
    } else if (name == "--no-connectionless-queries-for") {
      withoutConnectionless.emplace_back(value);
    } else if (name == "--psk") {
      const std::string_view entry = value;
      const size_t colon = entry.find(':');
      const auto keyId = KeyFromHex(entry.substr(0, colon));
      const auto key = colon == std::string_view::npos
                           ? std::nullopt
                           : KeyFromHex(entry.substr(colon + 1));
      if (!keyId || !key) {
        std::fprintf(stderr,
                     "native_device: --psk takes KEYID:KEY, 32 hex "
                     "digits each\n");
        return 2;
      }
      keys[*keyId] = *key;
    } else {
      return Usage(argv[0]);
    }
  }
  in_addr first{};
  if (id.empty() || inet_pton(AF_INET, address.c_str(), &first) != 1) {
    return Usage(argv[0]);
  }
  std::vector<int> descriptors;
  std::vector<std::unique_ptr<Device>> devices;
  for (int n = 0; n < count; ++n) {
    in_addr where{};
    where.s_addr = htonl(ntohl(first.s_addr) + static_cast<uint32_t>(n));
    sockaddr_in bound{};
    const int descriptor = Bind(where, port, bound);
    if (descriptor < 0) {
      std::fprintf(
          stderr, "native_device: cannot bind on %s\n",
          Text(sockaddr_in{
                   AF_INET, htons(static_cast<uint16_t>(port)), where, {}})
              .c_str());
      return 1;
    }
    DeviceOptions options;
    options.id = DeviceId(id, n + 1);
    options.firmware = firmware;
    options.window = static_cast<uint16_t>(window);
    options.connectionlessQueries =
        connectionlessQueries &&
        std::find(withoutConnectionless.begin(), withoutConnectionless.end(),
                  options.id) == withoutConnectionless.end();
    options.keys = &keys;
    descriptors.push_back(descriptor);
    devices.push_back(std::make_unique<Device>(std::move(options), descriptor,
                                               ntohs(bound.sin_port)));
    if (count == 1)
      std::printf("listening %s\n", Text(bound).c_str());
    else
      std::printf("listening %s %s\n", Text(bound).c_str(),
                  devices.back()->id().c_str());
  }
  sockaddr_in echoBound{};
  const int echo = echoPort ? Bind(first, *echoPort, echoBound) : -1;
  if (echoPort && echo < 0) {
    std::fprintf(stderr, "native_device: cannot bind on %s\n", address.c_str());
    return 1;
  }
  if (echo >= 0)
    std::printf("echo %s\n", Text(echoBound).c_str());
  std::fflush(stdout);

  Inbox inbox;
  std::vector<pollfd> polled;
  for (const int descriptor : descriptors)
    polled.push_back({descriptor, POLLIN, 0});
  if (echo >= 0)
    polled.push_back({echo, POLLIN, 0});
  auto nextTick = Clock::now() + kTick;
  while (true) {
    const auto now = Clock::now();
    const bool timers = std::any_of(
        devices.begin(), devices.end(),
        [](const auto& device) { return device->hasConnections(); });
    const int wait =
        timers
            ? static_cast<int>(std::max<int64_t>(
                  0, std::chrono::ceil<milliseconds>(nextTick - now).count()))
            : -1;
    if (poll(polled.data(), polled.size(), wait) < 0 && errno != EINTR)
      return 1;
    if (echo >= 0 && (polled.back().revents & POLLIN))
      Echo(echo, inbox);
    for (size_t d = 0; d < devices.size(); ++d) {
      if (!(polled[d].revents & POLLIN))
        continue;
      // A bounded number of batches, so that the timers run.
      for (int rounds = 0; rounds < 16; ++rounds) {
        const size_t got = inbox.Receive(descriptors[d]);
        if (got == 0)
          break;
        const auto then = Clock::now();
        for (size_t i = 0; i < got; ++i) {
          if (inbox.fromIpv4(i))
            devices[d]->OnDatagram(inbox.bytes(i), inbox.from(i), then);
        }
        devices[d]->EndOfBurst();
      }
    }
    const auto then = Clock::now();
    if (then >= nextTick) {
      for (const auto& device : devices)
        device->Tick(then);
      nextTick = then + kTick;
    }
  }
}
