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
#include <netinet/in.h>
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

#include <openssl/crypto.h>

#include "nabto/connection_packet.h"
#include "nabto/psk_cipher.h"
#include "nabto/rpc_codec.h"
#include "platform/decimal_number.h"

namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;
using namespace nabto;

// OnDatagram sorts connectionless datagrams by their first 32-bit word; each reply value differs
// from its request value only by the 0x00800000 bit.
constexpr uint32_t kQuery = 0x00000000;
constexpr uint32_t kQueryReply = 0x00800000;
constexpr uint32_t kDiscovery = 0x00000001;
constexpr uint32_t kDiscoveryReply = 0x00800001;
// Payloads start after this many header bytes. OnConnect therefore reads the first payload's type
// at offset 16 and its length at 18.
constexpr size_t kHeaderSize = 16;
constexpr size_t kPayloadHeadSize = 4;
// Queries inside a connection: larger ones are dropped without a word.
constexpr size_t kLongestQueryDatagram = 272;
// Both limits are checked before anything is sent, so a query over either one gets neither an
// acknowledgement nor an error.
constexpr size_t kLongestQueryPlaintext = 200;
// ping.json: a uint32 answered back.
constexpr uint32_t kPingQuery = 2;
// This is the notify code in the acknowledgement that OnConnectionQuery sends ahead of a query's
// answer. kNotifyAccepted is the code in the answer to a successful verify.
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
// This flag is handed to Seal for the inner payload list of the hello answer.
constexpr uint8_t kListFlag = 0x01;
// A segment's wait doubles after each resend and is capped at kResendMost, giving waits of 1, 2,
// 4, 8 and 16 s, then 16 s again. After kResendLimit sends a segment resets its stream, and an
// unanswered SYN-ACK drops it.
constexpr milliseconds kResendFirst{1000};
constexpr milliseconds kResendMost{16000};
constexpr int kResendLimit = 8;
// Tick erases a connection that has been quiet longer than this, along with its streams, and sends
// nothing. Any valid data packet, such as a keep-alive, refreshes lastHeard.
constexpr milliseconds kSilentConnection{17500};
// main calls Tick on every device at most once per kTick, and only while some device holds a
// connection.
constexpr milliseconds kTick{50};
// This is both the number of queued datagrams that makes Outbox flush and the number of receive
// slots in Inbox.
constexpr size_t kBatch = 64;
// Each Inbox slot has room for the largest UDP datagram, so the one shared buffer takes 64 × 65536
// bytes, which is 4 MiB.
constexpr size_t kDatagramRoom = 65536;
// Bind requests 4 << 20 = 4194304 bytes for both the receive buffer and the send buffer.
constexpr int kSocketBuffer = 4 << 20;
// If the echo service's first line grows past this many bytes without a line feed, the stream gets
// "-\n" and is closed.
constexpr size_t kLongestFirstLine = 256;

// This compares sequence numbers modulo 2^32, with a before b when the signed difference is
// negative. For example, Before(0xFFFFFFFF, 0) is true, because 0xFFFFFFFF − 0 read as int32 is
// −1.
bool Before(uint32_t a, uint32_t b) {
  return static_cast<int32_t>(a - b) < 0;
}

// Datagrams to send, gone out in one system call per batch.
class Outbox {
 public:
  // The descriptor is borrowed: Outbox never closes it.
  explicit Outbox(int descriptor) : descriptor_(descriptor) {}

  // A burst never holds more than kBatch packets before a system call. The rest waits for the
  // Flush in EndOfBurst or Tick.
  void Add(std::string packet, const sockaddr_in& to) {
    packets_.push_back({std::move(packet), to});
    if (packets_.size() == kBatch)
      Flush();
  }

  // A full send queue loses what is left, as a network would; the
  // resend timers cover it.
  void Flush() {
    // The headers are rebuilt on each flush and point into packets_ and pieces_. Both must stay
    // unchanged until every sendmmsg call has returned.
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
    // done counts messages that were either sent or given up. sendmmsg reports how many were sent
    // from the front, and a zero return or an error other than EINTR skips one message, so the
    // loop ends.
    size_t done = 0;
    while (done < messages.size()) {
      const int sent = sendmmsg(descriptor_, messages.data() + done,
                                static_cast<unsigned>(messages.size() - done),
                                0);
      if (sent <= 0) {
        if (sent < 0 && errno == EINTR)
          continue;
        ++done;  // This one is lost; the rest may still go.
        continue;
      }
      done += static_cast<size_t>(sent);
    }
    // Lost and sent packets are dropped alike; TickStream's resend timers cover the losses.
    packets_.clear();
  }

 private:
  // This owns the encoded bytes and the destination that the flush's message headers point at.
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
  // The one buffer is shared by every device and by Echo. Each Receive overwrites it, so views
  // from bytes() last only until the next call.
  Inbox() : buffer_(std::make_unique<char[]>(kBatch * kDatagramRoom)) {}

  // How many arrived (0 when nothing is queued).
  size_t Receive(int descriptor) {
    // Every slot is reset on each call. recvmmsg overwrites msg_namelen and msg_len, and Echo
    // shortens iov_len to the received length.
    for (size_t i = 0; i < kBatch; ++i) {
      pieces_[i] = {buffer_.get() + i * kDatagramRoom, kDatagramRoom};
      messages_[i] = {};
      messages_[i].msg_hdr.msg_name = &from_[i];
      messages_[i].msg_hdr.msg_namelen = sizeof(sockaddr_in);
      messages_[i].msg_hdr.msg_iov = &pieces_[i];
      messages_[i].msg_hdr.msg_iovlen = 1;
    }
    // MSG_DONTWAIT and a null timeout make this return at once. An error such as EAGAIN and an
    // empty queue both come back as 0.
    const int got = recvmmsg(descriptor, messages_, kBatch, MSG_DONTWAIT,
                             nullptr);
    return got > 0 ? static_cast<size_t>(got) : 0;
  }
  // The view covers only the received bytes of slot i and is valid until the next Receive.
  std::string_view bytes(size_t i) const {
    return {buffer_.get() + i * kDatagramRoom, messages_[i].msg_len};
  }
  // Senders whose address isn't a full IPv4 sockaddr_in fail this check, and main passes their
  // datagrams to no device.
  bool fromIpv4(size_t i) const {
    return messages_[i].msg_hdr.msg_namelen == sizeof(sockaddr_in) &&
           from_[i].sin_family == AF_INET;
  }
  const sockaddr_in& from(size_t i) const { return from_[i]; }
  // Echo sends these same headers back. msg_name still holds each sender's address, so every
  // datagram returns to where it came from.
  mmsghdr* messages() { return messages_; }

 private:
  std::unique_ptr<char[]> buffer_;
  mmsghdr messages_[kBatch];
  iovec pieces_[kBatch];
  sockaddr_in from_[kBatch];
};

// A sent stream packet that is not yet acknowledged. Sequence numbers count packets, not bytes, so
// Pump takes one from sendNext per segment. A sacked segment is skipped by resends, and tries,
// sentAt and wait drive TickStream's backoff.
struct Segment {
  uint32_t sequence = 0;
  std::string data;
  bool fin = false;
  bool sacked = false;
  int tries = 0;
  Clock::time_point sentAt;
  milliseconds wait = kResendFirst;
};

