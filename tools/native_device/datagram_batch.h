/*
 * Batches UDP traffic. `Outbox` queues packets with their IPv4 destinations and sends them through
 * `nabto::SendDatagrams` in groups of at most `kBatch` `mmsghdr` entries. `Inbox` takes up to
 * `kBatch` datagrams per non-blocking `recvmmsg` into one heap buffer split into
 * `kDatagramRoom`-sized slots. Received datagrams are read by index until the next `Receive`.
 */
#ifndef TOOLS_NATIVE_DEVICE_DATAGRAM_BATCH_H_
#define TOOLS_NATIVE_DEVICE_DATAGRAM_BATCH_H_

#include <netinet/in.h>
#include <sys/socket.h>

#include <cerrno>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "nabto/send_datagrams.h"

namespace native_device {

inline constexpr size_t kBatch = 64;
// At least the largest UDP payload, so a received datagram is never cut. The `Inbox` buffer is
// `kBatch` times this, 4 MiB.
inline constexpr size_t kDatagramRoom = 65536;

// Datagrams to send, gone out in one system call per batch.
class Outbox {
 public:
  explicit Outbox(int descriptor) : descriptor_(descriptor) {}

  // Reaching `kBatch` flushes at once, so the queue never grows past one batch. Callers still
  // flush the rest.
  void Add(std::string packet, const sockaddr_in& to) {
    packets_.push_back({std::move(packet), to});
    if (packets_.size() == kBatch)
      Flush();
  }

  // A full send queue loses what is left, as a network would; the
  // resend timers cover it.
  void Flush() {
    // The headers point into `packets_`, which is not resized until after the send, so the
    // pointers stay valid during it.
    std::vector<mmsghdr> messages(packets_.size());
    std::vector<iovec> pieces(packets_.size());
    for (size_t i = 0; i < packets_.size(); ++i) {
      pieces[i] = {packets_[i].bytes.data(), packets_[i].bytes.size()};
      messages[i] = {};
      messages[i].msg_hdr.msg_name = &packets_[i].to;
      messages[i].msg_hdr.msg_namelen = sizeof(sockaddr_in);
      messages[i].msg_hdr.msg_iov = &pieces[i];
      messages[i].msg_hdr.msg_iovlen = 1;
    }
    nabto::SendDatagrams(descriptor_, messages.data(), messages.size());
    packets_.clear();
  }

 private:
  struct Packet {
    std::string bytes;
    sockaddr_in to;
  };
  const int descriptor_;
  std::vector<Packet> packets_;
};

// recvmmsg into fixed buffers.
class Inbox {
 public:
  // The 4 MiB buffer is on the heap rather than inside the object.
  Inbox() : buffer_(std::make_unique<char[]>(kBatch * kDatagramRoom)) {}

  // How many arrived (0 when nothing is queued).
  size_t Receive(int descriptor) {
    // The headers are rebuilt on every call because `recvmmsg` overwrites each `msg_namelen` and
    // `msg_len`.
    for (size_t i = 0; i < kBatch; ++i) {
      pieces_[i] = {buffer_.get() + i * kDatagramRoom, kDatagramRoom};
      messages_[i] = {};
      messages_[i].msg_hdr.msg_name = &from_[i];
      messages_[i].msg_hdr.msg_namelen = sizeof(sockaddr_in);
      messages_[i].msg_hdr.msg_iov = &pieces_[i];
      messages_[i].msg_hdr.msg_iovlen = 1;
    }
    const int got =
        recvmmsg(descriptor, messages_, kBatch, MSG_DONTWAIT, nullptr);
    // With `MSG_DONTWAIT`, an empty queue returns -1, as does any error. Both are reported as 0.
    return got > 0 ? static_cast<size_t>(got) : 0;
  }
  // Valid only for i below the last `Receive` count. The view points into the buffer, which the
  // next `Receive` overwrites.
  std::string_view bytes(size_t i) const {
    return {buffer_.get() + i * kDatagramRoom, messages_[i].msg_len};
  }
  // Rejects senders whose address length or family is not IPv4.
  bool fromIpv4(size_t i) const {
    return messages_[i].msg_hdr.msg_namelen == sizeof(sockaddr_in) &&
           from_[i].sin_family == AF_INET;
  }
  const sockaddr_in& from(size_t i) const { return from_[i]; }
  mmsghdr* messages() { return messages_; }

 private:
  std::unique_ptr<char[]> buffer_;
  mmsghdr messages_[kBatch];
  iovec pieces_[kBatch];
  sockaddr_in from_[kBatch];
};

}  // namespace native_device

#endif  // TOOLS_NATIVE_DEVICE_DATAGRAM_BATCH_H_
