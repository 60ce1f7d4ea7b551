// Encrypted local connections: key derivation, sealing and opening, and the
// handshake, against the values a real device build produced.

#include "nabto/psk_cipher.h"

#include <openssl/evp.h>

#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>

#include <gtest/gtest.h>

#include "tests/nabto/test_bytes.h"

namespace {

using nabto_test::Hex;
using nabto_test::ToHex;
using namespace nabto;

// Decodes hex into a fixed-size array. A length other than N is reported as a test failure, but a
// result is still returned: a short input leaves the trailing bytes zero and a long one is cut at
// N, so the test fails where the length is wrong rather than at some later mismatch.
template <size_t N>
std::array<uint8_t, N> Bytes(std::string_view hex) {
  const std::string bytes = Hex(hex);
  std::array<uint8_t, N> out{};
  EXPECT_EQ(bytes.size(), N) << hex;
  for (size_t i = 0; i < N && i < bytes.size(); ++i)
    out[i] = static_cast<uint8_t>(bytes[i]);
  return out;
}

template <size_t N>
std::string ToHex(const std::array<uint8_t, N>& bytes) {
  // Views the array's bytes as chars so the call goes to the string_view overload brought in by
  // the using-declaration.
  return ToHex(std::string_view(reinterpret_cast<const char*>(bytes.data()), N));
}

// Raw AES-128-CBC over whole blocks (no padding added or removed), to
// check the cipher's blocks and to build a packet with a fault.
std::string AesCbc(bool encrypt,
                   const std::array<uint8_t, 16>& key,
                   const Iv& iv,
                   std::string_view blocks) {
  // The unique_ptr frees the context on every return path, including each failing step below.
  std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)> context(
      EVP_CIPHER_CTX_new(), &EVP_CIPHER_CTX_free);
  // One spare block is reserved because EVP may write up to a block beyond the input. With padding
  // off, the final step writes nothing, and the resize below trims the string to the bytes
  // actually written.
  std::string out(blocks.size() + 16, '\0');
  int written = 0;
  int last = 0;
  // Padding is switched off so callers choose every padding byte themselves, such as the eleven
  // 0x0b bytes after "echo\n". Input that is not a whole number of blocks, or any failed EVP step,
  // gives an empty string, which then fails the hex comparison.
  if (blocks.size() % 16 != 0 || !context ||
      EVP_CipherInit_ex(context.get(), EVP_aes_128_cbc(), nullptr, key.data(),
                        iv.data(), encrypt ? 1 : 0) != 1 ||
      EVP_CIPHER_CTX_set_padding(context.get(), 0) != 1 ||
      EVP_CipherUpdate(context.get(), reinterpret_cast<uint8_t*>(out.data()),
                       &written,
                       reinterpret_cast<const uint8_t*>(blocks.data()),
                       static_cast<int>(blocks.size())) != 1 ||
      EVP_CipherFinal_ex(context.get(),
                         reinterpret_cast<uint8_t*>(out.data()) + written,
                         &last) != 1) {
    return {};
  }
  // Trims the output to the bytes written (`written` plus `last`), which equals the input length
  // when padding is off.
  out.resize(static_cast<size_t>(written + last));
  return out;
}
std::string AesCbcEncrypt(const std::array<uint8_t, 16>& key,
                          const Iv& iv,
                          std::string_view blocks) {
  return AesCbc(true, key, iv, blocks);
}
std::string AesCbcDecrypt(const std::array<uint8_t, 16>& key,
                          const Iv& iv,
                          std::string_view blocks) {
  return AesCbc(false, key, iv, blocks);
}

// Device id and key that the handshake keys are derived from. The session keys are derived from
// the two nonces below, with kZero standing in for both device nonces.
const char kDeviceId[] = "psk.echo.test";
const Key128 kKey = Bytes<16>("a1b2c3d4e5f60718293a4b5c6d7e8f90");
const Nonce kNc = Bytes<32>(
    "81ca5f2ab9da85852bf06e4aac1567afc73e83c0d7ae5b3e3ea81444a3623c3e");
const Nonce kRc = Bytes<32>(
    "ea2cb2114cd416a71d0e335889b3c7127ed015f138f7bacca46ca1282ad34ff3");
const Nonce kZero{};