// A stream is kept per tag within a connection. It stays in kSyn until the client acknowledges the
// SYN-ACK, moves to kOpen for data, and reaches kFin once the device's FIN has been queued.
struct Stream {
  enum class State { kSyn, kOpen, kFin };
  uint16_t tag = 0;
  // Every non-SYN window must carry both of these ids, or OnStream answers with a reset.
  uint16_t clientSid = 0;
  uint16_t deviceSid = 0;
  State state = State::kSyn;
  // These are the options as negotiated in OnStream, and they are repeated in every window this
  // stream sends.
  StreamOptions options;
  // This is the most bytes Pump puts into one segment; it is at least 1.
  uint16_t segmentSize = kMaxSegmentSize;
  // This bounds how many out-of-order packets OnSegment keeps and the window that FreeWindow
  // reports; it is at least 1.
  uint16_t receiveWindow = 1;
  // This is the client's advertised window, updated only from bare ACKs. Pump treats 0 as 1.
  uint16_t sendWindow = 0;
  // This is the next in-order sequence expected. It is also the ack value in every window the
  // device sends.
  uint32_t receiveNext = 0;
  // This is the next sequence Pump hands out, and OnAck ignores acknowledgements beyond it.
  uint32_t sendNext = kDeviceInitialSequence;
  // SendSynAck records the time and try count of the last SYN-ACK. TickStream reads them to resend
  // the SYN-ACK or give up.
  Clock::time_point synAckSent;
  int synAckTries = 0;
  // Segments are kept in sequence order with the oldest at the front, which lets a cumulative ack
  // pop from the front.
  std::deque<Segment> unacked;
  std::string pending;  // Service output not yet in a segment.
  // This is the offset of the first byte in pending that is not yet in a segment. Pump compacts
  // pending behind it.
  size_t pendingStart = 0;
  // Packets that arrived ahead of receiveNext within the receive window, keyed by sequence, until
  // the gap before them is filled.
  std::map<uint32_t, std::string> outOfOrder;
  // The echo service: the first line, then echo.
  std::string line;
  // This is set once the first line was "echo". From then on Deliver appends all input to pending
  // unchanged.
  bool echoing = false;
  // Once this is set, Deliver drops all further input, and Pump sends a FIN as soon as pending has
  // drained.
  bool closeAfter = false;
  // This ensures the FIN segment is queued only once.
  bool finQueued = false;
  bool clientFin = false;
  // While this is true, the stream has exactly one entry in acksDue_. SendPureAck and SendSegment
  // clear it.
  bool ackDue = false;
};

// A preshared-key connection: the handshake's values, then the session's
// ciphers, keyed once for the connection's life.
struct Encryption {
  // The handshake keys come from the device id and the chosen key. The nonces are: nc from the
  // client, nd and rd made by the device, and rc taken from the client's verify.
  CipherKeys handshake;
  Nonce nc{};
  Nonce nd{};
  Nonce rd{};
  std::optional<Nonce> rc;
  // Both ciphers stay null until a verify succeeds. OnDatagram drops data until then, and
  // OnPskHello uses a null open to find a connection still in its handshake.
  std::unique_ptr<DirectionCipher> seal;  // Device to client.
  std::unique_ptr<DirectionCipher> open;  // Client to device.
  SealedDataPacket parsed;                // Its buffers are reused.

  // The handshake keys and the device's random value are wiped when the connection is erased.
  ~Encryption() {
    OPENSSL_cleanse(&handshake, sizeof handshake);
    OPENSSL_cleanse(rd.data(), rd.size());
  }
};

// Each connection is stored in connections_ under its device-chosen id. clientId is echoed in
// every reply, and peer is where replies are sent.
struct Connection {
  uint32_t id = 0;
  uint32_t clientId = 0;
  sockaddr_in peer{};
  Clock::time_point lastHeard;
  std::map<uint16_t, Stream> streams;
  // Acknowledge queries and report their errors: asked for by the
  // connect, always on preshared-key connections.
  bool acknowledgesQueries = false;
  // With this null, data packets are parsed in clear, and any sealed packet fails to parse.
  std::unique_ptr<Encryption> psk;  // None: the null cipher.
};

// This returns the first payload of the given type, or an empty view if there is none. A missing
// payload then fails the caller's size checks, such as the ≥ 11 check on capabilities.
std::string_view FirstOf(const std::vector<Payload>& payloads, uint8_t type) {
  for (const Payload& payload : payloads) {
    if (payload.type == type)
      return payload.data;
  }
  return {};
}

// This makes no copy, so the view is only valid while the array lives.
template <size_t N>
std::string_view View(const std::array<uint8_t, N>& bytes) {
  return {reinterpret_cast<const char*>(bytes.data()), N};
}

// This copies at most N bytes and zero-fills the rest, so a shorter input ends in zeros and a
// longer one is cut. Callers check the size first.
template <size_t N>
std::array<uint8_t, N> ArrayOf(std::string_view bytes) {
  std::array<uint8_t, N> out{};
  std::memcpy(out.data(), bytes.data(), std::min(N, bytes.size()));
  return out;
}

// The head of a handshake answer: version 0, sequence 0.
std::string AnswerHeader(uint32_t clientId, uint32_t connectionId,
                         uint8_t type, uint8_t flags) {
  // This relies on AppendHeader writing at least ten bytes. Byte 9 is zeroed afterwards, whatever
  // AppendHeader put there.
  std::string out;
  AppendHeader(out, clientId, connectionId, type, flags, 0);
  out[9] = 0;
  return out;
}

// The layout is a zero byte, two 32-bit words, a 16-bit count of 1 and one suite. That puts the
// count at offset 1 + 4 + 4 = 9 and the suites from offset 11, which is where OnPskHello reads a
// client's list.
std::string Capabilities(uint16_t suite) {
  std::string data(1, '\0');
  AppendUint32(data, 0x960);
  AppendUint32(data, 0x960);
  AppendUint16(data, 1);
  AppendUint16(data, suite);
  return data;
}

// Keys by key id, as --psk gives them.
using KeyTable = std::map<Key128, Key128>;

// keys is borrowed. In main the table outlives every device, because main never returns while
// devices run.
struct DeviceOptions {
  std::string id;
  std::string firmware;
  uint16_t window = 32;
  bool connectionlessQueries = true;
  const KeyTable* keys = nullptr;
};

// One simulated device on one socket. main calls OnDatagram for each received datagram, then
// EndOfBurst after each batch, and Tick about every 50 ms. Replies wait in out_ and leave on a
// flush, or sooner once 64 are queued.
class Device {
 public:
  // An empty key table is stored as null. The device then doesn't announce preshared keys in
  // discovery and ignores hellos.
  Device(DeviceOptions options, int descriptor, uint16_t port)
      : id_(std::move(options.id)),
        firmware_(std::move(options.firmware)),
        window_(options.window),
        connectionlessQueries_(options.connectionlessQueries),
        keys_(options.keys && !options.keys->empty() ? options.keys
                                                     : nullptr),
        port_(port),
        out_(descriptor) {}

  const std::string& id() const { return id_; }

