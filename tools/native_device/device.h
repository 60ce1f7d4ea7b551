#ifndef TOOLS_NATIVE_DEVICE_DEVICE_H_
#define TOOLS_NATIVE_DEVICE_DEVICE_H_

#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/crypto.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "nabto/connection_packet.h"
#include "nabto/psk_cipher.h"
#include "nabto/rpc_codec.h"
#include "tools/native_device/datagram_batch.h"

// One simulated device: the device's side of the local protocol, fed
// datagrams and the time, answering through its socket descriptor.
namespace native_device {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;
using namespace nabto;

constexpr uint32_t kQuery = 0x00000000;
constexpr uint32_t kQueryReply = 0x00800000;
constexpr uint32_t kDiscovery = 0x00000001;
constexpr uint32_t kDiscoveryReply = 0x00800001;
constexpr size_t kHeaderSize = 16;
constexpr size_t kPayloadHeadSize = 4;
// Queries inside a connection: larger ones are dropped without a word.
constexpr size_t kLongestQueryDatagram = 272;
constexpr size_t kLongestQueryPlaintext = 200;
// ping.json: a uint32 answered back.
constexpr uint32_t kPingQuery = 2;
constexpr uint32_t kNotifyQueryAcknowledged = 3;
constexpr uint32_t kNotifyAccepted = 1;
// Reasons of a failed query inside a connection.
constexpr uint32_t kReasonTooSmall = 5;
constexpr uint32_t kReasonTooLarge = 6;
constexpr uint32_t kReasonUnknownQuery = 7;
constexpr uint32_t kReasonNoQueryId = 11;
// The connect's address flag asking for acknowledged queries.
constexpr uint8_t kAcknowledgeQueries = 0x20;
// Capability bits a preshared-key hello must hold.
constexpr uint32_t kNeededCapabilities = 0x160;
constexpr uint8_t kListFlag = 0x01;
constexpr milliseconds kResendFirst{1000};
constexpr milliseconds kResendMost{16000};
constexpr int kResendLimit = 8;
constexpr milliseconds kSilentConnection{17500};
constexpr milliseconds kTick{50};
constexpr int kSocketBuffer = 4 << 20;
constexpr size_t kLongestFirstLine = 256;

inline bool Before(uint32_t a, uint32_t b) {
  return static_cast<int32_t>(a - b) < 0;
}

struct Segment {
  uint32_t sequence = 0;
  std::string data;
  bool fin = false;
  bool sacked = false;
  int tries = 0;
  Clock::time_point sentAt;
  milliseconds wait = kResendFirst;
};

struct Stream {
  enum class State { kSyn, kOpen, kFin };
  uint16_t tag = 0;
  uint16_t clientSid = 0;
  uint16_t deviceSid = 0;
  State state = State::kSyn;
  StreamOptions options;
  uint16_t segmentSize = kMaxSegmentSize;
  uint16_t receiveWindow = 1;
  uint16_t sendWindow = 0;
  uint32_t receiveNext = 0;
  uint32_t sendNext = kDeviceInitialSequence;
  Clock::time_point synAckSent;
  int synAckTries = 0;
  std::deque<Segment> unacked;
  std::string pending;  // Service output not yet in a segment.
  size_t pendingStart = 0;
  std::map<uint32_t, std::string> outOfOrder;
  // The echo service: the first line, then echo.
  std::string line;
  bool echoing = false;
  bool closeAfter = false;
  bool finQueued = false;
  bool clientFin = false;
  bool ackDue = false;
};

// A preshared-key connection: the handshake's values, then the session's
// ciphers, keyed once for the connection's life.
struct Encryption {
  CipherKeys handshake;
  Nonce nc{};
  Nonce nd{};
  Nonce rd{};
  std::optional<Nonce> rc;
  std::unique_ptr<DirectionCipher> seal;  // Device to client.
  std::unique_ptr<DirectionCipher> open;  // Client to device.
  SealedDataPacket parsed;                // Its buffers are reused.

  ~Encryption() {
    OPENSSL_cleanse(&handshake, sizeof handshake);
    OPENSSL_cleanse(rd.data(), rd.size());
  }
};

struct Connection {
  uint32_t id = 0;
  uint32_t clientId = 0;
  sockaddr_in peer{};
  Clock::time_point lastHeard;
  std::map<uint16_t, Stream> streams;
  // Acknowledge queries and report their errors: asked for by the
  // connect, always on preshared-key connections.
  bool acknowledgesQueries = false;
  std::unique_ptr<Encryption> psk;  // None: the null cipher.
};

inline std::string_view FirstOf(const std::vector<Payload>& payloads,
                                uint8_t type) {
  for (const Payload& payload : payloads) {
    if (payload.type == type)
      return payload.data;
  }
  return {};
}

template <size_t N>
std::string_view View(const std::array<uint8_t, N>& bytes) {
  return {reinterpret_cast<const char*>(bytes.data()), N};
}

template <size_t N>
std::array<uint8_t, N> ArrayOf(std::string_view bytes) {
  std::array<uint8_t, N> out{};
  std::memcpy(out.data(), bytes.data(), std::min(N, bytes.size()));
  return out;
}

// The head of a handshake answer: version 0, sequence 0.
inline std::string AnswerHeader(uint32_t clientId,
                                uint32_t connectionId,
                                uint8_t type,
                                uint8_t flags) {
  std::string out;
  AppendHeader(out, clientId, connectionId, type, flags, 0);
  out[9] = 0;
  return out;
}

inline std::string Capabilities(uint16_t suite) {
  std::string data(1, '\0');
  AppendUint32(data, 0x960);
  AppendUint32(data, 0x960);
  AppendUint16(data, 1);
  AppendUint16(data, suite);
  return data;
}

// Keys by key id, as --psk gives them.
using KeyTable = std::map<Key128, Key128>;

struct DeviceOptions {
  std::string id;
  std::string firmware;
  uint16_t window = 32;
  bool connectionlessQueries = true;
  const KeyTable* keys = nullptr;
};

class Device {
 public:
  Device(DeviceOptions options, int descriptor, uint16_t port)
      : id_(std::move(options.id)),
        firmware_(std::move(options.firmware)),
        window_(options.window),
        connectionlessQueries_(options.connectionlessQueries),
        keys_(options.keys && !options.keys->empty() ? options.keys : nullptr),
        port_(port),
        out_(descriptor) {}