// Fields, in order: a 16-byte header whose last word is the total length, 0x5c = 92; the 2-byte
// tag 0x1001; a 20-byte window payload; then a cipher payload made of a 6-byte head, IV, one
// ciphertext block and a 16-byte tag. That gives 16+2+20+6+16+16+16 = 92, and the cipher head's
// 0x36 = 54 = 6+16+16+16.
const char kClientPacket[] =
    "002525ea 0000008a 16020040 0000005c 1001 | 3d000014 10 01 1001 0001 "
    "00009899 0000001e 0020 | 36000036 230a | c12907f3081be79bad9cb1819040b77e "
    "| 30dcfd478c4821eac5d66c5097bd6aba | ed36846fc09768d5aad93a40d1e88850";
// The device's answer on the same connection, laid out like kClientPacket: client id 0, ack and
// sequence swapped, and its own IV, ciphertext and tag.
const char kDevicePacket[] =
    "00000000 0000008a 16020040 0000005c 1001 | 3d000014 10 01 1001 0001 "
    "0000001e 0000989a 0020 | 36000036 230a | 8f2733083227ffacca87fa1ba8fa0192 "
    "| 1b67bb772edfe0bd03b795081c895e70 | 439e19ba5aea6c159a5e8d20dafe19c7";

// Both device nonces are zero here, which is also why the session SK case below appends 32 zero
// bytes to each client nonce.
CipherKeys Session() { return SessionKeys(kNc, kZero, kRc, kZero); }

TEST(PskKeys, ReproduceTheTestVectors) {
  const CipherKeys handshake = HandshakeKeys(kDeviceId, kKey);
  const CipherKeys session = Session();
  // The Hex(ToHex(...)) round trip turns the nonce array into a byte string. Each nonce is then
  // followed by the 32 zero bytes of its device counterpart.
  std::string s(Hex(ToHex(kRc)));
  s.append(32, '\0');
  std::string n(Hex(ToHex(kNc)));
  n.append(32, '\0');
  const struct {
    const char* name;
    std::string actual;
    const char* expected;
  } kCases[] = {
      {"handshake SK",
       ToHex(HmacSha256(kDeviceId, Hex("a1b2c3d4e5f60718293a4b5c6d7e8f90"))),
       "10aa077af5a83ca9027b476a78857629b58bb16a85f2793892c7374954c02b08"},
      {"handshake AES c->d", ToHex(handshake.clientToDevice.aes),
       "8713d71bad19c92410397e910cc726e4"},
      {"handshake AES d->c", ToHex(handshake.deviceToClient.aes),
       "3cc9e8c79c0db330d36fa28425219212"},
      {"handshake HMAC c->d", ToHex(handshake.clientToDevice.hmac),
       "c6d71f9e4dbe67d0a966539f0284ff63870aa93f98a248fe54c1221ebcb986e0"},
      {"handshake HMAC d->c", ToHex(handshake.deviceToClient.hmac),
       "b44a8c964ace9663f5775467017aaa9110ab8aaaa47a1e83e960bffc41d10193"},
      {"session SK", ToHex(HmacSha256(n, s)),
       "d189028a0818e71c07a83ca8b266a6ba9184aa5a8afefd89a9bb07c3f98e59c1"},
      {"session AES c->d", ToHex(session.clientToDevice.aes),
       "5e92a2ce722e7182a7d91298f7f4ed72"},
      {"session AES d->c", ToHex(session.deviceToClient.aes),
       "db8594b4310649f1415341bdd53c619f"},
      {"session HMAC c->d", ToHex(session.clientToDevice.hmac),
       "554477c869e9f35803a021eb1fc28f41e1d8ef9c22f973dcb626b629d3f927c2"},
      {"session HMAC d->c", ToHex(session.deviceToClient.hmac),
       "84df1e9abc465f7c42fcae598b56fb53960aed658d24da44ad3d3304e8c0937e"},
  };
  // Each case is checked on its own, and the name shows which derived key differs.
  for (const auto& c : kCases)
    EXPECT_EQ(c.actual, c.expected) << c.name;
}