  // This dispatches each datagram: discovery and query by their first word, then the handshake
  // requests by header type, then data packets of known connections by tag.
  void OnDatagram(std::string_view datagram, const sockaddr_in& from,
                  Clock::time_point now) {
    // Discovery and queries read the words at offsets 4 and 8, so anything under 12 bytes is
    // ignored.
    if (datagram.size() < 12)
      return;
    const uint32_t first = ReadUint32(datagram, 0);
    if (first == kDiscovery) {
      OnDiscovery(datagram, from);
      return;
    }
    if (first == kQuery) {
      OnQuery(datagram, from);
      return;
    }
    // Any other first word below the client id range is ignored.
    if (first < kMinClientConnectionId)
      return;  // The rest: no answer.
    const auto header = ParsePacketHeader(datagram);
    if (!header)
      return;
    // Only requests start handshakes. A datagram with the response flag and one of these types
    // falls through and is dropped, because it isn't data.
    const bool request = !(header->flags & kHeaderResponse);
    if (header->type == kPacketConnect && request) {
      OnConnect(datagram, *header, from, now);
      return;
    }
    if (header->type == kPacketPskHello && request) {
      OnPskHello(datagram, *header, from, now);
      return;
    }
    if (header->type == kPacketPskVerify && request) {
      OnPskVerify(datagram, *header, from, now);
      return;
    }
    if (header->type != kPacketData)
      return;
    const auto found = connections_.find(header->connectionId);
    if (found == connections_.end())
      return;
    Connection& connection = found->second;
    // A wrong sum, tag or layout: dropped without a word. A preshared-key
    // connection takes nothing in the null cipher.
    std::optional<DataPacket> clear;
    const DataPacket* packet = nullptr;
    // On a preshared-key connection, open stays null until the verify succeeds, so data sent
    // before that is dropped.
    if (connection.psk) {
      Encryption& psk = *connection.psk;
      if (!psk.open || !ParseSealedDataPacket(datagram, *psk.open, psk.parsed))
        return;
      packet = &psk.parsed.packet;
    } else {
      clear = ParseDataPacket(datagram);
      if (!clear)
        return;
      packet = &*clear;
    }
    // A packet that the parser doesn't mark as hasCipher is dropped, whichever cipher the
    // connection uses.
    if (!packet->hasCipher)
      return;
    // A connection follows the sender of any valid packet.
    connection.peer = from;
    connection.lastHeard = now;
    // A missing tag counts as 0 and is handled as a query.
    const uint16_t tag = packet->header.tag.value_or(0);
    if (tag == 0) {
      OnConnectionQuery(connection, datagram.size(), *packet);
    } else if (tag == kControlTag) {
      OnControl(connection, packet->plaintext);
    } else if (tag >= kFirstStreamTag && tag <= kLastStreamTag &&
               packet->window) {
      OnStream(connection, tag, *packet, now);
    }
  }

  // After each burst read in one go: the pure ACKs still owed, then
  // everything out.
  void EndOfBurst() {
    // A pure ACK is sent only if the stream still owes one. A segment sent later in the burst
    // clears ackDue, because it carries the ack itself. Entries whose connection or stream is gone
    // are skipped.
    for (const auto& [connectionId, tag] : acksDue_) {
      const auto connection = connections_.find(connectionId);
      if (connection == connections_.end())
        continue;
      const auto stream = connection->second.streams.find(tag);
      if (stream != connection->second.streams.end() && stream->second.ackDue)
        SendPureAck(connection->second, stream->second);
    }
    acksDue_.clear();
    // Everything queued by this batch, including the ACKs, goes out here.
    out_.Flush();
  }

  // Connections silent longer than kSilentConnection are erased first. Then each stream's timers
  // run, and a stream whose TickStream returns false is erased in place.
  void Tick(Clock::time_point now) {
    for (auto it = connections_.begin(); it != connections_.end();) {
      Connection& connection = it->second;
      if (now - connection.lastHeard > kSilentConnection) {
        it = connections_.erase(it);
        continue;
      }
      for (auto stream = connection.streams.begin();
           stream != connection.streams.end();) {
        stream = TickStream(connection, stream->second, now)
                     ? std::next(stream)
                     : connection.streams.erase(stream);
      }
      ++it;
    }
    out_.Flush();
  }

  bool busy() const {
    return std::any_of(connections_.begin(), connections_.end(),
                       [](const auto& c) { return !c.second.streams.empty(); });
  }
  // main uses this to choose between an infinite poll and one that wakes for the next tick.
  bool hasConnections() const { return !connections_.empty(); }

 private:
  // The target id is NUL-terminated from offset 12, and a datagram without the NUL is ignored.
  // Only "*" or this device's exact id gets an answer.
  void OnDiscovery(std::string_view datagram, const sockaddr_in& from) {
    const size_t end = datagram.find('\0', 12);
    if (end == std::string_view::npos)
      return;
    const std::string_view target = datagram.substr(12, end - 12);
    if (target != "*" && target != id_)
      return;
    std::string reply;
    AppendUint32(reply, kDiscoveryReply);
    // The reply copies the request's two words at offsets 4 and 8, then adds a zero word and the
    // port.
    AppendUint32(reply, ReadUint32(datagram, 4));
    AppendUint32(reply, ReadUint32(datagram, 8));
    AppendUint32(reply, 0);
    AppendUint16(reply, port_);
    // Each record is a type byte, its text and a NUL. With id "dev", firmware "1.00" and no keys,
    // the reply is 18 + 5 + 6 + 3 + 3 + 3 = 38 bytes.
    const std::pair<char, std::string_view> records[] = {
        {1, id_}, {1, firmware_}, {2, "-"}, {4, "1"}, {6, "1"}, {5, "1"}};
    for (const auto& [type, text] : records) {
      // The type-6 record is written only when the device holds keys.
      if (type == 6 && !keys_)
        continue;
      reply += type;
      reply += text;
      reply += '\0';
    }
    out_.Add(std::move(reply), from);
  }

  // A connectionless query: only ping.json, answered at once; anything
  // else, and every query when they are switched off, gets no reply.
  void OnQuery(std::string_view datagram, const sockaddr_in& from) {
    // A query must be exactly 20 bytes with the ping id at offset 12. The 16-byte reply is the
    // reply word, the request's bytes 4–11, and then its uint32 from offset 16 sent back.
    if (!connectionlessQueries_ || datagram.size() != 20 ||
        ReadUint32(datagram, 12) != kPingQuery) {
      return;
    }
    std::string reply;
    AppendUint32(reply, kQueryReply);
    reply += datagram.substr(4, 8);
    reply += datagram.substr(16, 4);
    out_.Add(std::move(reply), from);
  }

  // A free connection id, or none when every one is taken.
  std::optional<uint32_t> NewConnectionId() {
    // Refusing once the size reaches max − min leaves at least one of the max − min + 1 ids free,
    // so the search below ends.
    if (connections_.size() >=
        kMaxDeviceConnectionId - kMinDeviceConnectionId) {
      return std::nullopt;
    }
    uint32_t id = 0;
    do {
      // Ids are handed out round-robin from nextId_, wrapping from the maximum back to the minimum
      // and skipping ids still in use.
      id = nextId_;
      nextId_ = nextId_ >= kMaxDeviceConnectionId ? kMinDeviceConnectionId
                                                  : nextId_ + 1;
    } while (connections_.contains(id));
    return id;
  }

  // operator[] creates the entry. Callers pass only ids from NewConnectionId, so no existing
  // connection is overwritten.
  Connection& AddConnection(uint32_t id, uint32_t clientId,
                            const sockaddr_in& from, Clock::time_point now) {
    Connection& connection = connections_[id];
    connection.id = id;
    connection.clientId = clientId;
    connection.peer = from;
    connection.lastHeard = now;
    return connection;
  }

