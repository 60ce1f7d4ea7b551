#include "nabto/udp_socket.h"

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <utility>

namespace nabto {
namespace {

// Larger than any UDP payload, so nothing is ever cut.
constexpr size_t kReceiveBuffer = 65536;

}  // namespace

std::optional<UdpSocket> UdpSocket::Open(bool broadcast) {
  const int descriptor =
      socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (descriptor < 0)
    return std::nullopt;
  UdpSocket result(descriptor);
  if (broadcast) {
    const int on = 1;
    setsockopt(descriptor, SOL_SOCKET, SO_BROADCAST, &on, sizeof on);
  }
  return result;
}

UdpSocket::UdpSocket(int descriptor)
    : descriptor_(descriptor),
      buffer_(std::make_unique_for_overwrite<char[]>(kReceiveBuffer)) {}

UdpSocket::UdpSocket(UdpSocket&& other) noexcept
    : descriptor_(std::exchange(other.descriptor_, -1)),
      buffer_(std::move(other.buffer_)) {}

UdpSocket& UdpSocket::operator=(UdpSocket&& other) noexcept {
  if (this != &other) {
    if (descriptor_ >= 0)
      close(descriptor_);
    descriptor_ = std::exchange(other.descriptor_, -1);
    buffer_ = std::move(other.buffer_);
  }
  return *this;
}

UdpSocket::~UdpSocket() {
  if (descriptor_ >= 0)
    close(descriptor_);
}

bool UdpSocket::SendTo(const Endpoint& to, std::string_view bytes) {
  const sockaddr_in address = to.ToSockaddr();
  ssize_t sent;
  do {
    sent = sendto(descriptor_, bytes.data(), bytes.size(), 0,
                  reinterpret_cast<const sockaddr*>(&address), sizeof address);
  } while (sent < 0 && errno == EINTR);
  return sent == static_cast<ssize_t>(bytes.size());
}

std::optional<UdpSocket::Datagram> UdpSocket::Receive(
    Clock::time_point deadline) {
  while (true) {
    sockaddr_in from;
    socklen_t fromLength = sizeof from;
    const ssize_t received =
        recvfrom(descriptor_, buffer_.get(), kReceiveBuffer, 0,
                 reinterpret_cast<sockaddr*>(&from), &fromLength);
    if (received >= 0 && fromLength == sizeof from &&
        from.sin_family == AF_INET) {
      return Datagram{std::string(buffer_.get(), static_cast<size_t>(received)),
                      Endpoint::FromSockaddr(from)};
    }
    if (received >= 0)
      continue;  // Not an IPv4 sender; not ours.
    // Any error (nothing queued, a refused port's ICMP message, an
    // interrupted call) is waited through until the deadline.
    const auto now = Clock::now();
    if (now >= deadline)
      return std::nullopt;
    const auto left =
        std::chrono::ceil<std::chrono::milliseconds>(deadline - now).count();
    pollfd waiting{descriptor_, POLLIN, 0};
    const int ready = poll(&waiting, 1, static_cast<int>(left));
    if (ready < 0 && errno != EINTR)
      return std::nullopt;
    if (ready == 0 && Clock::now() >= deadline)
      return std::nullopt;
  }
}

}  // namespace nabto