  const std::string& id() const { return id_; }

  void OnDatagram(std::string_view datagram,
                  const sockaddr_in& from,
                  Clock::time_point now);

  // After each burst read in one go: the pure ACKs still owed, then
  // everything out.
  void EndOfBurst();

  void Tick(Clock::time_point now);

  bool busy() const;
  bool hasConnections() const { return !connections_.empty(); }

 private:
  void OnDiscovery(std::string_view datagram, const sockaddr_in& from);

  // A connectionless query: only ping.json, answered at once; anything
  // else, and every query when they are switched off, gets no reply.
  void OnQuery(std::string_view datagram, const sockaddr_in& from);

  // A free connection id, or none when every one is taken.
  std::optional<uint32_t> NewConnectionId();

  Connection& AddConnection(uint32_t id,
                            uint32_t clientId,
                            const sockaddr_in& from,
                            Clock::time_point now);

  void OnConnect(std::string_view datagram,
                 const PacketHeader& header,
                 const sockaddr_in& from,
                 Clock::time_point now);

  // Refusals are in clear and not authenticated.
  void RefusePsk(uint8_t type,
                 uint32_t clientId,
                 uint32_t code,
                 const sockaddr_in& to);

  // (1) -> (2): capabilities, key id and Nc, sealed with the handshake
  // keys; answered with Nd in clear and Rd, Nc sealed. A resent hello gets
  // the same connection again.
  void OnPskHello(std::string_view datagram,
                  const PacketHeader& header,
                  const sockaddr_in& from,
                  Clock::time_point now);

  // (3) -> (4): Rc and Nd echoed, sealed with the handshake keys; the
  // session's ciphers from then on. A bad tag or Nd gets no answer.
  void OnPskVerify(std::string_view datagram,
                   const PacketHeader& header,
                   const sockaddr_in& from,
                   Clock::time_point now);

  // A data packet in the connection's cipher; empty when sealing failed.
  std::string Packet(Connection& connection,
                     uint32_t clientId,
                     uint8_t flags,
                     uint16_t sequence,
                     std::optional<uint16_t> tag,
                     std::string_view clear,
                     std::string_view plaintext);

  void Send(Connection& connection, std::string packet);

  // A query inside a connection: acknowledged first (when the connection
  // asked), then answered with the response or the reason it failed. The
  // answer echoes the client's id, the sequence and a zero tag.
  void OnConnectionQuery(Connection& connection,
                         size_t datagramSize,
                         const DataPacket& packet);

  void OnControl(Connection& connection, std::string_view plaintext);

  void OnStream(Connection& connection,
                uint16_t tag,
                const DataPacket& packet,
                Clock::time_point now);

  static void OnAck(Stream& stream,
                    uint32_t ack,
                    const std::vector<SackRange>& sacks);

  static void OnSegment(Stream& stream,
                        uint32_t sequence,
                        std::string_view data);

  static void Deliver(Stream& stream, std::string_view data);

  uint16_t FreeWindow(const Stream& stream) const;

  std::string Window(const Stream& stream,
                     uint8_t flags,
                     uint32_t sequence) const;

  void SendStream(Connection& connection,
                  const Stream& stream,
                  std::string_view clear,
                  std::string_view data);

  void SendSynAck(Connection& connection,
                  Stream& stream,
                  Clock::time_point now);

  void SendPureAck(Connection& connection, Stream& stream);

  void SendSegment(Connection& connection,
                   Stream& stream,
                   Segment& segment,
                   Clock::time_point now);

  void SendReset(Connection& connection, const Stream& stream);

  // Devices give this RST a window payload with a wrong length.
  void SendUnknownReset(Connection& connection,
                        uint16_t tag,
                        uint16_t clientSid);

  // Sends what the window allows, then the FIN once everything is out;
  // how many packets.
  int Pump(Connection& connection, Stream& stream, Clock::time_point now);

  // False when the stream is over.
  bool TickStream(Connection& connection,
                  Stream& stream,
                  Clock::time_point now);

  const std::string id_;
  const std::string firmware_;
  const uint16_t window_;
  const bool connectionlessQueries_;
  const KeyTable* const keys_;
  const uint16_t port_;
  Outbox out_;
  IvPool ivs_;
  std::map<uint32_t, Connection> connections_;
  std::vector<std::pair<uint32_t, uint16_t>> acksDue_;
  uint32_t nextId_ = kMinDeviceConnectionId;
  uint16_t nextSid_ = 1;
};

}  // namespace native_device

#endif  // TOOLS_NATIVE_DEVICE_DEVICE_H_
