// The byte layouts of local connections and streams, built and parsed.

#include "nabto/connection_packet.h"

#include <functional>
#include <string>

#include <gtest/gtest.h>

#include "tests/nabto/stream_packet.h"
#include "tests/nabto/test_bytes.h"

namespace {

using nabto_test::EncodeStreamPacket;
using nabto_test::Hex;
using nabto_test::ToHex;
using namespace nabto;

// Fills every field of a stream window payload so the tests can build and compare one in a single
// expression; the window field defaults to 0 for the cases whose flags leave it out.
WindowPayload Window(uint8_t flags,
                     uint16_t client,
                     uint16_t device,
                     uint32_t sequence,
                     uint32_t ack,
                     uint16_t window = 0) {
  WindowPayload payload;
  payload.flags = flags;
  payload.clientStreamId = client;
  payload.deviceStreamId = device;
  payload.sequence = sequence;
  payload.ack = ack;
  payload.window = window;
  return payload;
}

// Puts the same segment size and window size into both the pair of slots that each take them; the
// first and last two values are the same for every case here.
StreamOptions Options(uint16_t segment, uint16_t window) {
  return StreamOptions{0x0003, segment, window, segment, window, 10, 1000};
}

// One expected encoding: the build lambda runs only inside the test loop, and the name is printed
// when its bytes differ.
struct BuildCase {
  const char* name;
  std::function<std::string()> build;
  const char* bytes;
};

// Each case pins the exact wire bytes of one encoder, so any change to field order, width or
// padding fails here first.
const BuildCase kBuildCases[] = {
    {"connect request with address flags 0xA0",
     [] { return EncodeConnectRequest(0x3E9, 7); },
     "000003e9 00000000 83020000 00070021 | 35000011 00000000 0000 00000000 "
     "0000 a0"},
    // The worked query example: the sum 0x0354 and padding 0202.
    {"query inside a connection, even plaintext",
     [] {
       return EncodeDataPacket(0x00e094a8, 0xa2, 0, 2, std::nullopt, {},
                               Hex("00000001 00000003"));
     },
     "00e094a8 000000a2 16020000 00020022 36000012 000a 00000001 00000003 "
     "0202 0354"},
    {"stream segment, odd plaintext padded with 01",
     [] {
       // The five bytes of "echo\n" are an odd length, so the expected output carries a single 01
       // padding byte before the sum.
       return EncodeStreamPacket(0x002525ea, 0x8a, 0x1001,
                                 Window(kAck, 0x1001, 1, 0x9899, 30, 0x20), {},
                                 "echo\n");
     },
     "002525ea 0000008a 16020040 00000034 1001 | 3d000014 10 01 1001 0001 "
     "00009899 0000001e 0020 | 3600000e 000a 6563686f0a 01 0636"},
    {"SYN with its options",
     [] {
       // A SYN carries no data, yet the expected bytes still end in a cipher payload holding only
       // padding and a sum.
       WindowPayload syn = Window(kSyn, 0x1001, 0, 0x1234, 0);
       syn.options = Options(1247, 32);
       return EncodeStreamPacket(0x3E9, 0x123, 0x1001, syn, {}, {});
     },
     "000003e9 00000123 16020040 0000003c 1001 | 3d000020 80 01 1001 0000 "
     "00001234 00000000 0003 04df 0020 04df 0020 000a 03e8 | 3600000a 000a "
     "0202 0636"},
    {"FIN|ACK has no window field",
     [] {
       // The window of 9 is passed but must not appear: the expected bytes stop after the ack
       // word.
       return EncodeWindowPayload(Window(kFin | kAck, 0x1001, 5, 40, 31, 9));
     },
     "3d000012 50 01 1001 0005 00000028 0000001f"},
    {"keep-alive on the control tag",
     [] { return EncodeKeepAlive(0x3E9, 0x123, 7); },
     "000003e9 00000123 16020040 00000024 0003 | 36000012 000a 00000000 "
     "00000007 0202 01ec"},
    {"connection close",
     [] { return EncodeConnectionClose(0x3E9, 0x123); },
     "000003e9 00000123 16020040 00000020 0003 | 3600000e 000a 00000003 0202 "
     "01e0"},
    {"selective acks, at most four pairs",
     [] {
       // Five ranges go in, and the expected bytes hold only the first four pairs, so the fifth is
       // dropped rather than refused.
       const SackRange ranges[] = {{1, 2}, {3, 4}, {5, 6}, {7, 8}, {9, 10}};
       return EncodeSackPayload(ranges);
     },
     "41000024 00000001 00000002 00000003 00000004 00000005 00000006 "
     "00000007 00000008"},
};

TEST(ConnectionPacketTest, BuildsTheExactBytes) {
  // Both sides go through hex text so that a failure prints readable digits instead of raw bytes.
  for (const BuildCase& c : kBuildCases)
    EXPECT_EQ(ToHex(c.build()), ToHex(Hex(c.bytes))) << c.name;
}

TEST(ConnectionPacketTest, ReadsAConnectResponse) {
  const auto response = ParseConnectResponse(
      Hex("000003e9 00000000 83020001 0007002c | 3400000c 00000001 000000a2 |"
          " 3b000010 00 00000960 00000960 0000 00"));
  ASSERT_TRUE(response);
  EXPECT_EQ(response->clientId, 0x3E9u);
  EXPECT_EQ(response->sequence, 7);
  EXPECT_EQ(response->status, kConnectAccepted);
  EXPECT_EQ(response->connectionId, 0xA2u);

  // A busy answer is shorter than an accepted one, so the parser must accept a response without
  // the connection id that follows on acceptance.
  const auto busy = ParseConnectResponse(
      Hex("000003e9 00000000 83020001 0007001c | 3400000c 00008009 00000000"));
  ASSERT_TRUE(busy);
  EXPECT_EQ(busy->status, kConnectBusy);
}

// One device datagram with the checks that it must pass once parsed.
struct ParseCase {
  const char* name;
  const char* bytes;
  std::function<void(const DataPacket&)> check;
};

const ParseCase kParseCases[] = {
    {"query answer",
     "00e094a8 000000a2 16020001 0002001e 3600000e 000a fffffffc 0202 0742",
     [](const DataPacket& p) {
       EXPECT_EQ(p.header.flags, kHeaderResponse);
       EXPECT_EQ(p.header.sequence, 2);
       EXPECT_EQ(ToHex(p.plaintext), "fffffffc");
     }},
    {"query acknowledgement: notify in clear, no sum",
     "00e094a8 000000a2 16020001 00020018 34000008 00000003",
     [](const DataPacket& p) {
       EXPECT_EQ(p.notify, 3u);
       EXPECT_FALSE(p.hasCipher);
     }},
    {"device's SYN|ACK with the negotiated options",
     "00000000 00000123 16020040 0000003c 1001 3d000020 90 01 1001 0005 "
     "0000001e 00001235 0003 04df 0010 04df 0010 000a 03e8 3600000a 000a 0202 "
     "055e",
     [](const DataPacket& p) {
       ASSERT_TRUE(p.window);
       EXPECT_EQ(p.header.tag, 0x1001);
       WindowPayload expected = Window(kSyn | kAck, 0x1001, 5, 30, 0x1235);
       expected.options = Options(1247, 16);
       EXPECT_EQ(*p.window, expected);
       EXPECT_TRUE(p.plaintext.empty());
     }},
    {"device's data segment",
     "00000000 00000123 16020040 00000032 1001 3d000014 10 01 1001 0005 "
     "0000001e 00001237 0020 3600000c 000a 2b0a 0202 0243",
     [](const DataPacket& p) {
       ASSERT_TRUE(p.window);
       EXPECT_EQ(*p.window, Window(kAck, 0x1001, 5, 30, 0x1237, 0x20));
       EXPECT_EQ(p.plaintext, "+\n");
     }},
    {"selective acks",
     "00000000 00000123 16020040 00000044 1001 3d000014 10 01 1001 0005 "
     "0000001f 00001237 0010 41000014 00000021 00000023 00000025 00000026 "
     "3600000a 000a 0202 02f3",
     [](const DataPacket& p) {
       ASSERT_EQ(p.sacks.size(), 2u);
       EXPECT_EQ(p.sacks[0], (SackRange{0x21, 0x23}));
       EXPECT_EQ(p.sacks[1], (SackRange{0x25, 0x26}));
     }},
    {"RST for an unknown stream, wrong window length: fixed offsets",
     "00000000 00000123 16020040 0000002e 1002 3d000008 20 01 1002 0000 "
     "00000000 00000000 3600000a 000a 0202 0182",
     [](const DataPacket& p) {
       // This window payload's length word is shorter than an RST's layout, yet its flags and
       // stream id are still read at their usual places.
       ASSERT_TRUE(p.window);
       EXPECT_EQ(p.window->flags, kRst);
       EXPECT_EQ(p.window->clientStreamId, 0x1002);
     }},
};

TEST(ConnectionPacketTest, ParsesDevicePackets) {
  for (const ParseCase& c : kParseCases) {
    SCOPED_TRACE(c.name);
    // Kept in a named local so the parsed plaintext, which may point into these bytes, stays valid
    // while the check runs.
    const std::string bytes = Hex(c.bytes);
    const auto packet = ParseDataPacket(bytes);
    // A null result stops this case at once, because the check would dereference it.
    ASSERT_TRUE(packet);
    c.check(*packet);
  }
}

TEST(ConnectionPacketTest, WhatItBuildsItParses) {
  // A full segment of data together with a selective ack and a stream tag of 0x1FFF tests the
  // largest layout in one round trip; 1001 is the same client id as 0x3E9 elsewhere.
  const std::string data(kMaxSegmentSize, 'x');
  const SackRange sacks[] = {{40, 42}};
  const std::string bytes = EncodeStreamPacket(
      1001, 200, 0x1FFF, Window(kAck, 0x1FFF, 9, 77, 31, 12), sacks, data);
  const auto packet = ParseDataPacket(bytes);
  ASSERT_TRUE(packet);
  EXPECT_EQ(*packet->window, Window(kAck, 0x1FFF, 9, 77, 31, 12));
  EXPECT_EQ(packet->sacks, std::vector<SackRange>(std::begin(sacks),
                                                  std::end(sacks)));
  EXPECT_EQ(packet->plaintext, data);
}

// Each of these is dropped whole.
const struct {
  // Each entry differs from a valid datagram in one way, named by its first field.
  const char* name;
  const char* bytes;
} kRefused[] = {
    {"wrong sum",
     "00e094a8 000000a2 16020001 0002001e 3600000e 000a fffffffc 0202 0743"},
    {"length word longer than the datagram",
     "00e094a8 000000a2 16020001 0002001f 3600000e 000a fffffffc 0202 0743"},
    {"version 1", "00e094a8 000000a2 16010001 0002001e 3600000e 000a fffffffc "
                  "0202 0741"},
    {"cipher payload past the end",
     "00e094a8 000000a2 16020001 0002001e 3600000f 000a fffffffc 0202 0743"},
    {"cipher suite not null",
     "00e094a8 000000a2 16020001 0002001e 3600000e 230a fffffffc 0202 0965"},
    {"padding bytes that do not hold the count",
     "00e094a8 000000a2 16020001 0002001e 3600000e 000a fffffffc 0302 0743"},
    {"payload head cut short", "00e094a8 000000a2 16020001 00020013 340000"},
    {"window too short for ACK's window field",
     "00000000 00000123 16020040 00000032 1001 3d000012 10 01 1001 0005 "
     "0000001e 00001237 3600000c 000a 2b0a 0202 0214"},
    {"window without a cipher payload",
     "00000000 00000123 16020040 00000026 1001 3d000014 10 01 1001 0005 "
     "0000001e 00001237 0020"},
    {"selective acks not in pairs",
     "00000000 00000123 16020040 00000034 1001 3d000014 10 01 1001 0005 "
     "0000001f 00001237 0010 41000008 00000021 3600000a 000a 0202 01c5"},
    {"only a header", "00000000 00000123 16020040 00000010"},
    {"too short", "0000"},
};

// The sum is taken many bytes a step: every length around the step sizes,
// and bytes of 0xFF, whose sums carry furthest, give what one byte at a
// time gives.
TEST(ConnectionPacketTest, SumsLikeOneByteAtATime) {
  // A fill of zero stands for varying bytes: byte n is n times 37 truncated to a char, so the sums
  // are not uniform.
  for (const char fill : {'\x00', '\x01', '\x7F', '\xFF'}) {
    std::string bytes;
    for (size_t size = 0; size <= 1400; ++size) {
      SCOPED_TRACE(size);
      uint32_t expected = 0;
      // The reference sum is built one byte at a time in 32 bits and taken from the string before
      // this round's byte is added, so sizes 0 to 1400 are all checked, the empty string included.
      for (const char c : bytes)
        expected += static_cast<uint8_t>(c);
      // Only the low 16 bits are compared; for example, 1400 bytes of 0xFF sum to 357000, and
      // 357000 mod 65536 is 29320.
      ASSERT_EQ(nabto::PacketSum(bytes), static_cast<uint16_t>(expected));
      bytes += static_cast<char>(fill == '\x00' ? size * 37 : fill);
    }
  }
}

TEST(ConnectionPacketTest, RefusesMalformedPackets) {
  for (const auto& c : kRefused)
    EXPECT_FALSE(ParseDataPacket(Hex(c.bytes))) << c.name;
  // This header differs from the accepted response's header in the flag word, so the same payload
  // is still refused.
  EXPECT_FALSE(ParseConnectResponse(Hex("000003e9 00000000 83020000 00070018 "
                                        "3400000c 00000001 000000a2")))
      << "not a response";
  // The notify payload's length word is one byte larger than the bytes that follow it.
  EXPECT_FALSE(ParseConnectResponse(
      Hex("000003e9 00000000 83020001 00070018 3400000d 00000001 000000a2")))
      << "notify longer than the datagram";
}

}  // namespace
