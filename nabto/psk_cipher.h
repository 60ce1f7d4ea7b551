#ifndef NABTO_PSK_CIPHER_H_
#define NABTO_PSK_CIPHER_H_

#include <openssl/types.h>

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "nabto/connection_packet.h"

namespace nabto {

// Encrypted local connections with a preshared key: key derivation, the
// AES-128-CBC + HMAC-SHA256 cipher payload, and the handshake packets.
// Pure code, no sockets; every parser takes hostile bytes.

inline constexpr uint8_t kPacketPskHello = 135;
inline constexpr uint8_t kPacketPskVerify = 134;

inline constexpr uint8_t kPayloadNonce = 0x32;
inline constexpr uint8_t kPayloadCapabilities = 0x3B;
inline constexpr uint8_t kPayloadRandom = 0x51;
inline constexpr uint8_t kPayloadKeyId = 0x52;

inline constexpr uint16_t kPskCipherSuite = 0x230A;
inline constexpr uint32_t kPskCapabilityBits = 0x00000960;

// Notify codes of a refused handshake.
inline constexpr uint32_t kRefusedWrongKey = 0x8011;
inline constexpr uint32_t kRefusedUnknownKeyId = 0x800F;
inline constexpr uint32_t kRefusedCapabilities = 0x8010;

inline constexpr size_t kKeySize = 16;
inline constexpr size_t kNonceSize = 32;
inline constexpr size_t kIvSize = 16;
inline constexpr size_t kTagSize = 16;

using Key128 = std::array<uint8_t, kKeySize>;
using Nonce = std::array<uint8_t, kNonceSize>;
using Iv = std::array<uint8_t, kIvSize>;

struct DirectionKeys {
  std::array<uint8_t, 16> aes{};
  std::array<uint8_t, 32> hmac{};
};

struct CipherKeys {
  DirectionKeys clientToDevice;
  DirectionKeys deviceToClient;
};

// HMAC-SHA256 of `message` with `key`.
std::array<uint8_t, 32> HmacSha256(std::string_view key,
                                   std::string_view message);

// KM(N, S) split into the four keys.
CipherKeys DeriveKeys(std::string_view n, std::string_view s);
// N = device id, S = the preshared key.
CipherKeys HandshakeKeys(std::string_view deviceId, const Key128& key);
// N = Nc | Nd, S = Rc | Rd.
CipherKeys SessionKeys(const Nonce& nc,
                       const Nonce& nd,
                       const Nonce& rc,
                       const Nonce& rd);

// Raw AES-128-CBC over whole blocks (no padding added or removed).
std::string AesCbcEncrypt(const std::array<uint8_t, 16>& key,
                          const Iv& iv,
                          std::string_view blocks);
std::string AesCbcDecrypt(const std::array<uint8_t, 16>& key,
                          const Iv& iv,
                          std::string_view blocks);

// Fills `out` from the system's random source; false when it fails.
bool SystemRandom(uint8_t* out, size_t size);
template <size_t N>
std::optional<std::array<uint8_t, N>> RandomBytes() {
  std::array<uint8_t, N> out{};
  if (!SystemRandom(out.data(), out.size()))
    return std::nullopt;
  return out;
}

// IVs from the system's random source, fetched many at a time: a system
// call for every packet costs more than its cipher.
class IvPool {
 public:
  std::optional<Iv> Next();

 private:
  std::array<uint8_t, 64 * kIvSize> bytes_{};
  size_t used_ = 64 * kIvSize;
};

// One direction's keys, set into OpenSSL once: each packet then only sets
// its IV and restarts the MAC, with no allocation of its own. Seals or
// opens, never both; one thread at a time (its owner's lock guards it).
class DirectionCipher {
 public:
  enum class Use { kSeal, kOpen };
  DirectionCipher(const DirectionKeys& keys, Use use);
  DirectionCipher(const DirectionCipher&) = delete;
  DirectionCipher& operator=(const DirectionCipher&) = delete;

  // False when OpenSSL could not take the keys; every call then fails.
  bool ok() const { return ok_; }

  // As AppendSealedPayload; false when OpenSSL fails (`packet` is then
  // unusable).
  bool Seal(std::string& packet,
            uint8_t payloadFlags,
            std::string_view plaintext,
            const Iv& iv);
  // As OpenSealedPayload, into `plaintext` (its buffer is reused).
  bool Open(std::string_view datagram,
            size_t cipherOffset,
            std::string& plaintext);

 private:
  struct CipherFree {
    void operator()(EVP_CIPHER_CTX* context) const;
  };
  struct MacFree {
    void operator()(EVP_MAC_CTX* context) const;
  };
  bool Tag(std::string_view bytes, std::array<uint8_t, 32>& tag);

  const Use use_;
  bool ok_ = false;
  std::unique_ptr<EVP_CIPHER_CTX, CipherFree> cipher_;
  std::unique_ptr<EVP_MAC_CTX, MacFree> mac_;
};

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