  // The client's id must be in range, the datagram at least 33 bytes, and the first payload an
  // address with length 17. The last byte of that payload, at offset 32, holds the flag.
  void OnConnect(std::string_view datagram, const PacketHeader& header,
                 const sockaddr_in& from, Clock::time_point now) {
    // The address payload, and nothing shorter.
    if (header.clientId < kMinClientConnectionId || datagram.size() < 16 + 17 ||
        static_cast<uint8_t>(datagram[16]) != kPayloadAddress ||
        ReadUint16(datagram, 18) != 17) {
      return;
    }
    // If no id is free, the answer carries kConnectBusy and connection id 0, and no connection is
    // made.
    uint32_t status = kConnectAccepted;
    uint32_t id = 0;
    // A repeated connect makes a second connection, as on devices.
    if (const auto free = NewConnectionId()) {
      id = *free;
      AddConnection(id, header.clientId, from, now).acknowledgesQueries =
          (static_cast<uint8_t>(datagram[16 + 16]) & kAcknowledgeQueries) != 0;
    } else {
      status = kConnectBusy;
    }
    // The notify payload is built by hand: type, zero, length, status, id. The length is 1 + 1 + 2
    // + 4 + 4 = 12, counting its own 4-byte head.
    std::string reply;
    AppendHeader(reply, header.clientId, 0, kPacketConnect, kHeaderResponse,
                 header.sequence);
    reply += static_cast<char>(kPayloadNotify);
    reply += '\0';
    AppendUint16(reply, 12);
    AppendUint32(reply, status);
    AppendUint32(reply, id);
    // Capabilities: bits, mask, one suite (the null cipher).
    AppendPayload(reply, kPayloadCapabilities, Capabilities(kNullCipherSuite));
    // The length is set only after the last payload is appended.
    SetPacketLength(reply);
    out_.Add(std::move(reply), from);
  }

  // Refusals are in clear and not authenticated.
  void RefusePsk(uint8_t type, uint32_t clientId, uint32_t code,
                 const sockaddr_in& to) {
    // The answer carries connection id 0 and the exception flag, with the code in a notify
    // payload.
    std::string answer = AnswerHeader(clientId, 0, type,
                                      kHeaderResponse | kHeaderException);
    std::string notify;
    AppendUint32(notify, code);
    AppendPayload(answer, kPayloadNotify, notify);
    SetPacketLength(answer);
    out_.Add(std::move(answer), to);
  }

  // (1) -> (2): capabilities, key id and Nc, sealed with the handshake
  // keys; answered with Nd in clear and Rd, Nc sealed. A resent hello gets
  // the same connection again.
  void OnPskHello(std::string_view datagram, const PacketHeader& header,
                  const sockaddr_in& from, Clock::time_point now) {
    // Without keys, or when the client asks for an existing connection id, the hello gets no
    // answer at all.
    if (!keys_ || header.clientId < kMinClientConnectionId ||
        header.connectionId != 0) {
      return;
    }
    // The payloads after the header must end in a cipher payload. Its offset is where the sealed
    // part begins for Open.
    const auto payloads = SplitPayloads(datagram.substr(kHeaderSize));
    if (!payloads || payloads->empty() ||
        payloads->back().type != kPayloadCipher) {
      return;
    }
    const std::string_view capabilities =
        FirstOf(*payloads, kPayloadCapabilities);
    // The count is read at offset 9 and the suites two bytes each from offset 11. The loop also
    // stops at the payload's end, so a count larger than the data reads nothing beyond it.
    bool suite = false;
    if (capabilities.size() >= 11) {
      const size_t count = ReadUint16(capabilities, 9);
      for (size_t i = 0; i < count && 11 + 2 * i + 2 <= capabilities.size();
           ++i) {
        suite = suite || ReadUint16(capabilities, 11 + 2 * i) ==
                             kPskCipherSuite;
      }
    }
    // When capabilities are shorter than 11 bytes, suite stays false and the || stops before the
    // word at offset 1 is read.
    if (!suite || (ReadUint32(capabilities, 1) & kNeededCapabilities) !=
                      kNeededCapabilities) {
      RefusePsk(kPacketPskHello, header.clientId, kRefusedCapabilities, from);
      return;
    }
    const std::string_view keyId = FirstOf(*payloads, kPayloadKeyId);
    const std::string_view nonce = FirstOf(*payloads, kPayloadNonce);
    // A key id or nonce of the wrong size is dropped without a refusal.
    if (keyId.size() != kKeySize || nonce.size() != kNonceSize)
      return;
    const auto key = keys_->find(ArrayOf<kKeySize>(keyId));
    if (key == keys_->end()) {
      RefusePsk(kPacketPskHello, header.clientId, kRefusedUnknownKeyId, from);
      return;
    }
    // The hello's own cipher payload must open with the handshake keys, which proves the client
    // holds this key. The plaintext itself is discarded.
    const CipherKeys handshake = HandshakeKeys(id_, key->second);
    DirectionCipher check(handshake.clientToDevice,
                          DirectionCipher::Use::kOpen);
    std::string ignored;
    if (!check.Open(datagram, kHeaderSize + payloads->back().offset,
                    ignored)) {
      RefusePsk(kPacketPskHello, header.clientId, kRefusedWrongKey, from);
      return;
    }
    // A connection from the same client, still in its handshake and holding the same Nc, counts as
    // a resent hello and is answered again with its stored Nd and Rd.
    const Nonce nc = ArrayOf<kNonceSize>(nonce);
    Connection* connection = nullptr;
    for (auto& [id, candidate] : connections_) {
      if (candidate.clientId == header.clientId && candidate.psk &&
          !candidate.psk->open && candidate.psk->nc == nc) {
        connection = &candidate;
      }
    }
    if (!connection) {
      const auto id = NewConnectionId();
      auto nd = RandomBytes<kNonceSize>();
      auto rd = RandomBytes<kNonceSize>();
      // If no id is free or random bytes can't be had, the refusal code is kConnectBusy.
      if (!id || !nd || !rd) {
        RefusePsk(kPacketPskHello, header.clientId, kConnectBusy, from);
        return;
      }
      connection = &AddConnection(*id, header.clientId, from, now);
      // Preshared-key connections always acknowledge queries, whatever a connect would have asked.
      connection->acknowledgesQueries = true;
      connection->psk = std::make_unique<Encryption>();
      connection->psk->handshake = handshake;
      connection->psk->nc = nc;
      connection->psk->nd = *nd;
      connection->psk->rd = *rd;
    }
    // The capabilities and Nd go in clear. Rd and Nc are sealed with the device-to-client
    // handshake key under a fresh IV. If the IV or the sealing fails, nothing is sent, and a
    // resent hello finds the same connection.
    const Encryption& psk = *connection->psk;
    std::string answer = AnswerHeader(header.clientId, connection->id,
                                      kPacketPskHello, kHeaderResponse);
    AppendPayload(answer, kPayloadCapabilities, Capabilities(kPskCipherSuite));
    AppendPayload(answer, kPayloadNonce, View(psk.nd));
    std::string inner;
    AppendPayload(inner, kPayloadRandom, View(psk.rd));
    AppendPayload(inner, kPayloadNonce, View(psk.nc));
    const auto iv = ivs_.Next();
    DirectionCipher seal(psk.handshake.deviceToClient,
                         DirectionCipher::Use::kSeal);
    const bool sealed = iv && seal.Seal(answer, kListFlag, inner, *iv);
    // The plaintext of Rd is wiped whether or not sealing succeeded.
    OPENSSL_cleanse(inner.data(), inner.size());
    if (sealed)
      out_.Add(std::move(answer), from);
  }

