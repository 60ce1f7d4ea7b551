#ifndef NABTO_UDP_SOCKET_H_
#define NABTO_UDP_SOCKET_H_

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "nabto/endpoint.h"

namespace nabto {

// An IPv4 UDP socket on an ephemeral port, closed with its owner.
class UdpSocket {
 public:
  using Clock = std::chrono::steady_clock;

  struct Datagram {
    std::string bytes;
    Endpoint from;
  };

  // Nothing when the system gives no socket.
  static std::optional<UdpSocket> Open(bool broadcast);

  UdpSocket(UdpSocket&& other) noexcept;
  UdpSocket& operator=(UdpSocket&& other) noexcept;
  UdpSocket(const UdpSocket&) = delete;
  UdpSocket& operator=(const UdpSocket&) = delete;
  ~UdpSocket();

  bool SendTo(const Endpoint& to, std::string_view bytes);

  // For poll() over several sockets, and socket options.
  int descriptor() const { return descriptor_; }

  // The next datagram, waiting until `deadline`; nothing once it has
  // passed. Errors that a later datagram can follow (a refused port's
  // ICMP message, an interrupted wait) are waited through.
  std::optional<Datagram> Receive(Clock::time_point deadline);

 private:
  explicit UdpSocket(int descriptor);

  int descriptor_ = -1;
  std::unique_ptr<char[]> buffer_;
};

}  // namespace nabto

#endif  // NABTO_UDP_SOCKET_H_
