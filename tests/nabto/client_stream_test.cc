// The client's stream state machine alone: packets in, packets out, time
// given by the test.

#include "nabto/client_stream.h"

#include <string>

#include <gtest/gtest.h>

namespace {

using nabto::ClientStream;
using nabto::WindowPayload;
using namespace nabto;
using std::chrono::milliseconds;

constexpr uint16_t kTag = 0x1001;
constexpr uint32_t kInitial = 5000;
constexpr uint16_t kDeviceStream = 7;

class ClientStreamTest : public ::testing::Test {
 protected:
  ClientStreamTest() : stream_(kTag, kInitial, Config()) {}

  static ClientStream::Config Config() {
    ClientStream::Config config;
    config.receiveWindow = config.sendWindow = 8;
    config.receiveBuffer = 16;
    config.retransmissions = 3;
    return config;
  }

  WindowPayload FromDevice(uint8_t flags, uint32_t sequence, uint32_t ack,
                           uint16_t window = 8) {
    WindowPayload payload;
    payload.flags = flags;
    payload.clientStreamId = kTag;
    payload.deviceStreamId = kDeviceStream;
    payload.sequence = sequence;
    payload.ack = ack;
    payload.window = window;
    return payload;
  }

  // SYN, the device's SYN|ACK with a segment size of 100 and `window`.
  void Open(uint16_t window = 8) {
    stream_.Start(now_, out_);
    ASSERT_EQ(out_.size(), 1u);
    EXPECT_EQ(out_[0].window.flags, kSyn);
    EXPECT_EQ(out_[0].window.sequence, kInitial);
    EXPECT_EQ(out_[0].window.options.receiveWindow, 8);
    out_.clear();
    WindowPayload synAck = FromDevice(kSyn | kAck, 30, kInitial + 1);
    synAck.options = StreamOptions{3, 100, window, 100, window, 8, 1000};
    stream_.OnPacket(synAck, {}, {}, now_, out_);
    ASSERT_TRUE(stream_.open());
  }

  // A segment read alone, its acknowledgement flushed.
  void Data(uint32_t sequence, const std::string& bytes, uint32_t ack) {
    stream_.OnPacket(FromDevice(kAck, sequence, ack), {}, bytes, now_, out_);
    stream_.FlushAck(out_);
  }

