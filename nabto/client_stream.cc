/*
 * Runs the client half of a windowed stream as a state machine that the caller drives. Start sends
 * the SYN, OnPacket takes each parsed packet, OnTimer resends, and Write, WriteSegments, Close and
 * Abort queue or end data. No call sends anything itself: each appends what must go out to an
 * Output, so the engine outside owns sockets and time. Sent and unsent segments share one deque in
 * sequence order, with the sent ones in front, and Pump, OnAck, OnTimer and NextUnsent rely on
 * that order. Data that arrives in order collects in received_ until TakeReceived, while later
 * segments wait in outOfOrder_ and feed the selective acks.
 */
#include "nabto/client_stream.h"

#include <algorithm>

namespace nabto {

ClientStream::ClientStream(uint16_t tag,
                           uint32_t initialSequence,
                           const Config& config)
    : tag_(tag), initialSequence_(initialSequence), config_(config) {}

// Every outgoing header acknowledges receiveNext_ and advertises the current free window. A caller
// overwrites any field its packet type needs differently, as Start zeroes the ack.
WindowPayload ClientStream::Header(uint8_t flags, uint32_t sequence) const {
  WindowPayload window;
  window.flags = flags;
  window.clientStreamId = tag_;
  window.deviceStreamId = deviceStreamId_;
  window.sequence = sequence;
  window.ack = receiveNext_;
  window.window = FreeWindow();
  return window;
}

// Example: with receiveBuffer 128 and receiveWindow 32, the buffer is 128. If 100 segments are
// untaken and 5 are held out of order, held is 105 and ahead is 5, so the result is min(23, 27) =
// 23.
uint16_t ClientStream::FreeWindow() const {
  // Never more than the window past what arrived in order, nor more than
  // the buffer has room for.
  const size_t buffer =
      std::max<size_t>(config_.receiveBuffer, config_.receiveWindow);
  const size_t held = receivedSegments_ + outOfOrder_.size();
  const size_t ahead = outOfOrder_.size();
  if (held >= buffer || ahead >= config_.receiveWindow)
    return 0;
  return static_cast<uint16_t>(
      std::min(buffer - held, size_t{config_.receiveWindow} - ahead));
}

// Sent segments sit at the front of the queue, so the first unsent segment's number is the next
// new sequence. With nothing unsent, the result is sendNext_, which is one past the last queued
// segment.
uint32_t ClientStream::NextUnsent() const {
  for (const Segment& segment : segments_) {
    if (!segment.sent)
      return segment.sequence;
  }
  return sendNext_;
}

// outOfOrder_ is ordered by key, so consecutive numbers merge into one range with an exclusive
// end: held 5, 6 and 8 give [5,7) and [8,9). Once kMaxSackRanges ranges exist, the next gap stops
// the loop and later holdings go unreported.
std::vector<SackRange> ClientStream::Sacks() const {
  std::vector<SackRange> ranges;
  for (const auto& [sequence, data] : outOfOrder_) {
    if (!ranges.empty() && ranges.back().end == sequence)
      ranges.back().end = sequence + 1;
    else if (ranges.size() < kMaxSackRanges)
      ranges.push_back({sequence, sequence + 1});
    else
      break;
  }
  return ranges;
}

// This is also the SYN resend path, since OnTimer calls it again. Each call counts a send, and the
// wait doubles up to longestWait (1000, 2000, 4000 ms with the defaults). The timeout option is
// capped at 0xFFFF so that it fits its 16-bit field.
void ClientStream::Start(Clock::time_point now, Output& out) {
  state_ = State::kSynSent;
  WindowPayload syn = Header(kSyn, initialSequence_);
  // The SYN acknowledges nothing yet.
  syn.ack = 0;
  syn.options = StreamOptions{0x0003,
                              config_.segmentSize,
                              config_.receiveWindow,
                              config_.segmentSize,
                              config_.sendWindow,
                              config_.retransmissions,
                              static_cast<uint16_t>(std::min<int64_t>(
                                  config_.firstWait.count(), 0xFFFF))};
  synSentAt_ = now;
  ++synSends_;
  synWait_ = synSends_ == 1 ? config_.firstWait
                            : std::min(synWait_ * 2, config_.longestWait);
  out.push_back({syn, {}, {}});
}

// Clears every pending-ack mark and records the advertised window, which TakeReceived compares
// against later. It uses the next unsent sequence, so it takes no number of its own.
void ClientStream::SendPureAck(Output& out) {
  ackPending_ = false;
  arrivedSinceAck_ = 0;
  ackDue_ = Clock::time_point::max();
  WindowPayload ack = Header(kAck, NextUnsent());
  lastAdvertised_ = ack.window;
  out.push_back({ack, Sacks(), {}});
}

// Every data segment carries an ack, so sending one also settles a pending ack. The resend wait
// starts at firstWait_ and doubles on each resend, capped at longestWait.
void ClientStream::SendSegment(Segment& segment,
                               Clock::time_point now,
                               Output& out) {
  WindowPayload header =
      Header(segment.fin ? kFin | kAck : kAck, segment.sequence);
  // The encoder writes the window field only when the flags are exactly kAck, so a FIN|ACK
  // advertises nothing.
  if (!segment.fin)
    lastAdvertised_ = header.window;
  ackPending_ = false;
  arrivedSinceAck_ = 0;
  ackDue_ = Clock::time_point::max();
  segment.wait = !segment.sent ? firstWait_
                               : std::min(segment.wait * 2, config_.longestWait);
  segment.sent = true;
  segment.sentAt = now;
  ++segment.sends;
  out.push_back({header, {}, segment.data});
}

// Sent segments at the head count as in flight, selectively acked ones included. Unsent segments
// then go out until the in-flight count reaches the device's window. The return value tells
// OnPacket whether the ack rode on data.
int ClientStream::Pump(Clock::time_point now, Output& out) {
  if (state_ != State::kOpen)
    return 0;
  // A closed window still lets one segment through, so that the device's
  // next acknowledgement can open it again.
  const size_t window = std::max<size_t>(1, peerWindow_);
  size_t inFlight = 0;
  int sent = 0;
  for (Segment& segment : segments_) {
    if (segment.sent) {
      ++inFlight;
      continue;
    }
    if (inFlight >= window)
      break;
    SendSegment(segment, now, out);
    ++inFlight;
    ++sent;
  }
  return sent;
}

// The ack is the next number the device expects. Example: with 31 to 35 queued and sent, an ack of
// 33 drops 31 and 32 from the head.
void ClientStream::OnAck(uint32_t ack, const std::vector<SackRange>& sacks) {
  // Only what was sent can be acknowledged; a larger ack is a lie.
  if (SequenceBefore(NextUnsent(), ack))
    return;
  while (!segments_.empty() && SequenceBefore(segments_.front().sequence, ack))
    segments_.pop_front();
  // Ends are taken as exclusive: at worst one segment is sent again.
  for (const SackRange& range : sacks) {
    for (Segment& segment : segments_) {
      if (!segment.sent)
        break;  // Sent segments come first; the rest of a long queue waits.
      if (!SequenceBefore(segment.sequence, range.start) &&
          SequenceBefore(segment.sequence, range.end)) {
        segment.sacked = true;
      }
    }
  }
}

// An in-order segment is appended, and then any held segments that now follow are drained in.
// Example: with receiveNext_ at 10 and 11 and 12 held, the arrival of 10 leaves receiveNext_ at
// 13. Any other segment is held only if it lies ahead within the window, there is room, and it is
// not held already; old or duplicate data returns false.
bool ClientStream::OnSegment(uint32_t sequence, std::string_view data) {
  if (sequence == receiveNext_) {
    // Room for a full window, so that arriving segments are not copied
    // again as the buffer grows.
    if (received_.empty())
      received_.reserve(size_t{segmentSize_} * config_.receiveWindow);
    received_ += data;
    ++receivedSegments_;
    ++receiveNext_;
    for (auto next = outOfOrder_.find(receiveNext_); next != outOfOrder_.end();
         next = outOfOrder_.find(receiveNext_)) {
      received_ += next->second;
      ++receivedSegments_;
      outOfOrder_.erase(next);
      ++receiveNext_;
    }
    return true;
  }
  return SequenceBefore(receiveNext_, sequence) &&
         SequenceBefore(sequence, receiveNext_ + config_.receiveWindow) &&
         FreeWindow() > 0 && outOfOrder_.try_emplace(sequence, data).second;
}

void ClientStream::OnPacket(const WindowPayload& window,
                            const std::vector<SackRange>& sacks,
                            std::string_view data,
                            Clock::time_point now,
                            Output& out) {
  // Packets for another tag, or for a stream that is not yet started or has already failed, are
  // ignored.
  if (window.clientStreamId != tag_ || state_ == State::kFailed ||
      state_ == State::kIdle) {
    return;
  }
  if (window.flags & kRst) {
    // A device's RST for a stream it does not know carries its id as 0.
    if (state_ == State::kSynSent || window.deviceStreamId == 0 ||
        window.deviceStreamId == deviceStreamId_) {
      state_ = State::kFailed;
    }
    return;
  }
  // During the handshake, only a SYN|ACK that acknowledges our SYN opens the stream. The segment
  // size and retransmission limit take the smaller of our value and the device's, with a zero
  // offer meaning ours; the peer window is at least 1.
  if (state_ == State::kSynSent) {
    if (window.flags != (kSyn | kAck) || window.ack != initialSequence_ + 1)
      return;
    const StreamOptions& options = window.options;
    deviceStreamId_ = window.deviceStreamId;
    segmentSize_ = std::min<uint16_t>(config_.segmentSize, kMaxSegmentSize);
    if (options.receiveSegmentSize > 0)
      segmentSize_ = std::min(segmentSize_, options.receiveSegmentSize);
    peerWindow_ = std::min(config_.sendWindow,
                           std::max<uint16_t>(1, options.receiveWindow));
    if (options.retransmissions > 0)
      retransmissions_ =
          std::min(config_.retransmissions, options.retransmissions);
    else
      retransmissions_ = config_.retransmissions;
    firstWait_ = config_.firstWait;
    receiveNext_ = window.sequence;  // The device's SYN takes no number.
    sendNext_ = initialSequence_ + 1;
    state_ = State::kOpen;
    // The pure ACK first: devices drop data on it.
    SendPureAck(out);
    return;
  }
  // Once the stream is open, packets naming any other device stream id are dropped.
  if (window.deviceStreamId != deviceStreamId_)
    return;
  if (window.flags & kSyn) {
    SendPureAck(out);  // Our ACK was lost; the device repeats its SYN|ACK.
    return;
  }
  if (!(window.flags & kAck))
    return;
  OnAck(window.ack, sacks);
  // Only a plain ACK carries a window field, so other flag mixes leave peerWindow_ as it was.
  if (window.flags == kAck)
    peerWindow_ = std::min(config_.sendWindow, window.window);
  bool answer = false;
  // A FIN takes its place in sequence space only when it arrives in order, and only once. A
  // repeated FIN still earns an answer, so a lost ack gets replaced.
  if (window.flags & kFin) {
    if (window.sequence == receiveNext_ && !peerFin_) {
      peerFin_ = true;
      ++receiveNext_;
    }
    answer = true;
  } else if (!data.empty()) {
    if (!peerFin_ && OnSegment(window.sequence, data))
      lastArrival_ = now;
    answer = true;
    ++arrivedSinceAck_;
  }
  // If Pump sent data, that data carried the ack. Otherwise the ack waits for FlushAck,
  // FlushAckSoon or the timer.
  if (Pump(now, out) == 0 && answer)
    ackPending_ = true;
}

void ClientStream::FlushAck(Output& out) {
  if (ackPending_ && (state_ == State::kOpen))
    SendPureAck(out);
}

void ClientStream::FlushAckSoon(Clock::time_point now, Output& out) {
  if (!ackPending_ || state_ != State::kOpen)
    return;
  // A gap (selective acks speed the resend) or a FIN is told at once.
  if (arrivedSinceAck_ >= std::max(1, config_.receiveWindow / 4) ||
      !outOfOrder_.empty() || peerFin_ || config_.ackDelay.count() <= 0) {
    SendPureAck(out);
    return;
  }
  // The deadline is set only once, so later calls do not push it back.
  if (ackDue_ == Clock::time_point::max())
    ackDue_ = now + config_.ackDelay;
}

void ClientStream::OnTimer(Clock::time_point now, Output& out) {
  // SYN resends go through Start until synSends SYNs have gone out. After that the stream fails
  // without sending an RST.
  if (state_ == State::kSynSent) {
    if (now < synSentAt_ + synWait_)
      return;
    if (synSends_ >= config_.synSends) {
      state_ = State::kFailed;
      return;
    }
    Start(now, out);
    return;
  }
  if (state_ != State::kOpen)
    return;
  if (ackPending_ && now >= ackDue_)
    SendPureAck(out);
  // Only sent segments are walked, and selectively acked ones are skipped. A segment whose wait
  // has run out after retransmissions_ sends aborts the stream.
  for (Segment& segment : segments_) {
    if (!segment.sent)
      break;
    if (segment.sacked || now < segment.sentAt + segment.wait)
      continue;
    if (segment.sends >= retransmissions_) {
      Abort(out);
      return;
    }
    SendSegment(segment, now, out);
  }
  // Acks handled since the last call may have opened the window, so anything now allowed is sent.
  Pump(now, out);
}

// Returns the earliest of the ack deadline and each unacked sent segment's resend time, which are
// the same checks OnTimer makes.
ClientStream::Clock::time_point ClientStream::NextTimer() const {
  if (state_ == State::kSynSent)
    return synSentAt_ + synWait_;
  Clock::time_point next = Clock::time_point::max();
  if (state_ != State::kOpen)
    return next;
  if (ackPending_)
    next = ackDue_;
  for (const Segment& segment : segments_) {
    if (!segment.sent)
      break;
    if (!segment.sacked)
      next = std::min(next, segment.sentAt + segment.wait);
  }
  return next;
}

// The bytes are cut into segments of at most segmentSize_, each taking the next sequence number.
// Example: 2500 bytes at size 1000 become segments of 1000, 1000 and 500. Writes are refused once
// a FIN is queued, because the FIN already holds the number after the data.
void ClientStream::Write(std::string_view bytes,
                         Clock::time_point now,
                         Output& out) {
  if (state_ != State::kOpen || finQueued_)
    return;
  while (!bytes.empty()) {
    const size_t size = std::min<size_t>(bytes.size(), segmentSize_);
    Segment segment;
    segment.sequence = sendNext_++;
    segment.data.assign(bytes.substr(0, size));
    segments_.push_back(std::move(segment));
    bytes.remove_prefix(size);
  }
  Pump(now, out);
}

void ClientStream::WriteSegments(std::vector<std::string> pieces,
                                 Clock::time_point now,
                                 Output& out) {
  if (state_ != State::kOpen || finQueued_)
    return;
  // Empty pieces take no sequence number, and a piece that fits is moved in whole without copying.
  for (std::string& piece : pieces) {
    if (piece.empty())
      continue;
    if (piece.size() > segmentSize_) {
      Write(piece, now, out);  // Never a segment above the negotiated size.
      continue;
    }
    Segment segment;
    segment.sequence = sendNext_++;
    segment.data = std::move(piece);
    segments_.push_back(std::move(segment));
  }
  Pump(now, out);
}

std::string ClientStream::TakeReceived(Output& out) {
  // A moved-from string holds an unspecified value, so received_ is reset explicitly.
  std::string bytes = std::move(received_);
  received_ = std::string();
  receivedSegments_ = 0;
  // A window update goes out only if the last advertised window was under half the window and
  // taking the data widened it. Example: window 32, last advertised 10, now free 32.
  if (state_ == State::kOpen && !peerFin_ &&
      lastAdvertised_ < config_.receiveWindow / 2 &&
      FreeWindow() > lastAdvertised_) {
    SendPureAck(out);
  }
  return bytes;
}

// The FIN takes its own sequence number behind the queued data and goes out through Pump in order.
// Further writes and closes are refused after it.
void ClientStream::Close(Clock::time_point now, Output& out) {
  if (state_ != State::kOpen || finQueued_)
    return;
  finQueued_ = true;
  Segment fin;
  fin.sequence = sendNext_++;
  fin.fin = true;
  segments_.push_back(std::move(fin));
  Pump(now, out);
}

void ClientStream::Abort(Output& out) {
  // An RST is sent only when the device may know the stream. Either way, the stream ends failed.
  if (state_ == State::kOpen || state_ == State::kSynSent) {
    WindowPayload reset = Header(kRst, NextUnsent());
    out.push_back({reset, {}, {}});
  }
  state_ = State::kFailed;
}

// A clean end needs our FIN queued, every segment acknowledged (the FIN included), and the
// device's FIN received.
bool ClientStream::finished() const {
  return failed() || (finQueued_ && segments_.empty() && peerFin_);
}

}  // namespace nabto