TEST(PskCipher, SealsTheEchoPacketByteForByte) {
  const CipherKeys session = Session();
  // The IV is taken from kClientPacket so the sealed bytes can match it exactly.
  const Iv iv = Bytes<16>("c12907f3081be79bad9cb1819040b77e");
  // "echo\n" is 5 bytes, so eleven 0x0b bytes fill the block (5+11 = 16). This single encrypted
  // block must equal the ciphertext block inside kClientPacket.
  EXPECT_EQ(ToHex(AesCbcEncrypt(session.clientToDevice.aes, iv,
                                Hex("6563686f0a 0b0b0b0b0b0b0b0b0b0b0b"))),
            "30dcfd478c4821eac5d66c5097bd6aba");
  // These fields reproduce the 20-byte window payload of kClientPacket: sequence 0x9899, ack 30
  // (0x1e), window 0x20.
  WindowPayload window;
  window.flags = kAck;
  window.clientStreamId = 0x1001;
  window.deviceStreamId = 1;
  window.sequence = 0x9899;
  window.ack = 30;
  window.window = 0x20;
  const std::string packet = EncodeSealedDataPacket(
      0x002525ea, 0x8a, 0, 0, 0x1001, EncodeWindowPayload(window), "echo\n",
      session.clientToDevice, iv);
  EXPECT_EQ(ToHex(packet), ToHex(Hex(kClientPacket)));
  // And the device reads it back.
  const auto opened = ParseSealedDataPacket(packet, session.clientToDevice);
  ASSERT_TRUE(opened);
  EXPECT_EQ(opened->plaintext, "echo\n");
  EXPECT_EQ(opened->packet.window, window);
}

TEST(PskCipher, OpensTheDevicesAnswer) {
  const CipherKeys session = Session();
  const std::string packet = Hex(kDevicePacket);
  // Decrypted by hand, the device's block is "+\n" (2b0a) followed by fourteen 0x0e padding bytes:
  // 2+14 = 16.
  EXPECT_EQ(ToHex(AesCbcDecrypt(session.deviceToClient.aes,
                                Bytes<16>("8f2733083227ffacca87fa1ba8fa0192"),
                                Hex("1b67bb772edfe0bd03b795081c895e70"))),
            "2b0a0e0e0e0e0e0e0e0e0e0e0e0e0e0e");
  const auto opened = ParseSealedDataPacket(packet, session.deviceToClient);
  ASSERT_TRUE(opened);
  EXPECT_EQ(opened->plaintext, "+\n");
  ASSERT_TRUE(opened->packet.window);
  EXPECT_EQ(opened->packet.window->sequence, 30u);
  EXPECT_EQ(opened->packet.window->ack, 0x989au);
  EXPECT_EQ(opened->packet.window->window, 0x20);
  // The tag comes from the header's 2-byte field, 0x1001, matching the client's stream id.
  EXPECT_EQ(*opened->packet.header.tag, 0x1001);
}

// Every way a sealed datagram can be wrong is dropped.
TEST(PskCipher, DropsWhatDoesNotVerify) {
  const CipherKeys session = Session();
  const std::string good = Hex(kDevicePacket);
  ASSERT_TRUE(ParseSealedDataPacket(good, session.deviceToClient));
  // The wrong direction's keys, and the handshake keys.
  EXPECT_FALSE(ParseSealedDataPacket(good, session.clientToDevice));
  EXPECT_FALSE(ParseSealedDataPacket(
      good, HandshakeKeys(kDeviceId, kKey).deviceToClient));
  // Any single flipped bit, anywhere (the length check or the tag fails).
  for (size_t i = 0; i < good.size(); ++i) {
    std::string bad = good;
    bad[i] = static_cast<char>(bad[i] ^ 0x01);
    EXPECT_FALSE(ParseSealedDataPacket(bad, session.deviceToClient))
        << "byte " << i;
  }
  // Cut short, or longer than its length field says.
  for (size_t size = 0; size < good.size(); ++size) {
    EXPECT_FALSE(ParseSealedDataPacket(good.substr(0, size),
                                       session.deviceToClient))
        << "size " << size;
  }
  // One trailing byte beyond the declared length is also rejected.
  EXPECT_FALSE(ParseSealedDataPacket(good + '\0', session.deviceToClient));
}

