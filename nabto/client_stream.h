#ifndef NABTO_CLIENT_STREAM_H_
#define NABTO_CLIENT_STREAM_H_

#include <chrono>
#include <cstdint>
#include <deque>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "nabto/connection_packet.h"

namespace nabto {

// One stream's state on the client side, apart from sockets and threads:
// packets in (already parsed), packets out, time given by the caller.
// Sequence numbers count segments; the device's first is 30.
class ClientStream {
 public:
  using Clock = std::chrono::steady_clock;
  using Millis = std::chrono::milliseconds;

  struct Config {
    uint16_t segmentSize = kMaxSegmentSize;
    uint16_t receiveWindow = 32;  // Segments.
    // Segments held for the reader (at least the window): a reader that
    // falls behind by less than this does not slow the device down.
    size_t receiveBuffer = 128;
    uint16_t sendWindow = 32;
    uint16_t retransmissions = 8;
    int synSends = 3;
    Millis firstWait{1000};  // Before the first resend; doubles.
    Millis longestWait{16000};
    Millis ackDelay{2};
  };

  // What to send: the engine wraps it in a stream packet of its tag.
  // `data` points into the stream's send queue, which no call changes
  // before the output is sent: send it before the next call.
  struct Outgoing {
    WindowPayload window;
    std::vector<SackRange> sacks;
    std::string_view data;
  };
  using Output = std::vector<Outgoing>;

  ClientStream(uint16_t tag, uint32_t initialSequence, const Config& config);

  // SYN.
  void Start(Clock::time_point now, Output& out);
  // Acknowledgements of arrived segments wait for FlushAck, so that a burst
  // read in one go is acknowledged once.
  void OnPacket(const WindowPayload& window,
                const std::vector<SackRange>& sacks,
                std::string_view data,
                Clock::time_point now,
                Output& out);
  // A pure ACK when something arrived that no sent packet acknowledged.
  void FlushAck(Output& out);
  // The same, but in-order data alone is acknowledged once a quarter of
  // the window has arrived or `ackDelay` has passed (a timer), so that a
  // steady flow costs the device fewer packets.
  void FlushAckSoon(Clock::time_point now, Output& out);
  // Resends what has waited long enough; gives up (RST) at the limit.
  void OnTimer(Clock::time_point now, Output& out);
  // When OnTimer next has something to do; max() when nothing.
  Clock::time_point NextTimer() const;

  // Queues `bytes` in segments and sends what the device's window allows.
  // Only while open.
  void Write(std::string_view bytes, Clock::time_point now, Output& out);
  // The same with the bytes already cut into pieces of segmentSize(), so
  // that a large write is copied before the caller takes its lock.
  void WriteSegments(std::vector<std::string> pieces,
                     Clock::time_point now,
                     Output& out);
  // Everything that arrived in order, then a window update when the
  // window had run low.
  std::string TakeReceived(Output& out);
  // FIN after the queued data.
  void Close(Clock::time_point now, Output& out);
  // RST; the stream is over.
  void Abort(Output& out);

  bool open() const { return state_ == State::kOpen; }
  bool failed() const { return state_ == State::kFailed; }
  bool connecting() const { return state_ == State::kSynSent; }
  bool closing() const { return finQueued_; }
  bool hasReceived() const { return receivedSegments_ > 0; }
  // When a segment of new data last arrived, in order or not; min() before
  // the first.
  Clock::time_point lastArrival() const { return lastArrival_; }
  // Segments wait behind a hole for the resend that fills it.
  bool holdsOutOfOrder() const { return !outOfOrder_.empty(); }
  // Nothing more will arrive: the device's FIN, a reset, or a give-up.
  bool receiveEnded() const { return peerFin_ || failed(); }
  // The FIN handshake is complete both ways, or the stream failed.
  bool finished() const;
  uint16_t tag() const { return tag_; }
  uint16_t segmentSize() const { return segmentSize_; }
  size_t unsentOrUnacked() const { return segments_.size(); }

 private:
  enum class State { kIdle, kSynSent, kOpen, kFailed };

  struct Segment {
    uint32_t sequence = 0;
    std::string data;
    bool fin = false;
    bool sent = false;
    bool sacked = false;
    int sends = 0;
    Clock::time_point sentAt;
    Millis wait{0};
  };

  WindowPayload Header(uint8_t flags, uint32_t sequence) const;
  uint16_t FreeWindow() const;
  uint32_t NextUnsent() const;
  std::vector<SackRange> Sacks() const;
  void SendPureAck(Output& out);
  void SendSegment(Segment& segment, Clock::time_point now, Output& out);
  // Sends queued segments while the window has room; how many.
  int Pump(Clock::time_point now, Output& out);
  void OnAck(uint32_t ack, const std::vector<SackRange>& sacks);
  // Whether the segment was new data, taken in order or held.
  bool OnSegment(uint32_t sequence, std::string_view data);

  const uint16_t tag_;
  const uint32_t initialSequence_;
  const Config config_;
  State state_ = State::kIdle;

  uint16_t deviceStreamId_ = 0;
  uint16_t segmentSize_ = kMaxSegmentSize;
  uint16_t retransmissions_ = 8;
  Millis firstWait_{1000};
  uint16_t peerWindow_ = 1;

  Clock::time_point synSentAt_;
  int synSends_ = 0;
  Millis synWait_{0};

  uint32_t sendNext_ = 0;  // The next number a queued segment takes.
  std::deque<Segment> segments_;  // Unacknowledged, in sequence order.
  bool finQueued_ = false;

  uint32_t receiveNext_ = 0;
  std::map<uint32_t, std::string> outOfOrder_;
  // In order, not yet taken, and how many segments it came in.
  std::string received_;
  size_t receivedSegments_ = 0;
  bool peerFin_ = false;
  Clock::time_point lastArrival_ = Clock::time_point::min();
  uint16_t lastAdvertised_ = 0;
  bool ackPending_ = false;
  uint16_t arrivedSinceAck_ = 0;
  Clock::time_point ackDue_ = Clock::time_point::max();
};

// a < b in sequence space.
inline bool SequenceBefore(uint32_t a, uint32_t b) {
  return static_cast<int32_t>(a - b) < 0;
}

}  // namespace nabto

#endif  // NABTO_CLIENT_STREAM_H_
