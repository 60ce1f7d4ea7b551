#ifndef NABTO_PSK_CRYPTO_H_
#define NABTO_PSK_CRYPTO_H_

#include <openssl/types.h>

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace nabto {

// The preshared-key cipher's primitives: key derivation, random bytes and
// the AES-128-CBC + HMAC-SHA256 contexts of one direction.

inline constexpr uint16_t kPskCipherSuite = 0x230A;

inline constexpr size_t kKeySize = 16;
inline constexpr size_t kNonceSize = 32;
inline constexpr size_t kIvSize = 16;
inline constexpr size_t kTagSize = 16;

using Key128 = std::array<uint8_t, kKeySize>;
using Nonce = std::array<uint8_t, kNonceSize>;
using Iv = std::array<uint8_t, kIvSize>;

// A key or key id written as 32 hex digits, either case.
std::optional<Key128> KeyFromHex(std::string_view hex);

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

}  // namespace nabto

#endif  // NABTO_PSK_CRYPTO_H_