// A device's RST for an unknown stream reads alike in plain and sealed
// packets: by its fixed offsets when its window length is wrong; sealed,
// only when its tag verifies, as plain only with its sum right.
TEST(PskCipher, RstsReadAlikeUnderBothCiphers) {
  const CipherKeys session = Session();
  const struct {
    const char* name;
    // Each window is written as a hex string of 14 data bytes after its 4-byte head.
    const char* window;  // As the device sends it, 14 bytes of data.
    // Whether the parser should yield a window carrying the RST flag for stream 0x1002.
    bool read;           // As an RST of stream 0x1002.
  } kCases[] = {
      {"length short of the fixed offsets",
       "3d000008 20 01 1002 0000 00000000 00000000", true},
      {"length past the datagram's end",
       "3d00ffff 20 01 1002 0000 00000000 00000000", true},
      {"SYN|RST without its options",
       "3d000012 a0 01 1002 0000 00000000 00000000", true},
      {"length as the flags need", "3d000012 20 01 1002 0000 00000000 00000000",
       true},
      {"no RST, length short", "3d000008 10 01 1002 0000 00000000 00000000",
       false},
  };
  for (const auto& c : kCases) {
    const std::string clear = Hex(c.window);
    const struct {
      const char* cipher;
      std::string bytes;
      // Both parsers are wrapped to give an optional DataPacket, so the checks below are shared by
      // the two ciphers.
      std::function<std::optional<DataPacket>(std::string_view)> parse;
    } kCiphers[] = {
        {"null", EncodeDataPacket(0, 0x8a, 0, 0, 0x1002, clear, ""),
         [](std::string_view bytes) { return ParseDataPacket(bytes); }},
        {"preshared key",
         EncodeSealedDataPacket(0, 0x8a, 0, 0, 0x1002, clear, "",
                                session.deviceToClient, Iv{}),
         [&](std::string_view bytes) -> std::optional<DataPacket> {
           // Captures `session` by reference, which is valid because the lambda is only called
           // within this iteration.
           const auto sealed =
               ParseSealedDataPacket(bytes, session.deviceToClient);
           if (!sealed)
             return std::nullopt;
           return sealed->packet;
         }},
    };
    for (const auto& cipher : kCiphers) {
      SCOPED_TRACE(std::string(c.name) + ", " + cipher.cipher);
      // Guards against an encoder that gave up and produced nothing, which would otherwise be read
      // as a correctly dropped packet.
      ASSERT_FALSE(cipher.bytes.empty());
      const auto packet = cipher.parse(cipher.bytes);
      // The comparison is true only when the packet parsed and also carries a window.
      ASSERT_EQ(packet && packet->window, c.read);
      if (!c.read)
        continue;
      EXPECT_TRUE(packet->window->flags & kRst);
      EXPECT_EQ(packet->window->clientStreamId, 0x1002);
      // The last byte ends the sum or the tag.
      std::string damaged = cipher.bytes;
      // Flipping the last byte damages the checksum under the null cipher and the 16-byte tag
      // under the sealed cipher; either must reject the packet.
      damaged.back() = static_cast<char>(damaged.back() ^ 0x01);
      EXPECT_FALSE(cipher.parse(damaged));
    }
  }
}