  // (3) -> (4): Rc and Nd echoed, sealed with the handshake keys; the
  // session's ciphers from then on. A bad tag or Nd gets no answer.
  void OnPskVerify(std::string_view datagram, const PacketHeader& header,
                   const sockaddr_in& from, Clock::time_point now) {
    // The connection must exist, use a preshared key and belong to the same client id. Anything
    // else is ignored.
    const auto found = connections_.find(header.connectionId);
    if (!keys_ || found == connections_.end() || !found->second.psk ||
        found->second.clientId != header.clientId) {
      return;
    }
    Connection& connection = found->second;
    Encryption& psk = *connection.psk;
    const auto payloads = SplitPayloads(datagram.substr(kHeaderSize));
    if (!payloads || payloads->empty() ||
        payloads->back().type != kPayloadCipher) {
      return;
    }
    // The verify is opened with the handshake's client-to-device key, not the session keys.
    DirectionCipher open(psk.handshake.clientToDevice,
                         DirectionCipher::Use::kOpen);
    std::string plaintext;
    if (!open.Open(datagram, kHeaderSize + payloads->back().offset,
                   plaintext)) {
      return;
    }
    const auto inner = SplitPayloads(plaintext);
    // The inner list must start with a random payload and then a nonce, both nonce-sized. The
    // nonce must equal Nd, compared with CRYPTO_memcmp so that the time taken doesn't depend on
    // where bytes differ.
    const bool right =
        inner && inner->size() >= 2 && (*inner)[0].type == kPayloadRandom &&
        (*inner)[0].data.size() == kNonceSize &&
        (*inner)[1].type == kPayloadNonce &&
        (*inner)[1].data.size() == kNonceSize &&
        CRYPTO_memcmp((*inner)[1].data.data(), psk.nd.data(), kNonceSize) == 0;
    if (!right) {
      OPENSSL_cleanse(plaintext.data(), plaintext.size());
      return;
    }
    // Rc is copied out before the plaintext holding it is wiped.
    const Nonce rc = ArrayOf<kNonceSize>((*inner)[0].data);
    OPENSSL_cleanse(plaintext.data(), plaintext.size());
    // A resent verify keeps the session; a new Rc starts another.
    if (!psk.open || psk.rc != rc) {
      CipherKeys session = SessionKeys(psk.nc, psk.nd, rc, psk.rd);
      psk.seal = std::make_unique<DirectionCipher>(
          session.deviceToClient, DirectionCipher::Use::kSeal);
      psk.open = std::make_unique<DirectionCipher>(
          session.clientToDevice, DirectionCipher::Use::kOpen);
      OPENSSL_cleanse(&session, sizeof session);
      psk.rc = rc;
      if (!psk.seal->ok() || !psk.open->ok()) {
        connections_.erase(found);
        return;
      }
    }
    // The accepted answer is built without the session cipher, as a notify after the header.
    connection.peer = from;
    connection.lastHeard = now;
    std::string answer = AnswerHeader(header.clientId, connection.id,
                                      kPacketPskVerify, kHeaderResponse);
    std::string notify;
    AppendUint32(notify, kNotifyAccepted);
    AppendPayload(answer, kPayloadNotify, notify);
    SetPacketLength(answer);
    out_.Add(std::move(answer), from);
  }

  // A data packet in the connection's cipher; empty when sealing failed.
  std::string Packet(Connection& connection, uint32_t clientId, uint8_t flags,
                     uint16_t sequence, std::optional<uint16_t> tag,
                     std::string_view clear, std::string_view plaintext) {
    // Null-cipher connections encode in clear. Preshared-key ones seal with a fresh IV, and if the
    // IV pool is empty or the session cipher is missing the result is empty.
    if (!connection.psk) {
      return EncodeDataPacket(clientId, connection.id, flags, sequence, tag,
                              clear, plaintext);
    }
    const auto iv = ivs_.Next();
    if (!iv || !connection.psk->seal)
      return {};
    return EncodeSealedDataPacket(clientId, connection.id, flags, sequence,
                                  tag, clear, plaintext, *connection.psk->seal,
                                  *iv);
  }

  // An empty packet, from failed sealing, is dropped here, and the resend timers stand in for it.
  void Send(Connection& connection, std::string packet) {
    if (!packet.empty())
      out_.Add(std::move(packet), connection.peer);
  }

  // A query inside a connection: acknowledged first (when the connection
  // asked), then answered with the response or the reason it failed. The
  // answer echoes the client's id, the sequence and a zero tag.
  void OnConnectionQuery(Connection& connection, size_t datagramSize,
                         const DataPacket& packet) {
    const std::string_view request = packet.plaintext;
    if (datagramSize > kLongestQueryDatagram ||
        request.size() > kLongestQueryPlaintext) {
      return;
    }
    const uint16_t sequence = packet.header.sequence;
    const std::optional<uint16_t> tag = packet.header.tag;
    // The acknowledgement echoes the sequence, and the tag only if the request carried one. It is
    // queued before the answer, so both leave in the same flush, acknowledgement first.
    if (connection.acknowledgesQueries) {
      std::string ack;
      AppendHeader(ack, connection.clientId, connection.id, kPacketData,
                   tag ? kHeaderResponse | kHeaderTag : kHeaderResponse,
                   sequence);
      if (tag)
        AppendUint16(ack, *tag);
      std::string notify;
      AppendUint32(notify, kNotifyQueryAcknowledged);
      AppendPayload(ack, kPayloadNotify, notify);
      SetPacketLength(ack);
      out_.Add(std::move(ack), connection.peer);
    }
    // Worked cases: 3 bytes gives 11. A 4-byte request with id 2 gives 5, and 12 bytes with id 2
    // gives 6. Seven bytes with id 9 gives 7. Exactly 8 bytes with id 2 succeeds and bytes 4–7 are
    // sent back.
    uint32_t reason = 0;
    if (request.size() < 4)
      reason = kReasonNoQueryId;
    else if (ReadUint32(request, 0) != kPingQuery)
      reason = kReasonUnknownQuery;
    else if (request.size() < 8)
      reason = kReasonTooSmall;
    else if (request.size() > 8)
      reason = kReasonTooLarge;
    std::string plaintext;
    if (reason == 0) {
      plaintext.assign(request.substr(4, 4));
    } else if (connection.acknowledgesQueries) {
      AppendUint32(plaintext, reason);
    } else {
      return;  // Errors are reported only when the connect asked.
    }
    // A failure answer carries the exception flag and the reason as its plaintext.
    Send(connection,
         Packet(connection, connection.clientId,
                reason ? kHeaderResponse | kHeaderException : kHeaderResponse,
                sequence, tag, {}, plaintext));
  }

  // Only keep-alive and close are answered, by sending the plaintext back on the control tag with
  // sequence 0. After a close, every stream gets a reset and the connection is erased.
  void OnControl(Connection& connection, std::string_view plaintext) {
    if (plaintext.size() < 4)
      return;
    const uint32_t kind = ReadUint32(plaintext, 0);
    if (kind != kControlKeepAlive && kind != kControlClose)
      return;
    Send(connection, Packet(connection, connection.clientId, kHeaderResponse,
                            0, kControlTag, {}, plaintext));
    if (kind == kControlClose) {
      for (auto& [tag, stream] : connection.streams)
        SendReset(connection, stream);
      // The id is copied first because connection refers to the map element that erase destroys.
      const uint32_t id = connection.id;
      connections_.erase(id);
    }
  }

