#ifndef NABTO_DEVICE_CONNECTION_H_
#define NABTO_DEVICE_CONNECTION_H_

// One device's connection in the stream engine: its socket, the handshake
// and its cipher, the packets waiting to go out together. For the engine's
// own files only.

#include <unistd.h>

#include <chrono>
#include <deque>
#include <span>

#include "nabto/connection_packet.h"
#include "nabto/psk_cipher.h"
#include "nabto/stream_engine.h"

namespace nabto {

// Packets held for one system call at most.
inline constexpr size_t kSendBatch = 64;

// Something resent after each of `waits` is given up after all of them; a
// caller waits a second more, for the last copy's answer.
inline std::chrono::milliseconds SumOfWaits(
    std::span<const std::chrono::milliseconds> waits) {
  std::chrono::milliseconds total{0};
  for (const std::chrono::milliseconds wait : waits)
    total += wait;
  return total;
}
inline std::chrono::milliseconds CallerWait(
    std::span<const std::chrono::milliseconds> waits) {
  return SumOfWaits(waits) + std::chrono::milliseconds(1000);
}

struct StreamEngine::Connection {
  enum class State { kConnecting, kOpen, kFailed };

  Connection(std::string id, const Endpoint& where, UdpSocket s)
      : deviceId(std::move(id)), endpoint(where), socket(std::move(s)) {}
  ~Connection() {
    if (answered >= 0)
      ::close(answered);
  }
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  const std::string deviceId;
  const Endpoint endpoint;
  UdpSocket socket;
  uint32_t clientId = 0;
  uint32_t connectionId = 0;
  State state = State::kConnecting;
  uint16_t connectSequence = 0;
  size_t connectSends = 0;
  Clock::time_point connectDue;
  Clock::time_point lastSent;
  Clock::time_point lastHeard;
  Clock::time_point idleSince;
  uint32_t keepAlives = 0;
  // Encrypted connections: the handshake's state and packets (resent as
  // they are), then the session keys, keyed into their contexts once.
  bool encrypted = false;
  bool verifying = false;
  CipherKeys handshakeKeys;
  std::unique_ptr<DirectionCipher> sealer;
  std::unique_ptr<DirectionCipher> opener;
  IvPool ivs;
  SealedDataPacket received;  // Its buffers serve every packet.
  Nonce nc{};
  std::string handshakePacket;
  std::string failure;  // Why it failed, for standard error.
  std::map<uint16_t, std::shared_ptr<StreamEntry>> streams;  // By tag.
  uint16_t nextTag = kFirstStreamTag;
  // One query on the wire at a time: devices refuse a second one.
  std::deque<std::shared_ptr<PendingQuery>> queries;
  uint16_t nextQuerySequence = 1;
  // Packets built while a SendBatch lives, sent together when it ends;
  // the strings keep their room for the next ones.
  std::vector<std::string> outbox;
  size_t queued = 0;
  int batches = 0;

  std::string& NextPacket() {
    if (queued == outbox.size())
      outbox.emplace_back();
    std::string& packet = outbox[queued++];
    packet.clear();
    return packet;
  }
  void Queued(Clock::time_point now) {
    lastSent = now;
    if (batches == 0 || queued >= kSendBatch)
      SendQueued();
  }
  void SendQueued() {
    // A full send queue loses datagrams like the network would; the
    // resend timers cover it.
    socket.SendAll(endpoint, std::span(outbox.data(), queued));
    queued = 0;
  }
  // While the front query's caller waits it reads the socket itself, so
  // that the answer wakes it directly, as a connectionless reply would;
  // the engine's thread leaves the socket alone then, and `answered` (an
  // eventfd) wakes the caller when that thread ended the query first.
  bool callerReads = false;
  int answered = -1;
  // While that caller handles what it read, or runs its resends: it sees
  // its query end without the eventfd, whose write and read would cost two
  // system calls and end its next poll at once.
  bool callerHandling = false;
  int QueryCallerWake() const { return callerHandling ? -1 : answered; }
};

// Packets to one connection go out together at its end: many datagrams in
// one system call.
class StreamEngine::SendBatch {
 public:
  explicit SendBatch(Connection& connection) : connection_(connection) {
    ++connection_.batches;
  }
  ~SendBatch() {
    if (--connection_.batches == 0 && connection_.queued > 0)
      connection_.SendQueued();
  }
  SendBatch(const SendBatch&) = delete;
  SendBatch& operator=(const SendBatch&) = delete;

 private:
  Connection& connection_;
};

}  // namespace nabto

#endif  // NABTO_DEVICE_CONNECTION_H_