// A connection's contexts, keyed once, serve packet after packet: each
// packet equals the one sealed with fresh contexts, and a packet that does
// not open leaves nothing behind for the next one.
TEST(PskCipher, KeyedContextsServeManyPackets) {
  const CipherKeys session = Session();
  // Each context is keyed once for a single direction and a single use, then reused for every
  // packet below.
  DirectionCipher sealer(session.clientToDevice, DirectionCipher::Use::kSeal);
  DirectionCipher opener(session.clientToDevice, DirectionCipher::Use::kOpen);
  ASSERT_TRUE(sealer.ok() && opener.ok());
  // The vector packet first: the contexts reproduce it too.
  const Iv vectorIv = Bytes<16>("c12907f3081be79bad9cb1819040b77e");
  const std::string vector = Hex(kClientPacket);
  // Bytes 18 to 37 of the packet: the 20-byte window payload that follows the 16-byte header and
  // the 2-byte tag.
  const std::string clear = vector.substr(18, 20);
  EXPECT_EQ(ToHex(EncodeSealedDataPacket(0x002525ea, 0x8a, 0, 0, 0x1001,
                                         clear, "echo\n", sealer, vectorIv)),
            ToHex(vector));
  // Reused across iterations, so a later, shorter plaintext would expose anything left over from
  // an earlier one.
  SealedDataPacket opened;
  IvPool ivs;
  // The sizes straddle the 16-byte block boundary (15, 16, 17). The final 5, 0 and 1247 come after
  // larger packets to check that reused buffers shrink and grow correctly.
  for (const size_t size : {0, 1, 15, 16, 17, 200, 1247, 5, 0, 1247}) {
    // The fill letter changes with the size, for example 'b' for 1 and 'r' for 17, so leftover
    // bytes from a previous text would not compare equal.
    const std::string text(size, static_cast<char>('a' + size % 26));
    const auto iv = ivs.Next();
    ASSERT_TRUE(iv);
    const std::string packet = EncodeSealedDataPacket(
        7001, 200, 0, 0, 0x1000, clear, text, sealer, *iv);
    // The keyed context must seal byte for byte the same packet as sealing from the raw keys.
    EXPECT_EQ(packet, EncodeSealedDataPacket(7001, 200, 0, 0, 0x1000, clear,
                                             text, session.clientToDevice,
                                             *iv))
        << size;
    // A tampered copy fails, and the next good one still opens.
    std::string bad = packet;
    // Twenty bytes from the end lies inside the last ciphertext block, four bytes before the
    // 16-byte tag, so the tag check fails.
    bad[bad.size() - 20] = static_cast<char>(bad[bad.size() - 20] ^ 0x40);
    EXPECT_FALSE(ParseSealedDataPacket(bad, opener, opened)) << size;
    ASSERT_TRUE(ParseSealedDataPacket(packet, opener, opened)) << size;
    EXPECT_EQ(opened.plaintext, text);
    EXPECT_EQ(opened.packet.plaintext, text);
    EXPECT_TRUE(opened.packet.window) << size;
  }
  // A context is for one use only.
  std::string packet;
  // A context keyed for opening refuses to seal, and one keyed for sealing refuses to open. Offset
  // 38 is where the vector packet's cipher payload starts.
  EXPECT_FALSE(opener.Seal(packet, 0, "x", vectorIv));
  EXPECT_FALSE(sealer.Open(vector, 20 + 18, opened.plaintext));
}

TEST(PskRandom, IvsFromThePoolDiffer) {
  IvPool ivs;
  std::set<std::string> seen;
  for (int i = 0; i < 200; ++i) {  // Past more than one refill.
    const auto iv = ivs.Next();
    ASSERT_TRUE(iv);
    seen.insert(ToHex(*iv));
  }
  // 200 distinct hex strings means no IV was handed out twice.
  EXPECT_EQ(seen.size(), 200u);
}

TEST(PskCipher, PaddingTakesOneToSixteenBytes) {
  const CipherKeys keys = Session();
  const Iv iv{};
  for (size_t size = 0; size <= 48; ++size) {
    const std::string text(size, 'x');
    std::string packet;
    // A bare 16-byte header; the sealed payload is appended after it.
    packet.append(Hex("00000000 0000008a 16020000 00000000"));
    AppendSealedPayload(packet, keys.clientToDevice, 0, text, iv);
    // Head, suite, IV, whole blocks, tag.
    EXPECT_EQ(packet.size(), 16u + 4 + 2 + 16 + (size / 16 + 1) * 16 + 16);
    // Offset 16 is where the cipher payload starts, right after the header.
    const auto opened = OpenSealedPayload(packet, 16, keys.clientToDevice);
    ASSERT_TRUE(opened) << size;
    EXPECT_EQ(*opened, text);
  }
  // A tag over a plaintext whose padding is wrong still fails.
  std::string packet(Hex("00000000 0000008a 16020000 00000000"));
  packet += Hex("36000036 230a");
  packet += std::string(16, '\0');
  packet += AesCbcEncrypt(keys.clientToDevice.aes, Iv{},
                          Hex("6563686f0a 0b0b0b0b0b0b0b0b0b0b00"));
  packet[15] = 0x4c;
  // The tag is computed from the direction's HMAC key over every byte before it, and its first 16
  // bytes are appended. This makes the tag valid, so any rejection must come from the padding
  // check.
  const auto tag = HmacSha256(
      std::string_view(reinterpret_cast<const char*>(
                           keys.clientToDevice.hmac.data()),
                       32),
      packet);
  packet.append(reinterpret_cast<const char*>(tag.data()), 16);
  EXPECT_FALSE(OpenSealedPayload(packet, 16, keys.clientToDevice));
}

