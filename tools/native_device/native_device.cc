// native_device --id ID [--address A] [--port P] [--echo-port P]
//               [--window N] [--firmware TEXT]
//
// One simulated device in C++, for measurements where the Python
// simulator's own cost per packet would hide the client's: discovery,
// null-cipher local connections (connect, keep-alive, close) and streams
// with the echo service of real devices ("echo" up to a line feed, "+\n",
// then everything echoed; anything else gets "-\n" and a close), and with
// --echo-port a raw-datagram echo on a second socket, so that a floor and
// a stream can be measured against one process. It plays the device's
// side of the protocol on its own: it shares only the packet encoding and
// parsing with the client library, none of its stream code. It answers no
// application queries. Prints "listening HOST:PORT" (and "echo HOST:PORT")
// once bound, then runs until killed.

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

#include "nabto/connection_packet.h"
#include "nabto/rpc_codec.h"

namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;
using namespace nabto;

constexpr uint32_t kDiscovery = 0x00000001;
constexpr uint32_t kDiscoveryReply = 0x00800001;
constexpr milliseconds kResendFirst{1000};
constexpr milliseconds kResendMost{16000};
constexpr int kResendLimit = 8;
constexpr milliseconds kSilentConnection{17500};
constexpr milliseconds kTick{50};
constexpr size_t kBatch = 64;
constexpr size_t kDatagramRoom = 65536;
constexpr int kSocketBuffer = 4 << 20;
constexpr size_t kLongestFirstLine = 256;

bool Before(uint32_t a, uint32_t b) {
  return static_cast<int32_t>(a - b) < 0;
}

// Datagrams to send, gone out in one system call per batch.
class Outbox {
 public:
  explicit Outbox(int descriptor) : descriptor_(descriptor) {}

  void Add(std::string packet, const sockaddr_in& to) {
    packets_.push_back({std::move(packet), to});
    if (packets_.size() == kBatch)
      Flush();
  }

