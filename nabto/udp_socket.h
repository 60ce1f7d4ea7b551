#ifndef NABTO_UDP_SOCKET_H_
#define NABTO_UDP_SOCKET_H_

#include <chrono>
#include <memory>
#include <optional>
#include <span>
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
  // All of `packets` to one peer in as few system calls as the kernel
  // takes; one that does not fit the send queue is lost, as on a network.
  void SendAll(const Endpoint& to, std::span<const std::string> packets);

  // For poll() over several sockets, and socket options.
  int descriptor() const { return descriptor_; }

  // The next datagram, waiting until `deadline`; nothing once it has
  // passed. Errors that a later datagram can follow (a refused port's
  // ICMP message, an interrupted wait) are waited through.
  std::optional<Datagram> Receive(Clock::time_point deadline);

  // Datagrams already queued, many per system call, read in place: each
  // is valid until the batch receives again. Datagrams longer than the
  // batch's room for one are dropped (no packet of ours is that long).
  class Batch {
   public:
    Batch();
    ~Batch();
    Batch(const Batch&) = delete;
    Batch& operator=(const Batch&) = delete;
    // How many arrived at `socket`; 0 when none is queued.
    size_t Receive(const UdpSocket& socket);
    std::string_view bytes(size_t i) const;
    const Endpoint& from(size_t i) const;
    // The last receive took everything that was queued: reading again
    // before the next poll would find nothing.
    bool drained() const;

   private:
    struct State;
    std::unique_ptr<State> state_;
  };

 private:
  explicit UdpSocket(int descriptor);

  int descriptor_ = -1;
  std::unique_ptr<char[]> buffer_;
};

}  // namespace nabto

#endif  // NABTO_UDP_SOCKET_H_
