#ifndef NABTO_PSK_CIPHER_H_
#define NABTO_PSK_CIPHER_H_

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "nabto/connection_packet.h"
#include "nabto/psk_crypto.h"

namespace nabto {

// Encrypted local connections with a preshared key: the cipher payload,
// sealed data packets and the handshake packets.
// Pure code, no sockets; every parser takes hostile bytes.

inline constexpr uint8_t kPacketPskHello = 135;
inline constexpr uint8_t kPacketPskVerify = 134;

inline constexpr uint8_t kPayloadNonce = 0x32;
inline constexpr uint8_t kPayloadCapabilities = 0x3B;
inline constexpr uint8_t kPayloadRandom = 0x51;
inline constexpr uint8_t kPayloadKeyId = 0x52;

inline constexpr uint32_t kPskCapabilityBits = 0x00000960;

// Notify codes of a refused handshake.
inline constexpr uint32_t kRefusedWrongKey = 0x8011;
inline constexpr uint32_t kRefusedUnknownKeyId = 0x800F;
inline constexpr uint32_t kRefusedCapabilities = 0x8010;

// Appends the cipher payload (`36 flags LLLL 230A | IV | ciphertext | tag`)
// to `packet`, which holds the header and the clear payloads, sets the
// header's length and seals everything before the tag.
void AppendSealedPayload(std::string& packet,
                         const DirectionKeys& keys,
                         uint8_t payloadFlags,
                         std::string_view plaintext,
                         const Iv& iv);

// The plaintext of the cipher payload that starts at `cipherOffset` and
// ends the datagram, when its suite, tag and padding are right.
std::optional<std::string> OpenSealedPayload(std::string_view datagram,
                                             size_t cipherOffset,
                                             const DirectionKeys& keys);

// A sealed data packet (type 22): as EncodeDataPacket with the cipher.
std::string EncodeSealedDataPacket(uint32_t clientId,
                                   uint32_t connectionId,
                                   uint8_t headerFlags,
                                   uint16_t sequence,
                                   std::optional<uint16_t> tag,
                                   std::string_view clearPayloads,
                                   std::string_view plaintext,
                                   const DirectionKeys& keys,
                                   const Iv& iv);

std::string EncodeSealedDataPacket(uint32_t clientId,
                                   uint32_t connectionId,
                                   uint8_t headerFlags,
                                   uint16_t sequence,
                                   std::optional<uint16_t> tag,
                                   std::string_view clearPayloads,
                                   std::string_view plaintext,
                                   DirectionCipher& cipher,
                                   const Iv& iv);

// A sealed type-22 packet: like ParseDataPacket, but the cipher payload
// must be of the preshared-key suite and verify under `keys`.
struct SealedDataPacket {
  // Its plaintext view is set only by the in-place parser below (a moved
  // string may move its bytes); the bytes are in `plaintext`.
  DataPacket packet;
  std::string plaintext;
};
std::optional<SealedDataPacket> ParseSealedDataPacket(
    std::string_view datagram,
    const DirectionKeys& keys);
// The same into `sealed`, whose buffers are reused; false when the packet
// is malformed or does not verify.
bool ParseSealedDataPacket(std::string_view datagram,
                           DirectionCipher& cipher,
                           SealedDataPacket& sealed);

// --- Handshake ---

// (1) client -> device, type 135: capabilities, key id, Nc, and the empty
// text sealed with the handshake keys.
std::string EncodePskHello(uint32_t clientId,
                           uint16_t sequence,
                           const Key128& keyId,
                           const Nonce& nc,
                           const CipherKeys& handshakeKeys,
                           const Iv& iv);

// (2) device -> client, type 135: accepted (connection id, Nd, Rd with Nc
// echoed under the handshake tag) or refused (notify code, unauthenticated).
struct PskHelloAnswer {
  uint32_t clientId = 0;
  uint32_t connectionId = 0;
  std::optional<uint32_t> refusal;
  Nonce nd{};
  Nonce rd{};
};
std::optional<PskHelloAnswer> ParsePskHelloAnswer(
    std::string_view datagram,
    const CipherKeys& handshakeKeys,
    const Nonce& nc);

// (3) client -> device, type 134: Rc then Nd, sealed with the handshake keys.
std::string EncodePskVerify(uint32_t clientId,
                            uint32_t connectionId,
                            uint16_t sequence,
                            const Nonce& rc,
                            const Nonce& nd,
                            const CipherKeys& handshakeKeys,
                            const Iv& iv);

// (4) device -> client, type 134: the notify code, 1 when accepted.
struct PskVerifyAnswer {
  uint32_t clientId = 0;
  uint32_t connectionId = 0;
  uint32_t code = 0;
  bool refused = false;
};
std::optional<PskVerifyAnswer> ParsePskVerifyAnswer(std::string_view datagram);

}  // namespace nabto

#endif  // NABTO_PSK_CIPHER_H_
