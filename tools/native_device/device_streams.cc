/*
 * Runs a reliable stream per tag inside a connection, with sequence numbers counting segments, not
 * bytes. OnStream takes each window packet: a SYN creates the Stream and answers SYN-ACK, the
 * client's ACK opens it, and later packets feed OnAck and OnSegment, where Deliver turns data into
 * service output in pending. Pump cuts pending into segments kept in unacked until acknowledged,
 * and TickStream resends them with backoff. Pure ACKs owed after a packet queue in acksDue_, so
 * one can cover a whole burst.
 */
#include "tools/native_device/device.h"

// Streams with the echo service: windows, acknowledgements, resends and
// the FIN handshake.
namespace native_device {

void Device::OnStream(Connection& connection,
                      uint16_t tag,
                      const DataPacket& packet,
                      Clock::time_point now) {
  const WindowPayload& window = *packet.window;
  auto found = connection.streams.find(tag);
  // A SYN for a known tag creates nothing; the SYN-ACK is repeated only while the stream is still
  // in kSyn.
  if (window.flags & kSyn) {
    if (found == connection.streams.end()) {
      Stream stream;
      stream.tag = tag;
      stream.clientSid = window.clientStreamId;
      stream.deviceSid = nextSid_;
      // Device stream ids cycle 1 to 65535 and skip 0: 65535 % 65535 + 1 gives 1.
      nextSid_ = static_cast<uint16_t>(nextSid_ % 0xFFFF + 1);
      const StreamOptions& seen = window.options;
      StreamOptions& options = stream.options;
      // Each offered option is capped by the device's limits: a receive window of 64 against
      // window_ 32 becomes 32.
      options.options = 0x0003;
      options.receiveSegmentSize =
          std::min(seen.receiveSegmentSize, kMaxSegmentSize);
      options.receiveWindow = std::min(seen.receiveWindow, window_);
      options.sendSegmentSize = std::min(seen.sendSegmentSize, kMaxSegmentSize);
      options.sendWindow = std::min(seen.sendWindow, window_);
      options.retransmissions =
          std::min<uint16_t>(seen.retransmissions, kResendLimit);
      options.timeoutMs = 1000;
      // Segment size and window are kept at least 1, so an offer of zeros still gives a working
      // stream.
      stream.segmentSize = std::max<uint16_t>(
          1, std::min(options.receiveSegmentSize, options.sendSegmentSize));
      stream.receiveWindow = std::max<uint16_t>(1, options.receiveWindow);
      // The SYN uses one sequence number, so data is expected from the next.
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
    // An RST is never answered with an RST, so neither end bounces resets for an unknown stream.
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
  // Opening needs a bare ACK naming the next client sequence and acknowledging
  // kDeviceInitialSequence; the SYN-ACK does not use that number up, so the first data segment
  // carries it.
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
  // Only a bare ACK updates the send window.
  if (window.flags == kAck)
    stream.sendWindow = window.window;
  bool answer = false;
  // A FIN counts only in order and once, though a repeated one is still answered; closeAfter stops
  // delivery and makes Pump queue our FIN after the pending output.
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
  // When Pump sent nothing the acknowledgement is deferred, queued once per stream through ackDue;
  // any segment sent already carries it.
  if (Pump(connection, stream, now) == 0 && answer && !stream.ackDue) {
    stream.ackDue = true;
    acksDue_.emplace_back(connection.id, tag);
  }
  // The stream ends once our FIN went out, all we sent is acknowledged and the client's FIN has
  // arrived.
  if (stream.state == Stream::State::kFin && stream.unacked.empty() &&
      stream.clientFin) {
    connection.streams.erase(found);
  }
}

// The ack names the next segment expected: with 100 to 104 unacked, ack 102 drops 100 and 101.
// SACK ranges are half-open, so {103, 104} marks only 103, which TickStream then never resends.
void Device::OnAck(Stream& stream,
                   uint32_t ack,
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

// With receiveNext 10 and receiveWindow 4, segment 10 is delivered with any held 11, 12 and on
// after it; 11 to 13 arriving early are held, 14 or anything before 10 is dropped, and a held
// segment keeps its first copy.
void Device::OnSegment(Stream& stream,
                       uint32_t sequence,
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

// The first line picks the service: "echo", with an optional CR, answers "+\n" and echoes what
// follows, so "echo\r\nhi" yields "+\nhi"; any other line, or 257 bytes without a newline, answers
// "-\n" and closes.
void Device::Deliver(Stream& stream, std::string_view data) {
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

// The advertised window shrinks by each segment held out of order and is 0 once they fill
// receiveWindow.
uint16_t Device::FreeWindow(const Stream& stream) const {
  const size_t used = stream.outOfOrder.size();
  return used >= stream.receiveWindow
             ? 0
             : static_cast<uint16_t>(stream.receiveWindow - used);
}

std::string Device::Window(const Stream& stream,
                           uint8_t flags,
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

void Device::SendStream(Connection& connection,
                        const Stream& stream,
                        std::string_view clear,
                        std::string_view data) {
  // Stream packets carry client id 0, no flags and sequence 0; the tag and window payload identify
  // the stream.
  Send(connection, Packet(connection, 0, 0, 0, stream.tag, clear, data));
}

void Device::SendSynAck(Connection& connection,
                        Stream& stream,
                        Clock::time_point now) {
  stream.synAckSent = now;
  ++stream.synAckTries;
  SendStream(connection, stream,
             Window(stream, kSyn | kAck, kDeviceInitialSequence), {});
}

// Held segments are reported as half-open runs: 12, 13 and 15 give [12,14) and [15,16); runs past
// kMaxSackRanges are left out.
void Device::SendPureAck(Connection& connection, Stream& stream) {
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

void Device::SendSegment(Connection& connection,
                         Stream& stream,
                         Segment& segment,
                         Clock::time_point now) {
  segment.sentAt = now;
  ++segment.tries;
  stream.ackDue = false;  // This packet carries the acknowledgement.
  SendStream(connection, stream,
             Window(stream, segment.fin ? kFin | kAck : kAck, segment.sequence),
             segment.data);
}

void Device::SendReset(Connection& connection, const Stream& stream) {
  SendStream(connection, stream, Window(stream, kRst, stream.sendNext), {});
}

void Device::SendUnknownReset(Connection& connection,
                              uint16_t tag,
                              uint16_t clientSid) {
  // Built by hand as no Stream exists: after the four-byte head come the RST flag, a byte 1, the
  // client's stream id and ten zero bytes.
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

int Device::Pump(Connection& connection,
                 Stream& stream,
                 Clock::time_point now) {
  if (stream.state != Stream::State::kOpen)
    return 0;
  int sent = 0;
  // A zero send window still lets one segment out, so output never stalls.
  const size_t window = std::max<size_t>(1, stream.sendWindow);
  while (stream.pendingStart < stream.pending.size() &&
         stream.unacked.size() < window) {
    Segment& segment = stream.unacked.emplace_back();
    segment.sequence = stream.sendNext++;
    // With 2500 bytes pending, segment size 1000 and window 2, two 1000-byte segments go out and
    // 500 wait.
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
  // The FIN takes its own sequence number and is queued once, after all output; kFin then stops
  // Pump.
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

// A SYN-ACK is resent every kResendFirst and the stream dropped silently after kResendLimit tries.
// A segment first sent at 0 s is resent at 1, 3, 7, 15, 31, 47 and 63 s; at 79 s, with 8 tries
// used, the stream is reset instead.
bool Device::TickStream(Connection& connection,
                        Stream& stream,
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
  // Pump then sends whatever the window now allows.
  Pump(connection, stream, now);
  return true;
}

}  // namespace native_device