  void OnStream(Connection& connection, uint16_t tag, const DataPacket& packet,
                Clock::time_point now) {
    const WindowPayload& window = *packet.window;
    auto found = connection.streams.find(tag);
    // A SYN for a known tag doesn't create a second stream. It only resends the SYN-ACK while that
    // stream is still in kSyn.
    if (window.flags & kSyn) {
      if (found == connection.streams.end()) {
        Stream stream;
        stream.tag = tag;
        stream.clientSid = window.clientStreamId;
        stream.deviceSid = nextSid_;
        // Device stream ids cycle through 1–65535 and skip 0: 65535 % 0xFFFF + 1 = 1, and 1
        // becomes 2.
        nextSid_ = static_cast<uint16_t>(nextSid_ % 0xFFFF + 1);
        const StreamOptions& seen = window.options;
        StreamOptions& options = stream.options;
        // Segment sizes are capped at kMaxSegmentSize, windows at --window and retransmissions at
        // kResendLimit, keeping the client's smaller value each time.
        options.options = 0x0003;
        options.receiveSegmentSize =
            std::min(seen.receiveSegmentSize, kMaxSegmentSize);
        options.receiveWindow = std::min(seen.receiveWindow, window_);
        options.sendSegmentSize =
            std::min(seen.sendSegmentSize, kMaxSegmentSize);
        options.sendWindow = std::min(seen.sendWindow, window_);
        options.retransmissions =
            std::min<uint16_t>(seen.retransmissions, kResendLimit);
        options.timeoutMs = 1000;
        // One segment size serves both directions: the smaller of the two, at least 1. With
        // receive 1000 and send 1200 below the cap, it is 1000.
        stream.segmentSize = std::max<uint16_t>(
            1, std::min(options.receiveSegmentSize, options.sendSegmentSize));
        stream.receiveWindow = std::max<uint16_t>(1, options.receiveWindow);
        // The first data packet is expected right after the SYN's sequence.
        stream.receiveNext = window.sequence + 1;
        found = connection.streams.emplace(tag, std::move(stream)).first;
      }
      if (found->second.state == Stream::State::kSyn)
        SendSynAck(connection, found->second, now);
      return;
    }
    // For an unknown stream or mismatched ids, a reset is sent back unless the packet is itself a
    // reset, so two ends never trade resets forever.
    if (found == connection.streams.end() ||
        window.clientStreamId != found->second.clientSid ||
        window.deviceStreamId != found->second.deviceSid) {
      if (!(window.flags & kRst))
        SendUnknownReset(connection, tag, window.clientStreamId);
      return;
    }
    Stream& stream = found->second;
    // A client reset erases the stream and sends nothing back.
    if (window.flags & kRst) {
      connection.streams.erase(found);
      return;
    }
    if (!(window.flags & kAck))
      return;
    // Only a bare ACK with sequence receiveNext and ack kDeviceInitialSequence opens the stream.
    // Anything else is ignored, and TickStream keeps resending the SYN-ACK.
    if (stream.state == Stream::State::kSyn) {
      if (window.flags != kAck || window.sequence != stream.receiveNext ||
          window.ack != kDeviceInitialSequence) {
        return;
      }
      // Data on this first ACK is dropped, as on devices.
      stream.state = Stream::State::kOpen;
      stream.sendWindow = window.window;
      return;
    }
    // The window is updated only from bare ACKs, not from packets that also carry data or a FIN.
    OnAck(stream, window.ack, packet.sacks);
    if (window.flags == kAck)
      stream.sendWindow = window.window;
    bool answer = false;
    // An in-order FIN is taken only once: it advances receiveNext and ends the service. Any FIN,
    // even a stale or early one, makes an ACK owed.
    if (window.flags & kFin) {
      if (window.sequence == stream.receiveNext && !stream.clientFin) {
        stream.clientFin = true;
        ++stream.receiveNext;
        stream.closeAfter = true;
        // The FIN is acknowledged before ours follows.
        SendPureAck(connection, stream);
      }
      answer = true;
    } else if (!packet.plaintext.empty()) {
      OnSegment(stream, window.sequence, packet.plaintext);
      answer = true;
    }
    // If Pump sent nothing to carry the ack, one pure ACK is queued for EndOfBurst, at most once
    // per stream per burst.
    if (Pump(connection, stream, now) == 0 && answer && !stream.ackDue) {
      stream.ackDue = true;
      acksDue_.emplace_back(connection.id, tag);
    }
    // The stream ends once the device's FIN has been queued, everything including that FIN is
    // acknowledged, and the client's FIN has arrived.
    if (stream.state == Stream::State::kFin && stream.unacked.empty() &&
        stream.clientFin) {
      connection.streams.erase(found);
    }
  }

  // The ack names the next packet the client expects. With unacked 100, 101, 102 and ack 102,
  // segments 100 and 101 are popped. SACK ranges are half-open [start, end) and only mark
  // segments.
  static void OnAck(Stream& stream, uint32_t ack,
                    const std::vector<SackRange>& sacks) {
    // Only what was sent can be acknowledged.
    if (Before(stream.sendNext, ack))
      return;
    while (!stream.unacked.empty() &&
           Before(stream.unacked.front().sequence, ack)) {
      stream.unacked.pop_front();
    }
    for (const SackRange& range : sacks) {
      for (Segment& segment : stream.unacked) {
        if (!Before(segment.sequence, range.start) &&
            Before(segment.sequence, range.end)) {
          segment.sacked = true;
        }
      }
    }
  }

  // An in-order packet is delivered, followed by any buffered packets it makes contiguous. With
  // receiveNext 10 and window 4, packets 11–13 are buffered and 14 is dropped. The first copy of a
  // duplicate is kept.
  static void OnSegment(Stream& stream, uint32_t sequence,
                        std::string_view data) {
    if (sequence == stream.receiveNext) {
      Deliver(stream, data);
      ++stream.receiveNext;
      for (auto next = stream.outOfOrder.find(stream.receiveNext);
           next != stream.outOfOrder.end();
           next = stream.outOfOrder.find(stream.receiveNext)) {
        Deliver(stream, next->second);
        stream.outOfOrder.erase(next);
        ++stream.receiveNext;
      }
    } else if (Before(stream.receiveNext, sequence) &&
               Before(sequence, stream.receiveNext + stream.receiveWindow)) {
      stream.outOfOrder.try_emplace(sequence, data);
    }
  }

  // This feeds the echo service. Before "echo" it collects the first line. "echo\r\nhi" leaves
  // "+\nhi" in pending, because a trailing CR is stripped and the bytes after the line feed are
  // echoed at once.
  static void Deliver(Stream& stream, std::string_view data) {
    if (stream.closeAfter)
      return;
    if (stream.echoing) {
      stream.pending += data;
      return;
    }
    stream.line += data;
    const size_t end = stream.line.find('\n');
    if (end == std::string::npos) {
      if (stream.line.size() > kLongestFirstLine) {
        stream.pending += "-\n";
        stream.closeAfter = true;
      }
      return;
    }
    std::string_view first = std::string_view(stream.line).substr(0, end);
    if (!first.empty() && first.back() == '\r')
      first.remove_suffix(1);
    if (first == "echo") {
      stream.echoing = true;
      stream.pending += "+\n";
      stream.pending += std::string_view(stream.line).substr(end + 1);
    } else {
      stream.pending += "-\n";
      stream.closeAfter = true;
    }
    stream.line.clear();
  }

  // The advertised window shrinks by each buffered out-of-order packet and never goes below 0.
  uint16_t FreeWindow(const Stream& stream) const {
    const size_t used = stream.outOfOrder.size();
    return used >= stream.receiveWindow
               ? 0
               : static_cast<uint16_t>(stream.receiveWindow - used);
  }

  // Every window carries receiveNext as its ack, the free window, and the stream's negotiated
  // options.
  std::string Window(const Stream& stream, uint8_t flags,
                     uint32_t sequence) const {
    WindowPayload window;
    window.flags = flags;
    window.clientStreamId = stream.clientSid;
    window.deviceStreamId = stream.deviceSid;
    window.sequence = sequence;
    window.ack = stream.receiveNext;
    window.window = FreeWindow(stream);
    window.options = stream.options;
    return EncodeWindowPayload(window);
  }

  // Stream packets carry client id 0, no flags and sequence 0 in the header. Their own sequence is
  // in the window payload.
  void SendStream(Connection& connection, const Stream& stream,
                  std::string_view clear, std::string_view data) {
    Send(connection, Packet(connection, 0, 0, 0, stream.tag, clear, data));
  }

