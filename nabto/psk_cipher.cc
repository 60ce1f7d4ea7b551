/*
 * Builds and checks the packets of the preshared-key local connection: the cipher payload that
 * ends a packet, sealed data packets, and the four handshake messages. Writers lay out the header
 * and clear payloads, then a DirectionCipher appends the encrypted payload, patches the header
 * length and tags everything before the tag. Readers split the payloads, find the cipher payload,
 * which must come last, and let the cipher verify the tag before any plaintext is used. Refusals
 * of the hello or verify carry no cipher payload, so only their notify code is taken from them.
 */
#include "nabto/psk_cipher.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>

#include <algorithm>

#include "nabto/packet_layout.h"
#include "nabto/rpc_codec.h"

namespace nabto {
namespace {

using namespace layout;

constexpr uint8_t kListFlag = 0x01;

// Copies N bytes starting at offset; the caller must already have checked that offset + N lies
// within bytes, since Byte does no bounds check.
template <size_t N>
std::array<uint8_t, N> ArrayAt(std::string_view bytes, size_t offset) {
  std::array<uint8_t, N> out{};
  for (size_t i = 0; i < N; ++i)
    out[i] = Byte(bytes, offset + i);
  return out;
}

// A handshake answer's header: any version, exact length.
struct AnswerHeader {
  uint32_t clientId = 0;
  uint32_t connectionId = 0;
  uint8_t type = 0;
  uint8_t flags = 0;
};
// Takes the client id, connection id, type and flags from bytes 0, 4, 8 and 11. It rejects a
// datagram shorter than the header, or one whose length field at offset 14 differs from its real
// size.
std::optional<AnswerHeader> ReadAnswerHeader(std::string_view datagram) {
  if (datagram.size() < kHeaderSize ||
      ReadUint16(datagram, kLengthOffset) != datagram.size()) {
    return std::nullopt;
  }
  return AnswerHeader{ReadUint32(datagram, 0), ReadUint32(datagram, 4),
                      Byte(datagram, 8), Byte(datagram, 11)};
}

// The first notify payload with at least four bytes wins; shorter notify payloads are skipped
// rather than rejected.
std::optional<uint32_t> NotifyCode(const std::vector<Payload>& payloads) {
  for (const Payload& payload : payloads) {
    if (payload.type == kPayloadNotify && payload.data.size() >= 4)
      return ReadUint32(payload.data, 0);
  }
  return std::nullopt;
}
}  // namespace

// A fresh cipher is keyed for this one payload. If sealing fails, the packet is cut back to its
// size before the call, so no partial cipher payload is left behind.
void AppendSealedPayload(std::string& packet,
                         const DirectionKeys& keys,
                         uint8_t payloadFlags,
                         std::string_view plaintext,
                         const Iv& iv) {
  DirectionCipher cipher(keys, DirectionCipher::Use::kSeal);
  const size_t before = packet.size();
  if (!cipher.Seal(packet, payloadFlags, plaintext, iv))
    packet.resize(before);
}

std::optional<std::string> OpenSealedPayload(std::string_view datagram,
                                             size_t cipherOffset,
                                             const DirectionKeys& keys) {
  DirectionCipher cipher(keys, DirectionCipher::Use::kOpen);
  std::string plaintext;
  if (!cipher.Open(datagram, cipherOffset, plaintext))
    return std::nullopt;
  return plaintext;
}

std::string EncodeSealedDataPacket(uint32_t clientId,
                                   uint32_t connectionId,
                                   uint8_t headerFlags,
                                   uint16_t sequence,
                                   std::optional<uint16_t> tag,
                                   std::string_view clearPayloads,
                                   std::string_view plaintext,
                                   DirectionCipher& cipher,
                                   const Iv& iv) {
  std::string out;
  // Reserves the largest possible size, so sealing in place does not reallocate: header, optional
  // 2-byte tag, clear payloads, cipher head, suite, IV, the plaintext plus up to one full block of
  // padding, and the tag.
  out.reserve(kHeaderSize + 2 + clearPayloads.size() + kPayloadHeadSize +
              kSuiteSize + kIvSize + plaintext.size() + kBlockSize + kTagSize);
  AppendDataPacketHead(out, clientId, connectionId, headerFlags, sequence, tag,
                       clearPayloads);
  // An empty result tells the caller that sealing failed, since a real packet always holds at
  // least the header.
  if (!cipher.Seal(out, 0, plaintext, iv))
    return {};
  return out;
}

std::string EncodeSealedDataPacket(uint32_t clientId,
                                   uint32_t connectionId,
                                   uint8_t headerFlags,
                                   uint16_t sequence,
                                   std::optional<uint16_t> tag,
                                   std::string_view clearPayloads,
                                   std::string_view plaintext,
                                   const DirectionKeys& keys,
                                   const Iv& iv) {
  // This overload keys a cipher for one packet; the other one lets a caller reuse a keyed cipher
  // across packets.
  DirectionCipher cipher(keys, DirectionCipher::Use::kSeal);
  return EncodeSealedDataPacket(clientId, connectionId, headerFlags, sequence,
                                tag, clearPayloads, plaintext, cipher, iv);
}

bool ParseSealedDataPacket(std::string_view datagram,
                           DirectionCipher& cipher,
                           SealedDataPacket& sealed) {
  const auto header = ParsePacketHeader(datagram);
  if (!header || header->type != kPacketData)
    return false;
  DataPacket& packet = sealed.packet;
  // Every field is reset because `sealed` may still hold a previous packet's values.
  packet.header = *header;
  packet.window.reset();
  packet.sacks.clear();
  packet.hasCipher = false;
  packet.plaintext = {};
  packet.notify.reset();
  size_t offset = kHeaderSize + (header->tag ? 2 : 0);
  while (offset < datagram.size()) {
    if (datagram.size() - offset < kPayloadHeadSize)
      return false;
    const uint8_t type = Byte(datagram, offset);
    const size_t length = ReadUint16(datagram, offset + 2);
    const size_t left = datagram.size() - offset;
    // Open accepts only a cipher payload that reaches the end of the datagram, so parsing stops
    // here. packet.plaintext views sealed.plaintext and stays valid only while `sealed` is neither
    // moved nor parsed into again.
    if (type == kPayloadCipher) {
      if (!cipher.Open(datagram, offset, sealed.plaintext))
        return false;
      packet.plaintext = sealed.plaintext;
      packet.hasCipher = true;
      break;
    }
    // A first window payload in its fixed-offset reset form is read as exactly 14 bytes past its
    // head, without using its length field.
    if (type == kPayloadWindow && !packet.window &&
        IsFixedOffsetRst(datagram, offset)) {
      if (left < kPayloadHeadSize + kWindowFixedSize)
        return false;
      packet.window = ParseWindowData(
          datagram.substr(offset + kPayloadHeadSize, kWindowFixedSize),
          /*fixedOnly=*/true);
      offset += kPayloadHeadSize + kWindowFixedSize;
      continue;
    }
    // A length below the 4-byte head would leave offset stuck and loop forever; a length past the
    // end would read outside the datagram.
    if (length < kPayloadHeadSize || length > left)
      return false;
    const std::string_view data =
        datagram.substr(offset + kPayloadHeadSize, length - kPayloadHeadSize);
    if (type == kPayloadWindow) {
      if (packet.window)
        return false;
      packet.window = ParseWindowData(data, /*fixedOnly=*/false);
      if (!packet.window)
        return false;
    } else if (!ReadSackOrNotify(type, data, packet)) {
      return false;
    }
    offset += length;
  }
  // A packet with no cipher payload is refused, even when its clear payloads are well formed.
  return packet.hasCipher;
}

std::optional<SealedDataPacket> ParseSealedDataPacket(
    std::string_view datagram,
    const DirectionKeys& keys) {
  DirectionCipher cipher(keys, DirectionCipher::Use::kOpen);
  SealedDataPacket sealed;
  if (!ParseSealedDataPacket(datagram, cipher, sealed))
    return std::nullopt;
  // The view would not survive the move out.
  sealed.packet.plaintext = {};
  return sealed;
}

std::string EncodePskHello(uint32_t clientId,
                           uint16_t sequence,
                           const Key128& keyId,
                           const Nonce& nc,
                           const CipherKeys& handshakeKeys,
                           const Iv& iv) {
  std::string out;
  AppendHeader(out, clientId, 0, kPacketPskHello, 0, sequence);
  // The capabilities payload holds a zero byte, the same capability bits twice, a count of 1 and
  // the one suite offered.
  std::string capabilities(1, '\0');
  AppendUint32(capabilities, kPskCapabilityBits);
  AppendUint32(capabilities, kPskCapabilityBits);
  AppendUint16(capabilities, 1);
  AppendUint16(capabilities, kPskCipherSuite);
  AppendPayload(out, kPayloadCapabilities, capabilities);
  AppendPayload(out, kPayloadKeyId, View(keyId));
  AppendPayload(out, kPayloadNonce, View(nc));
  // Sealing the empty text yields one block that is all padding. Its tag, made under the handshake
  // keys, is what the device can verify against the key named by keyId.
  AppendSealedPayload(out, handshakeKeys.clientToDevice, kListFlag, {}, iv);
  return out;
}

std::optional<PskHelloAnswer> ParsePskHelloAnswer(
    std::string_view datagram,
    const CipherKeys& handshakeKeys,
    const Nonce& nc) {
  const auto header = ReadAnswerHeader(datagram);
  if (!header || !(header->flags & kHeaderResponse))
    return std::nullopt;
  const auto payloads = SplitPayloads(datagram.substr(kHeaderSize));
  if (!payloads)
    return std::nullopt;
  PskHelloAnswer answer;
  answer.clientId = header->clientId;
  answer.connectionId = header->connectionId;
  // A refusal only needs a notify code; nothing in it is verified.
  if (header->flags & kHeaderException) {
    // Refusals come as type 135 or 134 and are not authenticated.
    if (header->type != kPacketPskHello && header->type != kPacketPskVerify)
      return std::nullopt;
    answer.refusal = NotifyCode(*payloads);
    if (!answer.refusal)
      return std::nullopt;
    return answer;
  }
  if (header->type != kPacketPskHello || payloads->empty() ||
      payloads->back().type != kPayloadCipher) {
    return std::nullopt;
  }
  bool haveNd = false;
  // Nd comes from a clear nonce payload of exact size. When there are several, the last one wins.
  for (const Payload& payload : *payloads) {
    if (payload.type == kPayloadNonce && payload.data.size() == kNonceSize) {
      answer.nd = ArrayAt<kNonceSize>(payload.data, 0);
      haveNd = true;
    }
  }
  // Offsets from SplitPayloads count from the end of the header, hence kHeaderSize added back.
  const auto plaintext = OpenSealedPayload(
      datagram, kHeaderSize + payloads->back().offset,
      handshakeKeys.deviceToClient);
  if (!haveNd || !plaintext)
    return std::nullopt;
  const auto inner = SplitPayloads(*plaintext);
  // The sealed part must start with Rd and then echo Nc. The constant-time comparison with our Nc
  // ties this answer to this hello.
  if (!inner || inner->size() < 2 || (*inner)[0].type != kPayloadRandom ||
      (*inner)[0].data.size() != kNonceSize ||
      (*inner)[1].type != kPayloadNonce ||
      (*inner)[1].data.size() != kNonceSize ||
      CRYPTO_memcmp((*inner)[1].data.data(), nc.data(), kNonceSize) != 0) {
    return std::nullopt;
  }
  answer.rd = ArrayAt<kNonceSize>((*inner)[0].data, 0);
  return answer;
}

std::string EncodePskVerify(uint32_t clientId,
                            uint32_t connectionId,
                            uint16_t sequence,
                            const Nonce& rc,
                            const Nonce& nd,
                            const CipherKeys& handshakeKeys,
                            const Iv& iv) {
  std::string out;
  AppendHeader(out, clientId, connectionId, kPacketPskVerify, 0, sequence);
  std::string inner;
  AppendPayload(inner, kPayloadRandom, View(rc));
  AppendPayload(inner, kPayloadNonce, View(nd));
  AppendSealedPayload(out, handshakeKeys.clientToDevice, kListFlag, inner, iv);
  // Rc travels only sealed, so the clear copy is wiped once the payload is built.
  OPENSSL_cleanse(inner.data(), inner.size());
  return out;
}

std::optional<PskVerifyAnswer> ParsePskVerifyAnswer(
    std::string_view datagram) {
  const auto header = ReadAnswerHeader(datagram);
  // Nothing in this answer is sealed, so only the header and notify code are checked. A refusal
  // may come as type 135 or 134; the caller decides what the code means.
  if (!header || !(header->flags & kHeaderResponse) ||
      (header->type != kPacketPskVerify && header->type != kPacketPskHello)) {
    return std::nullopt;
  }
  const auto payloads = SplitPayloads(datagram.substr(kHeaderSize));
  if (!payloads)
    return std::nullopt;
  const auto code = NotifyCode(*payloads);
  if (!code)
    return std::nullopt;
  PskVerifyAnswer answer;
  answer.clientId = header->clientId;
  answer.connectionId = header->connectionId;
  answer.code = *code;
  answer.refused = (header->flags & kHeaderException) != 0;
  // An accepted verify answer is always type 134.
  if (!answer.refused && header->type != kPacketPskVerify)
    return std::nullopt;
  return answer;
}

}  // namespace nabto