  // A full send queue loses what is left, as a network would; the
  // resend timers cover it.
  void Flush() {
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
  Inbox() : buffer_(std::make_unique<char[]>(kBatch * kDatagramRoom)) {}

  // How many arrived (0 when nothing is queued).
  size_t Receive(int descriptor) {
    for (size_t i = 0; i < kBatch; ++i) {
      pieces_[i] = {buffer_.get() + i * kDatagramRoom, kDatagramRoom};
      messages_[i] = {};
      messages_[i].msg_hdr.msg_name = &from_[i];
      messages_[i].msg_hdr.msg_namelen = sizeof(sockaddr_in);
      messages_[i].msg_hdr.msg_iov = &pieces_[i];
      messages_[i].msg_hdr.msg_iovlen = 1;
    }
    const int got = recvmmsg(descriptor, messages_, kBatch, MSG_DONTWAIT,
                             nullptr);
    return got > 0 ? static_cast<size_t>(got) : 0;
  }
  std::string_view bytes(size_t i) const {
    return {buffer_.get() + i * kDatagramRoom, messages_[i].msg_len};
  }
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

struct Connection {
  uint32_t id = 0;
  uint32_t clientId = 0;
  sockaddr_in peer{};
  Clock::time_point lastHeard;
  std::map<uint16_t, Stream> streams;
};

class Device {
 public:
  Device(std::string id, std::string firmware, uint16_t window, int descriptor,
         uint16_t port)
      : id_(std::move(id)),
        firmware_(std::move(firmware)),
        window_(window),
        port_(port),
        out_(descriptor) {}

  void OnDatagram(std::string_view datagram, const sockaddr_in& from,
                  Clock::time_point now) {
    if (datagram.size() < 12)
      return;
    const uint32_t first = ReadUint32(datagram, 0);
    if (first == kDiscovery) {
      OnDiscovery(datagram, from);
      return;
    }
    if (first < kMinClientConnectionId)
      return;  // Queries and the rest: no answer.
    const auto header = ParsePacketHeader(datagram);
    if (!header)
      return;
    if (header->type == kPacketConnect && !(header->flags & kHeaderResponse)) {
      OnConnect(datagram, *header, from, now);
      return;
    }
    if (header->type != kPacketData)
      return;
    const auto found = connections_.find(header->connectionId);
    if (found == connections_.end())
      return;
    const auto packet = ParseDataPacket(datagram);
    if (!packet || !packet->hasCipher)
      return;  // A wrong sum or layout: dropped without a word.
    Connection& connection = found->second;
    // A null-cipher connection follows the sender of any valid packet.
    connection.peer = from;
    connection.lastHeard = now;
    const uint16_t tag = packet->header.tag.value_or(0);
    if (tag == kControlTag) {
      OnControl(connection, packet->plaintext);
    } else if (tag >= kFirstStreamTag && tag <= kLastStreamTag &&
               packet->window) {
      OnStream(connection, tag, *packet, now);
    }
  }

  // After each burst read in one go: the pure ACKs still owed, then
  // everything out.
  void EndOfBurst() {
    for (const auto& [connectionId, tag] : acksDue_) {
      const auto connection = connections_.find(connectionId);
      if (connection == connections_.end())
        continue;
      const auto stream = connection->second.streams.find(tag);
      if (stream != connection->second.streams.end() && stream->second.ackDue)
        SendPureAck(connection->second, stream->second);
    }
    acksDue_.clear();
    out_.Flush();
  }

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
  bool hasConnections() const { return !connections_.empty(); }

 private:
  void OnDiscovery(std::string_view datagram, const sockaddr_in& from) {
    const size_t end = datagram.find('\0', 12);
    if (end == std::string_view::npos)
      return;
    const std::string_view target = datagram.substr(12, end - 12);
    if (target != "*" && target != id_)
      return;
    std::string reply;
    AppendUint32(reply, kDiscoveryReply);
    AppendUint32(reply, ReadUint32(datagram, 4));
    AppendUint32(reply, ReadUint32(datagram, 8));
    AppendUint32(reply, 0);
    AppendUint16(reply, port_);
    const std::pair<char, std::string_view> records[] = {
        {1, id_}, {1, firmware_}, {2, "-"}, {4, "1"}, {5, "1"}};
    for (const auto& [type, text] : records) {
      reply += type;
      reply += text;
      reply += '\0';
    }
    out_.Add(std::move(reply), from);
  }

  void OnConnect(std::string_view datagram, const PacketHeader& header,
                 const sockaddr_in& from, Clock::time_point now) {
    // The address payload, and nothing shorter.
    if (header.clientId < kMinClientConnectionId || datagram.size() < 16 + 17 ||
        static_cast<uint8_t>(datagram[16]) != kPayloadAddress ||
        ReadUint16(datagram, 18) != 17) {
      return;
    }
    uint32_t status = kConnectAccepted;
    uint32_t id = 0;
    if (connections_.size() >= kMaxDeviceConnectionId - kMinDeviceConnectionId) {
      status = kConnectBusy;
    } else {
      // A repeated connect makes a second connection, as on devices.
      do {
        id = nextId_;
        nextId_ = nextId_ >= kMaxDeviceConnectionId ? kMinDeviceConnectionId
                                                    : nextId_ + 1;
      } while (connections_.contains(id));
      Connection& connection = connections_[id];
      connection.id = id;
      connection.clientId = header.clientId;
      connection.peer = from;
      connection.lastHeard = now;
    }
    std::string reply;
    AppendHeader(reply, header.clientId, 0, kPacketConnect, kHeaderResponse,
                 header.sequence);
    reply += static_cast<char>(kPayloadNotify);
    reply += '\0';
    AppendUint16(reply, 12);
    AppendUint32(reply, status);
    AppendUint32(reply, id);
    // Capabilities: bits, mask, one suite (the null cipher).
    reply += static_cast<char>(0x3B);
    reply += '\0';
    AppendUint16(reply, 17);
    reply += '\0';
    AppendUint32(reply, 0x960);
    AppendUint32(reply, 0x960);
    AppendUint16(reply, 1);
    AppendUint16(reply, kNullCipherSuite);
    reply[14] = static_cast<char>(reply.size() >> 8);
    reply[15] = static_cast<char>(reply.size() & 0xFF);
    out_.Add(std::move(reply), from);
  }

  void OnControl(Connection& connection, std::string_view plaintext) {
    if (plaintext.size() < 4)
      return;
    const uint32_t kind = ReadUint32(plaintext, 0);
    if (kind != kControlKeepAlive && kind != kControlClose)
      return;
    out_.Add(EncodeDataPacket(connection.clientId, connection.id,
                              kHeaderResponse, 0, kControlTag, {}, plaintext),
             connection.peer);
    if (kind == kControlClose) {
      for (auto& [tag, stream] : connection.streams)
        SendReset(connection, stream);
      const uint32_t id = connection.id;
      connections_.erase(id);
    }
  }

  void OnStream(Connection& connection, uint16_t tag, const DataPacket& packet,
                Clock::time_point now) {
    const WindowPayload& window = *packet.window;
    auto found = connection.streams.find(tag);
    if (window.flags & kSyn) {
      if (found == connection.streams.end()) {
        Stream stream;
        stream.tag = tag;
        stream.clientSid = window.clientStreamId;
        stream.deviceSid = nextSid_;
        nextSid_ = static_cast<uint16_t>(nextSid_ % 0xFFFF + 1);
        const StreamOptions& seen = window.options;
        StreamOptions& options = stream.options;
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
        stream.segmentSize = std::max<uint16_t>(
            1, std::min(options.receiveSegmentSize, options.sendSegmentSize));
        stream.receiveWindow = std::max<uint16_t>(1, options.receiveWindow);
        stream.receiveNext = window.sequence + 1;
        found = connection.streams.emplace(tag, std::move(stream)).first;
      }
      if (found->second.state == Stream::State::kSyn)
        SendSynAck(connection, found->second, now);
      return;
    }
    if (found == connection.streams.end() ||
        window.clientStreamId != found->second.clientSid ||
        window.deviceStreamId != found->second.deviceSid) {
      if (!(window.flags & kRst))
        SendUnknownReset(connection, tag, window.clientStreamId);
      return;
    }
    Stream& stream = found->second;
    if (window.flags & kRst) {
      connection.streams.erase(found);
      return;
    }
    if (!(window.flags & kAck))
      return;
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
    OnAck(stream, window.ack, packet.sacks);
    if (window.flags == kAck)
      stream.sendWindow = window.window;
    bool answer = false;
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
    if (Pump(connection, stream, now) == 0 && answer && !stream.ackDue) {
      stream.ackDue = true;
      acksDue_.emplace_back(connection.id, tag);
    }
    if (stream.state == Stream::State::kFin && stream.unacked.empty() &&
        stream.clientFin) {
      connection.streams.erase(found);
    }
  }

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

  uint16_t FreeWindow(const Stream& stream) const {
    const size_t used = stream.outOfOrder.size();
    return used >= stream.receiveWindow
               ? 0
               : static_cast<uint16_t>(stream.receiveWindow - used);
  }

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

  void SendStream(Connection& connection, const Stream& stream,
                  std::string_view clear, std::string_view data) {
    out_.Add(EncodeDataPacket(0, connection.id, 0, 0, stream.tag, clear, data),
             connection.peer);
  }

  void SendSynAck(Connection& connection, Stream& stream,
                  Clock::time_point now) {
    stream.synAckSent = now;
    ++stream.synAckTries;
    SendStream(connection, stream,
               Window(stream, kSyn | kAck, kDeviceInitialSequence), {});
  }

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

  void SendReset(Connection& connection, const Stream& stream) {
    SendStream(connection, stream,
               Window(stream, kRst, stream.sendNext), {});
  }

  // Devices give this RST a window payload with a wrong length.
  void SendUnknownReset(Connection& connection, uint16_t tag,
                        uint16_t clientSid) {
    std::string clear;
    clear += static_cast<char>(kPayloadWindow);
    clear += '\0';
    AppendUint16(clear, 8);
    clear += static_cast<char>(kRst);
    clear += '\1';
    AppendUint16(clear, clientSid);
    clear.append(10, '\0');
    out_.Add(EncodeDataPacket(0, connection.id, 0, 0, tag, clear, {}),
             connection.peer);
  }

  // Sends what the window allows, then the FIN once everything is out;
  // how many packets.
  int Pump(Connection& connection, Stream& stream, Clock::time_point now) {
    if (stream.state != Stream::State::kOpen)
      return 0;
    int sent = 0;
    const size_t window = std::max<size_t>(1, stream.sendWindow);
    while (stream.pendingStart < stream.pending.size() &&
           stream.unacked.size() < window) {
      Segment& segment = stream.unacked.emplace_back();
      segment.sequence = stream.sendNext++;
      const size_t size = std::min<size_t>(
          stream.segmentSize, stream.pending.size() - stream.pendingStart);
      segment.data.assign(stream.pending, stream.pendingStart, size);
      stream.pendingStart += size;
      SendSegment(connection, stream, segment, now);
      ++sent;
    }
    if (stream.pendingStart == stream.pending.size()) {
      stream.pending.clear();
      stream.pendingStart = 0;
    } else if (stream.pendingStart > (1 << 16)) {
      stream.pending.erase(0, stream.pendingStart);
      stream.pendingStart = 0;
    }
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
    if (stream.state == Stream::State::kSyn) {
      if (now - stream.synAckSent >= kResendFirst) {
        if (stream.synAckTries >= kResendLimit)
          return false;
        SendSynAck(connection, stream, now);
      }
      return true;
    }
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
    Pump(connection, stream, now);
    return true;
  }

  const std::string id_;
  const std::string firmware_;
  const uint16_t window_;
  const uint16_t port_;
  Outbox out_;
  std::map<uint32_t, Connection> connections_;
  std::vector<std::pair<uint32_t, uint16_t>> acksDue_;
  uint32_t nextId_ = kMinDeviceConnectionId;
  uint16_t nextSid_ = 1;
};

int Bind(const char* address, int port, sockaddr_in& bound) {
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
  socklen_t length = sizeof where;
  if (inet_pton(AF_INET, address, &where.sin_addr) != 1 ||
      bind(descriptor, reinterpret_cast<sockaddr*>(&where), sizeof where) != 0 ||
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
    size_t done = 0;
    while (done < got) {
      const int sent = sendmmsg(descriptor, messages + done,
                                static_cast<unsigned>(got - done), 0);
      if (sent < 0 && errno == EINTR)
        continue;
      done += sent > 0 ? static_cast<size_t>(sent) : 1;
    }
  }
}

int Usage(const char* program) {
  std::fprintf(stderr,
               "usage: %s --id ID [--address A] [--port P] [--echo-port P] "
               "[--window N] [--firmware TEXT]\n",
               program);
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  std::string id, firmware = "1.00", address = "127.0.0.1";
  int port = 5570;
  std::optional<int> echoPort;
  int window = 32;
  for (int i = 1; i < argc; ++i) {
    const std::string_view name = argv[i];
    if (i + 1 >= argc)
      return Usage(argv[0]);
    const char* value = argv[++i];
    if (name == "--id")
      id = value;
    else if (name == "--address")
      address = value;
    else if (name == "--port")
      port = std::atoi(value);
    else if (name == "--echo-port")
      echoPort = std::atoi(value);
    else if (name == "--window")
      window = std::atoi(value);
    else if (name == "--firmware")
      firmware = value;
    else
      return Usage(argv[0]);
  }
  if (id.empty() || window < 1 || window > 0xFFFF || port < 0 ||
      port > 0xFFFF || (echoPort && (*echoPort < 0 || *echoPort > 0xFFFF))) {
    return Usage(argv[0]);
  }
  sockaddr_in bound{}, echoBound{};
  const int descriptor = Bind(address.c_str(), port, bound);
  const int echo = echoPort ? Bind(address.c_str(), *echoPort, echoBound) : -1;
  if (descriptor < 0 || (echoPort && echo < 0)) {
    std::fprintf(stderr, "native_device: cannot bind on %s\n",
                 address.c_str());
    return 1;
  }
  std::printf("listening %s\n", Text(bound).c_str());
  if (echo >= 0)
    std::printf("echo %s\n", Text(echoBound).c_str());
  std::fflush(stdout);

  Device device(id, firmware, static_cast<uint16_t>(window), descriptor,
                ntohs(bound.sin_port));
  Inbox inbox;
  auto nextTick = Clock::now() + kTick;
  while (true) {
    pollfd descriptors[2] = {{descriptor, POLLIN, 0}, {echo, POLLIN, 0}};
    const auto now = Clock::now();
    const int wait =
        device.hasConnections()
            ? static_cast<int>(std::max<int64_t>(
                  0, std::chrono::ceil<milliseconds>(nextTick - now).count()))
            : -1;
    if (poll(descriptors, echo >= 0 ? 2 : 1, wait) < 0 && errno != EINTR)
      return 1;
    if (echo >= 0 && (descriptors[1].revents & POLLIN))
      Echo(echo, inbox);
    if (descriptors[0].revents & POLLIN) {
      // A bounded number of batches, so that the timers run.
      for (int rounds = 0; rounds < 16; ++rounds) {
        const size_t got = inbox.Receive(descriptor);
        if (got == 0)
          break;
        const auto then = Clock::now();
        for (size_t i = 0; i < got; ++i) {
          if (inbox.fromIpv4(i))
            device.OnDatagram(inbox.bytes(i), inbox.from(i), then);
        }
        device.EndOfBurst();
      }
    }
    const auto then = Clock::now();
    if (then >= nextTick) {
      device.Tick(then);
      nextTick = then + kTick;
    }
  }
}