  // The SYN-ACK uses kDeviceInitialSequence, the same value sendNext starts from.
  void SendSynAck(Connection& connection, Stream& stream,
                  Clock::time_point now) {
    stream.synAckSent = now;
    ++stream.synAckTries;
    SendStream(connection, stream,
               Window(stream, kSyn | kAck, kDeviceInitialSequence), {});
  }

  // SACK runs come from the buffered sequences in ascending order, merged when consecutive and
  // limited to kMaxSackRanges. Buffered 12, 13 and 15 give [12, 14) and [15, 16).
  void SendPureAck(Connection& connection, Stream& stream) {
    stream.ackDue = false;
    std::string clear = Window(stream, kAck, stream.sendNext);
    std::vector<SackRange> runs;
    for (const auto& [sequence, data] : stream.outOfOrder) {
      if (!runs.empty() && runs.back().end == sequence)
        runs.back().end = sequence + 1;
      else if (runs.size() < kMaxSackRanges)
        runs.push_back({sequence, sequence + 1});
      else
        break;
    }
    if (!runs.empty())
      clear += EncodeSackPayload(runs);
    SendStream(connection, stream, clear, {});
  }

  // Each send, first or resent, restamps the time and counts a try. A FIN segment carries FIN and
  // ACK.
  void SendSegment(Connection& connection, Stream& stream, Segment& segment,
                   Clock::time_point now) {
    segment.sentAt = now;
    ++segment.tries;
    stream.ackDue = false;  // This packet carries the acknowledgement.
    SendStream(connection, stream,
               Window(stream, segment.fin ? kFin | kAck : kAck,
                      segment.sequence),
               segment.data);
  }

  // The reset carries sendNext as its sequence and the stream's current ack and window.
  void SendReset(Connection& connection, const Stream& stream) {
    SendStream(connection, stream,
               Window(stream, kRst, stream.sendNext), {});
  }

  // Devices give this RST a window payload with a wrong length.
  void SendUnknownReset(Connection& connection, uint16_t tag,
                        uint16_t clientSid) {
    // The payload is 18 bytes in all, while its length field says 8. The client's stream id sits
    // at offset 6, followed by ten zero bytes.
    std::string clear;
    clear += static_cast<char>(kPayloadWindow);
    clear += '\0';
    AppendUint16(clear, 8);
    clear += static_cast<char>(kRst);
    clear += '\1';
    AppendUint16(clear, clientSid);
    clear.append(10, '\0');
    Send(connection, Packet(connection, 0, 0, 0, tag, clear, {}));
  }

  // Sends what the window allows, then the FIN once everything is out;
  // how many packets.
  int Pump(Connection& connection, Stream& stream, Clock::time_point now) {
    // Only open streams send. A zero send window counts as 1, so one segment can still go out.
    if (stream.state != Stream::State::kOpen)
      return 0;
    int sent = 0;
    const size_t window = std::max<size_t>(1, stream.sendWindow);
    while (stream.pendingStart < stream.pending.size() &&
           stream.unacked.size() < window) {
      // For example, with 2500 bytes pending, a segment size of 1000, a window of 2 and nothing
      // unacked, two 1000-byte segments go out and 500 bytes wait.
      Segment& segment = stream.unacked.emplace_back();
      segment.sequence = stream.sendNext++;
      const size_t size = std::min<size_t>(
          stream.segmentSize, stream.pending.size() - stream.pendingStart);
      segment.data.assign(stream.pending, stream.pendingStart, size);
      stream.pendingStart += size;
      SendSegment(connection, stream, segment, now);
      ++sent;
    }
    // A fully sent buffer is cleared. Otherwise the consumed prefix is erased only after more than
    // 65536 bytes, so bytes aren't moved on every call.
    if (stream.pendingStart == stream.pending.size()) {
      stream.pending.clear();
      stream.pendingStart = 0;
    } else if (stream.pendingStart > (1 << 16)) {
      stream.pending.erase(0, stream.pendingStart);
      stream.pendingStart = 0;
    }
    // The FIN follows the last data even if the window is full. After it the state is kFin, and
    // Pump sends nothing more.
    if (stream.closeAfter && stream.pending.empty() && !stream.finQueued) {
      stream.finQueued = true;
      Segment& fin = stream.unacked.emplace_back();
      fin.sequence = stream.sendNext++;
      fin.fin = true;
      stream.state = Stream::State::kFin;
      SendSegment(connection, stream, fin, now);
      ++sent;
    }
    return sent;
  }

  // False when the stream is over.
  bool TickStream(Connection& connection, Stream& stream,
                  Clock::time_point now) {
    // An unanswered SYN-ACK is resent about once a second. After kResendLimit tries the stream is
    // dropped without a reset.
    if (stream.state == Stream::State::kSyn) {
      if (now - stream.synAckSent >= kResendFirst) {
        if (stream.synAckTries >= kResendLimit)
          return false;
        SendSynAck(connection, stream, now);
      }
      return true;
    }
    // Sacked segments are never resent. With the doubled waits, a segment sent at 0 s is resent at
    // about 1, 3, 7, 15, 31, 47 and 63 s, and the stream is reset at about 79 s, unless the
    // connection's silence timer ends it first.
    for (Segment& segment : stream.unacked) {
      if (segment.sacked || now - segment.sentAt < segment.wait)
        continue;
      if (segment.tries >= kResendLimit) {
        SendReset(connection, stream);
        return false;
      }
      segment.wait = std::min(segment.wait * 2, kResendMost);
      SendSegment(connection, stream, segment, now);
    }
    // Acknowledgements may have opened the window since the last burst, so Pump runs after the
    // resends.
    Pump(connection, stream, now);
    return true;
  }

  const std::string id_;
  const std::string firmware_;
  const uint16_t window_;
  const bool connectionlessQueries_;
  // The key table is borrowed from main.
  const KeyTable* const keys_;
  const uint16_t port_;
  Outbox out_;
  IvPool ivs_;
  // Connections are looked up by the connection id in each packet header.
  std::map<uint32_t, Connection> connections_;
  // Entries are (connection id, tag) pairs and may go stale before EndOfBurst looks them up.
  std::vector<std::pair<uint32_t, uint16_t>> acksDue_;
  uint32_t nextId_ = kMinDeviceConnectionId;
  // These counters are shared by every connection of this device.
  uint16_t nextSid_ = 1;
};