  ClientStream stream_;
  ClientStream::Output out_;
  ClientStream::Clock::time_point now_{};
};

TEST_F(ClientStreamTest, OpensWithAPureAckOfThirty) {
  Open();
  ASSERT_EQ(out_.size(), 1u);
  const WindowPayload& ack = out_[0].window;
  EXPECT_EQ(ack.flags, kAck);  // Exactly ACK: it carries the window.
  EXPECT_EQ(ack.sequence, kInitial + 1);
  EXPECT_EQ(ack.ack, 30u);  // The device's SYN takes no number.
  EXPECT_EQ(ack.deviceStreamId, kDeviceStream);
  EXPECT_EQ(ack.window, 8);
  EXPECT_TRUE(out_[0].data.empty());
  // A repeated SYN|ACK (our ACK lost) is answered again.
  out_.clear();
  WindowPayload synAck = FromDevice(kSyn | kAck, 30, kInitial + 1);
  stream_.OnPacket(synAck, {}, {}, now_, out_);
  ASSERT_EQ(out_.size(), 1u);
  EXPECT_EQ(out_[0].window.ack, 30u);
}

TEST_F(ClientStreamTest, IgnoresASynAckForAnotherSyn) {
  stream_.Start(now_, out_);
  stream_.OnPacket(FromDevice(kSyn | kAck, 30, kInitial + 7), {}, {}, now_,
                   out_);
  EXPECT_TRUE(stream_.connecting());
}

TEST_F(ClientStreamTest, SendsSegmentsWithinTheWindow) {
  Open(/*window=*/2);
  out_.clear();
  stream_.Write(std::string(250, 'w'), now_, out_);
  // Segments of the negotiated size, one number each; two fit the window.
  ASSERT_EQ(out_.size(), 2u);
  EXPECT_EQ(out_[0].window.sequence, kInitial + 1);
  EXPECT_EQ(out_[1].window.sequence, kInitial + 2);
  EXPECT_EQ(out_[0].data.size(), 100u);
  out_.clear();
  // The device acknowledges the first; the third goes.
  stream_.OnPacket(FromDevice(kAck, 30, kInitial + 2, 2), {}, {}, now_, out_);
  ASSERT_EQ(out_.size(), 1u);
  EXPECT_EQ(out_[0].window.sequence, kInitial + 3);
  EXPECT_EQ(out_[0].data.size(), 50u);
  // An acknowledgement of what was never sent is a lie and changes nothing.
  out_.clear();
  stream_.OnPacket(FromDevice(kAck, 30, kInitial + 50, 2), {}, {}, now_,
                   out_);
  EXPECT_EQ(stream_.unsentOrUnacked(), 2u);
}

TEST_F(ClientStreamTest, ResendsWithBackOffThenResets) {
  Open();
  out_.clear();
  stream_.Write("abc", now_, out_);
  ASSERT_EQ(out_.size(), 1u);
  out_.clear();
  stream_.OnTimer(now_ + milliseconds(999), out_);
  EXPECT_TRUE(out_.empty());
  stream_.OnTimer(now_ + milliseconds(1000), out_);
  ASSERT_EQ(out_.size(), 1u);
  EXPECT_EQ(out_[0].window.sequence, kInitial + 1);
  EXPECT_EQ(stream_.NextTimer(), now_ + milliseconds(3000));  // 2 s later.
  out_.clear();
  stream_.OnTimer(now_ + milliseconds(3000), out_);
  ASSERT_EQ(out_.size(), 1u);
  out_.clear();
  // Three sends were the limit: the stream gives up with a RST.
  stream_.OnTimer(now_ + milliseconds(7000), out_);
  ASSERT_EQ(out_.size(), 1u);
  EXPECT_EQ(out_[0].window.flags, kRst);
  EXPECT_TRUE(stream_.failed());
  EXPECT_TRUE(stream_.finished());
}

TEST_F(ClientStreamTest, DoesNotResendSelectivelyAcknowledgedSegments) {
  Open();
  out_.clear();
  stream_.Write(std::string(300, 's'), now_, out_);
  ASSERT_EQ(out_.size(), 3u);
  out_.clear();
  // The second and third arrived; the first was lost.
  stream_.OnPacket(FromDevice(kAck, 30, kInitial + 1), {{kInitial + 2, kInitial + 4}},
                   {}, now_, out_);
  out_.clear();
  stream_.OnTimer(now_ + milliseconds(1000), out_);
  ASSERT_EQ(out_.size(), 1u);
  EXPECT_EQ(out_[0].window.sequence, kInitial + 1);
}

TEST_F(ClientStreamTest, DeliversInOrderAndAcknowledgesWithSacks) {
  Open();
  out_.clear();
  Data(31, "second", kInitial + 1);
  EXPECT_FALSE(stream_.hasReceived());
  ASSERT_EQ(out_.size(), 1u);
  EXPECT_EQ(out_[0].window.ack, 30u);
  ASSERT_EQ(out_[0].sacks.size(), 1u);
  EXPECT_EQ(out_[0].sacks[0], (SackRange{31, 32}));
  EXPECT_EQ(out_[0].window.window, 7);
  out_.clear();
  Data(30, "first,", kInitial + 1);
  ASSERT_EQ(out_.size(), 1u);
  EXPECT_EQ(out_[0].window.ack, 32u);
  Data(30, "first,", kInitial + 1);  // A duplicate is acknowledged, not kept.
  EXPECT_EQ(stream_.TakeReceived(out_), "first,second");
  // Beyond the window: dropped.
  Data(32 + 8, "far", kInitial + 1);
  Data(32, "third", kInitial + 1);
  EXPECT_EQ(stream_.TakeReceived(out_), "third");
}

// Unread data counts against the buffer, not the window: a reader behind
// by less than the buffer keeps the full window open; a full buffer closes
// it, and a read opens it again with a window update.
TEST_F(ClientStreamTest, KeepsTheWindowOpenUntilTheBufferIsFull) {
  Open();
  const struct {
    uint32_t segments;  // Arrived in order and unread so far.
    uint16_t window;
  } kSteps[] = {{1, 8}, {8, 8}, {12, 4}, {16, 0}};
  uint32_t sequence = 30;
  for (const auto& step : kSteps) {
    SCOPED_TRACE(step.segments);
    for (; sequence < 30 + step.segments; ++sequence) {
      out_.clear();
      Data(sequence, "x", kInitial + 1);
    }
    ASSERT_EQ(out_.size(), 1u);
    EXPECT_EQ(out_[0].window.ack, 30 + step.segments);
    EXPECT_EQ(out_[0].window.window, step.window);
  }
  out_.clear();
  EXPECT_EQ(stream_.TakeReceived(out_), std::string(16, 'x'));
  ASSERT_EQ(out_.size(), 1u);
  EXPECT_EQ(out_[0].window.flags, kAck);
  EXPECT_EQ(out_[0].window.window, 8);
}

TEST_F(ClientStreamTest, AcknowledgesABurstOnce) {
  Open();
  out_.clear();
  for (uint32_t sequence = 30; sequence < 34; ++sequence) {
    stream_.OnPacket(FromDevice(kAck, sequence, kInitial + 1), {}, "x", now_,
                     out_);
  }
  EXPECT_TRUE(out_.empty());
  stream_.FlushAck(out_);
  ASSERT_EQ(out_.size(), 1u);
  EXPECT_EQ(out_[0].window.ack, 34u);
  stream_.FlushAck(out_);
  EXPECT_EQ(out_.size(), 1u);
}

TEST_F(ClientStreamTest, DelaysThePureAckOfInOrderDataUntilAQuarterWindowOrItsTimer) {
  Open();
  out_.clear();
  stream_.OnPacket(FromDevice(kAck, 30, kInitial + 1), {}, "x", now_, out_);
  stream_.FlushAckSoon(now_, out_);
  EXPECT_TRUE(out_.empty());
  EXPECT_EQ(stream_.NextTimer(), now_ + milliseconds(2));
  stream_.OnTimer(now_ + milliseconds(1), out_);
  EXPECT_TRUE(out_.empty());
  stream_.OnTimer(now_ + milliseconds(2), out_);
  ASSERT_EQ(out_.size(), 1u);
  EXPECT_EQ(out_[0].window.flags, kAck);
  EXPECT_EQ(out_[0].window.ack, 31u);
  EXPECT_EQ(stream_.NextTimer(), ClientStream::Clock::time_point::max());
  out_.clear();
  // A quarter of the window (8 / 4) is acknowledged at once.
  stream_.OnPacket(FromDevice(kAck, 31, kInitial + 1), {}, "y", now_, out_);
  stream_.FlushAckSoon(now_, out_);
  EXPECT_TRUE(out_.empty());
  stream_.OnPacket(FromDevice(kAck, 32, kInitial + 1), {}, "z", now_, out_);
  stream_.FlushAckSoon(now_, out_);
  ASSERT_EQ(out_.size(), 1u);
  EXPECT_EQ(out_[0].window.ack, 33u);
  out_.clear();
  // A gap is told at once, with its selective ack.
  stream_.OnPacket(FromDevice(kAck, 34, kInitial + 1), {}, "w", now_, out_);
  stream_.FlushAckSoon(now_, out_);
  ASSERT_EQ(out_.size(), 1u);
  EXPECT_EQ(out_[0].window.ack, 33u);
  ASSERT_EQ(out_[0].sacks.size(), 1u);
  EXPECT_EQ(out_[0].sacks[0], (SackRange{34, 35}));
  out_.clear();
  // So is the device's FIN.
  stream_.OnPacket(FromDevice(kAck, 33, kInitial + 1), {}, "v", now_, out_);
  stream_.FlushAck(out_);
  out_.clear();
  stream_.OnPacket(FromDevice(kFin | kAck, 35, kInitial + 1), {}, {}, now_,
                   out_);
  stream_.FlushAckSoon(now_, out_);
  ASSERT_EQ(out_.size(), 1u);
  EXPECT_EQ(out_[0].window.ack, 36u);
}

TEST_F(ClientStreamTest, ClosesBothWays) {
  Open();
  out_.clear();
  Data(30, "bye", kInitial + 1);
  stream_.OnPacket(FromDevice(kFin | kAck, 31, kInitial + 1), {}, {}, now_,
                   out_);
  stream_.FlushAck(out_);
  EXPECT_TRUE(stream_.receiveEnded());
  EXPECT_EQ(out_.back().window.ack, 32u);  // The FIN takes a number.
  EXPECT_EQ(stream_.TakeReceived(out_), "bye");
  out_.clear();
  stream_.Close(now_, out_);
  ASSERT_EQ(out_.size(), 1u);
  EXPECT_EQ(out_[0].window.flags, kFin | kAck);
  EXPECT_EQ(out_[0].window.sequence, kInitial + 1);
  EXPECT_FALSE(stream_.finished());
  stream_.OnPacket(FromDevice(kAck, 32, kInitial + 2), {}, {}, now_, out_);
  EXPECT_TRUE(stream_.finished());
  EXPECT_FALSE(stream_.failed());
}

TEST_F(ClientStreamTest, EndsOnTheDevicesReset) {
  Open();
  WindowPayload reset = FromDevice(kRst, 0, 0);
  reset.deviceStreamId = 99;  // Another stream's: ignored.
  stream_.OnPacket(reset, {}, {}, now_, out_);
  EXPECT_TRUE(stream_.open());
  reset.deviceStreamId = 0;  // The device does not know the stream.
  stream_.OnPacket(reset, {}, {}, now_, out_);
  EXPECT_TRUE(stream_.failed());
  EXPECT_TRUE(stream_.receiveEnded());
}

}  // namespace