TEST(PskRandom, FreshEachTime) {
  const auto a = RandomBytes<32>();
  const auto b = RandomBytes<32>();
  ASSERT_TRUE(a && b);
  EXPECT_NE(*a, *b);
}

// --- Handshake ---

// The device's side of the handshake, written from the layout so that the
// client's parsers meet answers they did not build themselves.
std::string DeviceHelloAnswer(uint32_t clientId,
                              uint32_t connectionId,
                              const Nonce& nd,
                              const Nonce& rd,
                              const Nonce& echoedNc,
                              const CipherKeys& keys) {
  // The device's answer: client id and connection id words, a header, the capabilities, the device
  // nonce in clear, then a sealed inner part.
  std::string out = nabto_test::Word(clientId) + nabto_test::Word(connectionId);
  out += Hex("87000001 00000000");
  // Capabilities payload of length 0x11 = 17: the 4-byte head plus 1+4+4+2+2 bytes.
  out += Hex("3b000011 00 00000960 00000960 0001 230a");
  out += Hex("32000024") + Hex(ToHex(nd));
  // The inner part holds rd followed by the echoed client nonce, so the client can check its own
  // nonce came back under the shared key.
  const std::string inner = Hex("51000024") + Hex(ToHex(rd)) +
                            Hex("32000024") + Hex(ToHex(echoedNc));
  AppendSealedPayload(out, keys.deviceToClient, 0x01, inner, Iv{});
  return out;
}

TEST(PskHandshake, HelloCarriesCapabilitiesKeyIdNonceAndATag) {
  const CipherKeys keys = HandshakeKeys(kDeviceId, kKey);
  const Key128 keyId = Bytes<16>("00112233445566778899aabbccddeeff");
  const std::string hello = EncodePskHello(0x2525ea, 7, keyId, kNc, keys, Iv{});
  // The fields add up to 16 header + 17 capabilities + 20 key id + 36 nonce + 22 cipher head and
  // IV = 111 bytes. One padding-only block and the 16-byte tag bring the total to 143, which is
  // 0x8f.
  const std::string head =
      "002525ea 00000000 87020000 0007 008f | 3b000011 00 00000960 00000960 "
      "0001 230a | 52000014 00112233445566778899aabbccddeeff | 32000024 " +
      ToHex(kNc) + " | 36010036 230a 00000000000000000000000000000000";
  ASSERT_EQ(hello.size(), 0x8fu);
  EXPECT_EQ(ToHex(hello.substr(0, Hex(head).size())), ToHex(Hex(head)));
  // The device checks the tag over the empty text.
  const auto opened =
      OpenSealedPayload(hello, Hex(head).size() - 22, keys.clientToDevice);
  ASSERT_TRUE(opened);
  EXPECT_EQ(*opened, "");
}

TEST(PskHandshake, AcceptedHelloAnswerGivesNdAndRd) {
  const CipherKeys keys = HandshakeKeys(kDeviceId, kKey);
  Nonce nd{}, rd{};
  // Distinct fill bytes for nd and rd reveal it if the parser swaps them.
  nd.fill(0x44);
  rd.fill(0x55);
  const auto answer = ParsePskHelloAnswer(
      DeviceHelloAnswer(0x2525ea, 0x8a, nd, rd, kNc, keys), keys, kNc);
  ASSERT_TRUE(answer);
  EXPECT_FALSE(answer->refusal);
  EXPECT_EQ(answer->clientId, 0x2525eau);
  EXPECT_EQ(answer->connectionId, 0x8au);
  EXPECT_EQ(answer->nd, nd);
  EXPECT_EQ(answer->rd, rd);
}