// The program around the devices; the fuzzer takes them without it.
#ifndef VARNO_NATIVE_DEVICE_NO_MAIN
int Bind(in_addr address, int port, sockaddr_in& bound) {
  // The socket is non-blocking, because reads use MSG_DONTWAIT batches after poll.
  const int descriptor =
      socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (descriptor < 0)
    return -1;
  for (const int option : {SO_RCVBUF, SO_SNDBUF}) {
    setsockopt(descriptor, SOL_SOCKET, option, &kSocketBuffer,
               sizeof kSocketBuffer);
  }
  // With port 0 the kernel picks a port. getsockname fills bound with the real one, which main
  // prints and gives to the device.
  sockaddr_in where{};
  where.sin_family = AF_INET;
  where.sin_port = htons(static_cast<uint16_t>(port));
  where.sin_addr = address;
  socklen_t length = sizeof where;
  // On any failure the socket is closed and −1 returned.
  if (bind(descriptor, reinterpret_cast<sockaddr*>(&where), sizeof where) != 0 ||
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
  // At most 16 batches run per call, so the device sockets get their turn.
  for (int rounds = 0; rounds < 16; ++rounds) {
    const size_t got = inbox.Receive(descriptor);
    if (got == 0)
      return;
    mmsghdr* messages = inbox.messages();
    for (size_t i = 0; i < got; ++i)
      messages[i].msg_hdr.msg_iov->iov_len = messages[i].msg_len;
    size_t done = 0;
    while (done < got) {
      const int sent = sendmmsg(descriptor, messages + done,
                                static_cast<unsigned>(got - done), 0);
      if (sent < 0 && errno == EINTR)
        continue;
      // A failed send skips one datagram and keeps the rest of the batch.
      done += sent > 0 ? static_cast<size_t>(sent) : 1;
    }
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

// A key takes exactly 32 hex digits in either case, two digits per byte with the high digit first.
// Any other character or length gives nullopt.
std::optional<Key128> HexKey(std::string_view text) {
  if (text.size() != 2 * kKeySize)
    return std::nullopt;
  Key128 key{};
  for (size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    int digit = -1;
    if (c >= '0' && c <= '9')
      digit = c - '0';
    else if (c >= 'a' && c <= 'f')
      digit = c - 'a' + 10;
    else if (c >= 'A' && c <= 'F')
      digit = c - 'A' + 10;
    if (digit < 0)
      return std::nullopt;
    // The digits "ab" give 0x0a first, then 0x0a << 4 | 0x0b = 0xab.
    key[i / 2] = static_cast<uint8_t>(key[i / 2] << 4 | digit);
  }
  return key;
}

// "{n}" in the id becomes the device's number.
std::string DeviceId(std::string id, int number) {
  // Only the first "{n}" is replaced: "dev-{n}" with 3 becomes "dev-3".
  const size_t at = id.find("{n}");
  if (at != std::string::npos)
    id.replace(at, 3, std::to_string(number));
  return id;
}

#endif  // VARNO_NATIVE_DEVICE_NO_MAIN

}  // namespace

#ifndef VARNO_NATIVE_DEVICE_NO_MAIN
int main(int argc, char** argv) {
  std::string id, firmware = "1.00", address = "127.0.0.1";
  int port = 5570;
  int count = 1;
  std::optional<int> echoPort;
  int window = 32;
  bool connectionlessQueries = true;
  std::vector<std::string> withoutConnectionless;
  KeyTable keys;
  for (int i = 1; i < argc; ++i) {
    const std::string_view name = argv[i];
    // This is the only option that takes no value.
    if (name == "--no-connectionless-queries") {
      connectionlessQueries = false;
      continue;
    }
    // Any other option given last, without its value, is refused.
    if (i + 1 >= argc)
      return Usage(argv[0]);
    const char* value = argv[++i];
    // A number given wrong is refused, not read as 0: "--port x" would
    // bind any port.
    const auto number = [&](int64_t least, int64_t most) {
      // Out-of-range or malformed numbers are refused, so "--count 65" prints the usage.
      return platform::ParseDecimal(value, least, most);
    };
    std::optional<int64_t> parsed;
    if (name == "--id") {
      id = value;
    } else if (name == "--count") {
      if (!(parsed = number(1, 64)))
        return Usage(argv[0]);
      count = static_cast<int>(*parsed);
    } else if (name == "--address") {
      address = value;
    } else if (name == "--port") {
      if (!(parsed = number(0, 0xFFFF)))
        return Usage(argv[0]);
      port = static_cast<int>(*parsed);
    } else if (name == "--echo-port") {
      if (!(parsed = number(0, 0xFFFF)))
        return Usage(argv[0]);
      echoPort = static_cast<int>(*parsed);
    } else if (name == "--window") {
      if (!(parsed = number(1, 0xFFFF)))
        return Usage(argv[0]);
      window = static_cast<int>(*parsed);
    } else if (name == "--firmware") {
      firmware = value;
    } else if (name == "--no-connectionless-queries-for") {
      withoutConnectionless.emplace_back(value);
    } else if (name == "--psk") {
      const std::string_view entry = value;
      const size_t colon = entry.find(':');
      const auto keyId = HexKey(entry.substr(0, colon));
      const auto key = colon == std::string_view::npos
                           ? std::nullopt
                           : HexKey(entry.substr(colon + 1));
      if (!keyId || !key) {
        std::fprintf(stderr, "native_device: --psk takes KEYID:KEY, 32 hex "
                             "digits each\n");
        return 2;
      }
      // A repeated key id keeps the last key given.
      keys[*keyId] = *key;
    } else {
      return Usage(argv[0]);
    }
  }
  in_addr first{};
  // An id is required, and the address must be an IPv4 address in dotted form.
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
      std::fprintf(stderr, "native_device: cannot bind on %s\n",
                   Text(sockaddr_in{AF_INET, htons(static_cast<uint16_t>(port)),
                                    where, {}})
                       .c_str());
      return 1;
    }
    DeviceOptions options;
    options.id = DeviceId(id, n + 1);
    options.firmware = firmware;
    options.window = static_cast<uint16_t>(window);
    // The id a device is matched against is its own, after "{n}" has been replaced.
    options.connectionlessQueries =
        connectionlessQueries &&
        std::find(withoutConnectionless.begin(), withoutConnectionless.end(),
                  options.id) == withoutConnectionless.end();
    // Every device shares the one table.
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
  // The echo socket binds only to the first address.
  const int echo = echoPort ? Bind(first, *echoPort, echoBound) : -1;
  if (echoPort && echo < 0) {
    std::fprintf(stderr, "native_device: cannot bind on %s\n",
                 address.c_str());
    return 1;
  }
  if (echo >= 0)
    std::printf("echo %s\n", Text(echoBound).c_str());
  // The listening lines are flushed before the endless loop, so a reader on a pipe sees them.
  std::fflush(stdout);

  // One buffer serves every device and the echo. Views from it are used up before the next
  // Receive.
  Inbox inbox;
  // polled lists the device sockets in device order, so index d matches devices[d], with the echo
  // socket last when present.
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
    // With no connections, no timers are due and poll waits indefinitely. Otherwise it waits until
    // the next tick, rounded up to whole milliseconds and never negative.
    const int wait =
        timers ? static_cast<int>(std::max<int64_t>(
                     0, std::chrono::ceil<milliseconds>(nextTick - now).count()))
               : -1;
    // An interrupted poll goes round again, but any other poll error ends the program with status
    // 1.
    if (poll(polled.data(), polled.size(), wait) < 0 && errno != EINTR)
      return 1;
    if (echo >= 0 && (polled.back().revents & POLLIN))
      Echo(echo, inbox);
    for (size_t d = 0; d < devices.size(); ++d) {
      if (!(polled[d].revents & POLLIN))
        continue;
      // A bounded number of batches, so that the timers run.
      for (int rounds = 0; rounds < 16; ++rounds) {
        // Each batch holds up to kBatch datagrams, so one device handles at most 16 × 64 = 1024
        // datagrams before the loop moves on.
        const size_t got = inbox.Receive(descriptors[d]);
        if (got == 0)
          break;
        // One timestamp serves the whole batch.
        const auto then = Clock::now();
        for (size_t i = 0; i < got; ++i) {
          if (inbox.fromIpv4(i))
            devices[d]->OnDatagram(inbox.bytes(i), inbox.from(i), then);
        }
        // Each batch's replies are sent before the next batch is read.
        devices[d]->EndOfBurst();
      }
    }
    const auto then = Clock::now();
    // The next deadline counts from now, so a late tick doesn't set off a run of catch-up ticks.
    if (then >= nextTick) {
      for (const auto& device : devices)
        device->Tick(then);
      nextTick = then + kTick;
    }
  }
}
#endif  // VARNO_NATIVE_DEVICE_NO_MAIN
