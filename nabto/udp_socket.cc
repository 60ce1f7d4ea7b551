#include "nabto/udp_socket.h"

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <utility>
#include <vector>

#include "nabto/send_datagrams.h"

namespace nabto {
namespace {

// Larger than any UDP payload, so nothing is ever cut.
constexpr size_t kReceiveBuffer = 65536;
constexpr size_t kBatchSize = 64;
// Larger than any datagram of a connection (sealed segments with four
// selective-ack pairs are 1360 bytes).
constexpr size_t kBatchRoom = 4096;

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

void UdpSocket::SendAll(const Endpoint& to,
                        std::span<const std::string> packets) {
  const sockaddr_in address = to.ToSockaddr();
  mmsghdr messages[kBatchSize];
  iovec pieces[kBatchSize];
  while (!packets.empty()) {
    const size_t count = std::min(packets.size(), kBatchSize);
    for (size_t i = 0; i < count; ++i) {
      pieces[i] = {const_cast<char*>(packets[i].data()), packets[i].size()};
      messages[i] = {};
      messages[i].msg_hdr.msg_name = const_cast<sockaddr_in*>(&address);
      messages[i].msg_hdr.msg_namelen = sizeof address;
      messages[i].msg_hdr.msg_iov = &pieces[i];
      messages[i].msg_hdr.msg_iovlen = 1;
    }
    SendDatagrams(descriptor_, messages, count);
    packets = packets.subspan(count);
  }
}

struct UdpSocket::Batch::State {
  std::unique_ptr<char[]> buffer =
      std::make_unique_for_overwrite<char[]>(kBatchSize * kBatchRoom);
  mmsghdr messages[kBatchSize];
  iovec pieces[kBatchSize];
  sockaddr_in addresses[kBatchSize];
  std::vector<std::string_view> bytes;
  std::vector<Endpoint> from;
  bool drained = false;
  // Headers the kernel wrote into last time; the rest are as set up.
  size_t used = kBatchSize;
};

UdpSocket::Batch::Batch() : state_(std::make_unique<State>()) {}
UdpSocket::Batch::~Batch() = default;

size_t UdpSocket::Batch::Receive(const UdpSocket& socket) {
  State& s = *state_;
  s.bytes.clear();
  s.from.clear();
  s.drained = false;
  // A batch of nothing but strangers' datagrams is read over, a few times
  // at most, so that a flood cannot hold the caller here.
  for (int attempt = 0; attempt < 4 && s.bytes.empty(); ++attempt) {
    // Only the headers used last time are set up again: a few datagrams
    // per receive are the rule, and 64 headers cost more than they do.
    for (size_t i = 0; i < s.used; ++i) {
      s.pieces[i] = {s.buffer.get() + i * kBatchRoom, kBatchRoom};
      s.messages[i] = {};
      s.messages[i].msg_hdr.msg_name = &s.addresses[i];
      s.messages[i].msg_hdr.msg_namelen = sizeof s.addresses[i];
      s.messages[i].msg_hdr.msg_iov = &s.pieces[i];
      s.messages[i].msg_hdr.msg_iovlen = 1;
    }
    s.used = 0;
    int got;
    do {
      got = recvmmsg(socket.descriptor_, s.messages, kBatchSize, MSG_DONTWAIT,
                     nullptr);
    } while (got < 0 && errno == EINTR);
    // An error (nothing queued, a refused port's ICMP message) ends the
    // batch; the caller polls again.
    // The kernel may also have written into the header after the last
    // datagram before it found the queue empty.
    s.used = std::min(kBatchSize, static_cast<size_t>(std::max(got, 0)) + 1);
    if (got <= 0) {
      s.drained = true;
      break;
    }
    s.drained = static_cast<size_t>(got) < kBatchSize;
    for (int i = 0; i < got; ++i) {
      const msghdr& header = s.messages[i].msg_hdr;
      if ((header.msg_flags & MSG_TRUNC) ||
          header.msg_namelen != sizeof(sockaddr_in) ||
          s.addresses[i].sin_family != AF_INET) {
        continue;
      }
      s.bytes.emplace_back(s.buffer.get() + i * kBatchRoom,
                           s.messages[i].msg_len);
      s.from.push_back(Endpoint::FromSockaddr(s.addresses[i]));
    }
  }
  return s.bytes.size();
}

std::string_view UdpSocket::Batch::bytes(size_t i) const {
  return state_->bytes[i];
}

const Endpoint& UdpSocket::Batch::from(size_t i) const {
  return state_->from[i];
}

bool UdpSocket::Batch::drained() const {
  return state_->drained;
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