TEST(PskHandshake, HelloAnswersThatProveNothingAreDropped) {
  const CipherKeys keys = HandshakeKeys(kDeviceId, kKey);
  Nonce otherNc = kNc;
  otherNc[0] ^= 1;
  Key128 otherKey = kKey;
  otherKey[15] ^= 1;
  const struct {
    const char* name;
    std::string datagram;
  } kCases[] = {
      {"another nonce echoed",
       DeviceHelloAnswer(1001, 0x8a, kZero, kZero, otherNc, keys)},
      {"sealed with another key",
       DeviceHelloAnswer(1001, 0x8a, kZero, kZero, kNc,
                         HandshakeKeys(kDeviceId, otherKey))},
      {"sealed for another device id",
       DeviceHelloAnswer(1001, 0x8a, kZero, kZero, kNc,
                         HandshakeKeys("psk.echo.other", kKey))},
      {"no answer flag",
       [&] {
         // Zeroes the last byte of the "87000001" header word, while the tag still covers the
         // original bytes.
         std::string d = DeviceHelloAnswer(1001, 0x8a, kZero, kZero, kNc, keys);
         d[11] = 0;
         return d;
       }()},
      {"payload length past the end",
       Hex("000003e9 0000008a 87000001 00000018 34000009 00000001")},
      {"refusal without a notify",
       Hex("000003e9 0000008a 87000003 00000014 3b000004")},
      {"clear only, no cipher payload",
       Hex("000003e9 0000008a 87000001 00000018 34000008 00000001")},
  };
  for (const auto& c : kCases)
    EXPECT_FALSE(ParsePskHelloAnswer(c.datagram, keys, kNc)) << c.name;
}

TEST(PskHandshake, RefusalsAndVerifyAnswers) {
  const CipherKeys keys = HandshakeKeys(kDeviceId, kKey);
  const struct {
    const char* datagram;
    uint32_t code;
  } kRefusals[] = {
      {"000003e9 00000000 87000003 00000018 34000008 00008011", 0x8011},
      {"000003e9 00000000 87000003 00000018 34000008 0000800f", 0x800F},
      {"000003e9 00000000 87000003 00000018 34000008 00008010", 0x8010},
      {"000003e9 0000008a 86000003 00000018 34000008 00008011", 0x8011},
  };
  // The same refusal datagram must parse both as a hello answer and as a verify answer, giving the
  // same code each time.
  for (const auto& c : kRefusals) {
    const auto answer = ParsePskHelloAnswer(Hex(c.datagram), keys, kNc);
    ASSERT_TRUE(answer) << c.datagram;
    EXPECT_EQ(answer->refusal, c.code);
    const auto verify = ParsePskVerifyAnswer(Hex(c.datagram));
    ASSERT_TRUE(verify) << c.datagram;
    EXPECT_TRUE(verify->refused);
    EXPECT_EQ(verify->code, c.code);
  }
  const auto accepted = ParsePskVerifyAnswer(
      Hex("000003e9 0000008a 86000001 00000018 34000008 00000001"));
  ASSERT_TRUE(accepted);
  EXPECT_FALSE(accepted->refused);
  EXPECT_EQ(accepted->code, 1u);
  EXPECT_EQ(accepted->connectionId, 0x8au);
  // A verify answer whose payload has no room for the code word is rejected.
  EXPECT_FALSE(ParsePskVerifyAnswer(
      Hex("000003e9 0000008a 86000001 00000014 34000004")));
  // A header starting 0x87 rather than 0x86 is not read as a verify answer.
  EXPECT_FALSE(ParsePskVerifyAnswer(
      Hex("000003e9 0000008a 87000001 00000018 34000008 00000001")));
}

TEST(PskHandshake, VerifySealsRcThenNd) {
  const CipherKeys keys = HandshakeKeys(kDeviceId, kKey);
  Nonce nd{};
  nd.fill(0x44);
  const std::string verify =
      EncodePskVerify(0x2525ea, 0x8a, 9, kRc, nd, keys, Iv{});
  // The total length is 0x86 = 134: 16 header + 6 cipher head + 16 IV + 80 bytes of ciphertext (72
  // inner bytes padded) + 16 tag. The cipher head's 0x76 = 118 is everything after the header.
  EXPECT_EQ(ToHex(verify.substr(0, 22)),
            "002525ea0000008a860200000009008636010076230a");
  const auto inner = OpenSealedPayload(verify, 16, keys.clientToDevice);
  ASSERT_TRUE(inner);
  // The inner text puts rc first, then nd, each with its own 4-byte head.
  EXPECT_EQ(ToHex(*inner), "51000024" + ToHex(kRc) + "32000024" + ToHex(nd));
}

}  // namespace
