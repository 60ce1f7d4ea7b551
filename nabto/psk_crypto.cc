/*
 * Supplies the cryptography behind the preshared-key connection: HMAC-SHA256, HKDF-SHA256 key
 * derivation, system randomness for IVs, and DirectionCipher, which seals or opens cipher payloads
 * for one direction. Derivation splits 96 bytes into an AES key and an HMAC key for each
 * direction, first from the device id and preshared key, then from both sides' nonces and randoms.
 * A DirectionCipher is keyed once for sealing or opening and reused, restarted with a new IV for
 * each packet. Failures show up as false, nullopt or zeroed output.
 */
#include "nabto/psk_crypto.h"

#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/kdf.h>
#include <openssl/params.h>
#include <sys/random.h>

#include <algorithm>
#include <cerrno>
#include <memory>

#include "nabto/connection_packet.h"
#include "nabto/packet_layout.h"
#include "nabto/rpc_codec.h"
#include "platform/hex.h"

namespace nabto {
namespace {

using namespace layout;

// Fetched once: an implicit fetch on every packet costs more than the
// cipher itself.
const EVP_CIPHER* Aes128Cbc() {
  // A function-local static is set up once, even under concurrent first calls. A failed fetch
  // caches null, which every caller checks; the fetched object is never freed.
  static const EVP_CIPHER* const cipher =
      EVP_CIPHER_fetch(nullptr, "AES-128-CBC", nullptr);
  return cipher;
}

EVP_MAC* HmacAlgorithm() {
  static EVP_MAC* const mac = EVP_MAC_fetch(nullptr, "HMAC", nullptr);
  return mac;
}

EVP_KDF* HkdfAlgorithm() {
  static EVP_KDF* const kdf = EVP_KDF_fetch(nullptr, "HKDF", nullptr);
  return kdf;
}

struct KdfContextFree {
  void operator()(EVP_KDF_CTX* context) const { EVP_KDF_CTX_free(context); }
};

struct MacContextFree {
  void operator()(EVP_MAC_CTX* context) const { EVP_MAC_CTX_free(context); }
};

uint8_t* Bytes(std::string& text) {
  return reinterpret_cast<uint8_t*>(text.data());
}

const uint8_t* Bytes(std::string_view text) {
  return reinterpret_cast<const uint8_t*>(text.data());
}

}  // namespace

std::array<uint8_t, 32> HmacSha256(std::string_view key,
                                   std::string_view message) {
  std::array<uint8_t, 32> out{};
  EVP_MAC* const mac = HmacAlgorithm();
  if (!mac)
    return out;
  std::unique_ptr<EVP_MAC_CTX, MacContextFree> context(EVP_MAC_CTX_new(mac));
  char digest[] = "SHA256";
  const OSSL_PARAM params[] = {
      OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_DIGEST, digest, 0),
      OSSL_PARAM_construct_end()};
  size_t size = 0;
  // An empty key is valid for HMAC but not as a null pointer.
  static const uint8_t kNoKey = 0;
  // Any failure zeroes the whole result, so the caller gets 32 zero bytes rather than a partial
  // MAC or an error.
  if (!context ||
      EVP_MAC_init(
          context.get(),
          key.empty() ? &kNoKey : reinterpret_cast<const uint8_t*>(key.data()),
          key.size(), params) != 1 ||
      EVP_MAC_update(context.get(),
                     reinterpret_cast<const uint8_t*>(message.data()),
                     message.size()) != 1 ||
      EVP_MAC_final(context.get(), out.data(), &size, out.size()) != 1) {
    out.fill(0);
  }
  return out;
}

CipherKeys DeriveKeys(std::string_view n, std::string_view s) {
  std::array<uint8_t, 96> material{};
  std::unique_ptr<EVP_KDF_CTX, KdfContextFree> context(
      HkdfAlgorithm() ? EVP_KDF_CTX_new(HkdfAlgorithm()) : nullptr);
  char digest[] = "SHA256";
  const auto octets = [](std::string_view bytes) {
    return const_cast<char*>(bytes.data());
  };
  // KM(N, S) is HKDF-SHA256 with N as both salt and info.
  const OSSL_PARAM params[] = {
      OSSL_PARAM_construct_utf8_string(OSSL_KDF_PARAM_DIGEST, digest, 0),
      OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_KEY, octets(s),
                                        s.size()),
      OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_SALT, octets(n),
                                        n.size()),
      OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_INFO, octets(n),
                                        n.size()),
      OSSL_PARAM_construct_end()};
  // When HKDF is missing or fails, the material is zeroed, so every derived key comes out zero
  // instead of the call failing.
  if (!context || EVP_KDF_derive(context.get(), material.data(),
                                 material.size(), params) != 1) {
    material.fill(0);
  }
  // Layout: bytes 0-15 are the client-to-device AES key, 16-31 the device-to-client AES key, 32-63
  // the client-to-device HMAC key, and 64-95 the device-to-client HMAC key.
  CipherKeys keys;
  std::copy_n(material.begin(), 16, keys.clientToDevice.aes.begin());
  std::copy_n(material.begin() + 16, 16, keys.deviceToClient.aes.begin());
  std::copy_n(material.begin() + 32, 32, keys.clientToDevice.hmac.begin());
  std::copy_n(material.begin() + 64, 32, keys.deviceToClient.hmac.begin());
  OPENSSL_cleanse(material.data(), material.size());
  return keys;
}

CipherKeys HandshakeKeys(std::string_view deviceId, const Key128& key) {
  // N is the device id text and S the 16-byte preshared key, so these keys exist before any nonce
  // is exchanged, as the sealed hello requires.
  return DeriveKeys(deviceId, View(key));
}

CipherKeys SessionKeys(const Nonce& nc,
                       const Nonce& nd,
                       const Nonce& rc,
                       const Nonce& rd) {
  // N is Nc followed by Nd, and S is Rc followed by Rd. Only S is wiped, because the nonces travel
  // in clear payloads while Rc and Rd travel sealed.
  std::string n(View(nc));
  n += View(nd);
  std::string s(View(rc));
  s += View(rd);
  CipherKeys keys = DeriveKeys(n, s);
  OPENSSL_cleanse(s.data(), s.size());
  return keys;
}

bool SystemRandom(uint8_t* out, size_t size) {
  // Loops because getrandom may return fewer bytes than asked for. An interrupted call is retried;
  // any other error fails the whole request. A size of zero succeeds at once.
  while (size > 0) {
    const ssize_t got = getrandom(out, size, 0);
    if (got < 0) {
      if (errno == EINTR)
        continue;
      return false;
    }
    out += got;
    size -= static_cast<size_t>(got);
  }
  return true;
}

std::optional<Iv> IvPool::Next() {
  // Refills only when the pool is used up exactly, so the pool size must be a multiple of kIvSize.
  // After a failed refill, used_ stays at the end and the next call tries again.
  if (used_ == bytes_.size()) {
    if (!SystemRandom(bytes_.data(), bytes_.size()))
      return std::nullopt;
    used_ = 0;
  }
  Iv iv;
  std::copy_n(bytes_.begin() + static_cast<ptrdiff_t>(used_), kIvSize,
              iv.begin());
  used_ += kIvSize;
  return iv;
}

void DirectionCipher::CipherFree::operator()(EVP_CIPHER_CTX* context) const {
  EVP_CIPHER_CTX_free(context);
}

void DirectionCipher::MacFree::operator()(EVP_MAC_CTX* context) const {
  EVP_MAC_CTX_free(context);
}

// Padding is switched off, so Seal and Open do their own padding and each update outputs exactly
// its input. If any step fails, ok_ is false and every Seal and Open returns false.
DirectionCipher::DirectionCipher(const DirectionKeys& keys, Use use)
    : use_(use),
      cipher_(EVP_CIPHER_CTX_new()),
      mac_(HmacAlgorithm() ? EVP_MAC_CTX_new(HmacAlgorithm()) : nullptr) {
  char digest[] = "SHA256";
  const OSSL_PARAM params[] = {
      OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_DIGEST, digest, 0),
      OSSL_PARAM_construct_end()};
  // Keyed here once; the key schedule and the HMAC pads stay in the
  // contexts.
  ok_ =
      cipher_ && mac_ && Aes128Cbc() &&
      EVP_CipherInit_ex2(cipher_.get(), Aes128Cbc(), keys.aes.data(), nullptr,
                         use == Use::kSeal ? 1 : 0, nullptr) == 1 &&
      EVP_CIPHER_CTX_set_padding(cipher_.get(), 0) == 1 &&
      EVP_MAC_init(mac_.get(), keys.hmac.data(), keys.hmac.size(), params) == 1;
}

// Computes the full 32-byte HMAC; Seal and Open use only its first kTagSize bytes.
bool DirectionCipher::Tag(std::string_view bytes,
                          std::array<uint8_t, 32>& tag) {
  size_t size = 0;
  // A null key restarts the MAC with the key it holds.
  return EVP_MAC_init(mac_.get(), nullptr, 0, nullptr) == 1 &&
         EVP_MAC_update(mac_.get(), Bytes(bytes), bytes.size()) == 1 &&
         EVP_MAC_final(mac_.get(), tag.data(), &size, tag.size()) == 1 &&
         size == tag.size();
}

bool DirectionCipher::Seal(std::string& packet,
                           uint8_t payloadFlags,
                           std::string_view plaintext,
                           const Iv& iv) {
  if (!ok_ || use_ != Use::kSeal)
    return false;
  // Padding is always 1 to 16 bytes, each holding the padding length. For 20 bytes: whole is 16,
  // padding 12, cipherSize 32. For 0 or 16 bytes, a whole block of sixteen 16s is added, giving 16
  // or 32 bytes of ciphertext.
  const size_t whole = plaintext.size() - plaintext.size() % kBlockSize;
  const size_t padding = kBlockSize - plaintext.size() % kBlockSize;
  const size_t cipherSize = whole + kBlockSize;
  const size_t payloadSize =
      kPayloadHeadSize + kSuiteSize + kIvSize + cipherSize + kTagSize;
  const size_t start = packet.size();
  const size_t total = start + payloadSize;
  // The header's 16-bit length must hold the whole packet. This bound also keeps the int casts
  // below in range.
  if (total > 0xFFFF)
    return false;
  // Written in place: the ciphertext goes straight into the packet.
  packet.resize(total);
  uint8_t* const out = Bytes(packet) + start;
  out[0] = kPayloadCipher;
  out[1] = payloadFlags;
  out[2] = static_cast<uint8_t>(payloadSize >> 8);
  out[3] = static_cast<uint8_t>(payloadSize & 0xFF);
  out[4] = static_cast<uint8_t>(kPskCipherSuite >> 8);
  out[5] = static_cast<uint8_t>(kPskCipherSuite & 0xFF);
  std::copy(iv.begin(), iv.end(), out + kPayloadHeadSize + kSuiteSize);
  uint8_t* const ciphertext = out + kPayloadHeadSize + kSuiteSize + kIvSize;
  std::array<uint8_t, kBlockSize> last;
  std::copy(plaintext.begin() + static_cast<ptrdiff_t>(whole), plaintext.end(),
            last.begin());
  std::fill(last.begin() + static_cast<ptrdiff_t>(plaintext.size() - whole),
            last.end(), static_cast<uint8_t>(padding));
  int written = 0;
  int lastWritten = 0;
  // Setting the IV restarts CBC for this packet. The two updates chain, so the whole blocks and
  // the padded last block form one CBC run, with written marking where the last block goes.
  const bool sealed =
      EVP_CipherInit_ex2(cipher_.get(), nullptr, nullptr, iv.data(), 1,
                         nullptr) == 1 &&
      (whole == 0 ||
       EVP_CipherUpdate(cipher_.get(), ciphertext, &written, Bytes(plaintext),
                        static_cast<int>(whole)) == 1) &&
      EVP_CipherUpdate(cipher_.get(), ciphertext + written, &lastWritten,
                       last.data(), static_cast<int>(last.size())) == 1 &&
      static_cast<size_t>(written + lastWritten) == cipherSize;
  // last holds the plaintext tail, so it is wiped whether or not sealing worked.
  OPENSSL_cleanse(last.data(), last.size());
  if (!sealed)
    return false;
  // packet must already hold a header. Its length is written before tagging because the tag covers
  // the header too.
  packet[kLengthOffset] = static_cast<char>(total >> 8);
  packet[kLengthOffset + 1] = static_cast<char>(total & 0xFF);
  std::array<uint8_t, 32> tag;
  const size_t tagOffset = total - kTagSize;
  if (!Tag(std::string_view(packet).substr(0, tagOffset), tag))
    return false;
  std::copy_n(tag.begin(), kTagSize, Bytes(packet) + tagOffset);
  return true;
}

bool DirectionCipher::Open(std::string_view datagram,
                           size_t cipherOffset,
                           std::string& plaintext) {
  constexpr size_t kFixed = kPayloadHeadSize + kSuiteSize + kIvSize + kTagSize;
  if (!ok_ || use_ != Use::kOpen || cipherOffset > datagram.size() ||
      datagram.size() - cipherOffset < kFixed + kBlockSize) {
    return false;
  }
  const std::string_view payload = datagram.substr(cipherOffset);
  // The cipher payload must run to the end of the datagram, use the preshared-key suite, and hold
  // a whole number of blocks.
  if (Byte(payload, 0) != kPayloadCipher ||
      ReadUint16(payload, 2) != payload.size() ||
      ReadUint16(payload, kPayloadHeadSize) != kPskCipherSuite ||
      (payload.size() - kFixed) % kBlockSize != 0) {
    return false;
  }
  const size_t tagOffset = datagram.size() - kTagSize;
  std::array<uint8_t, 32> tag;
  // The tag covers everything from the packet start up to the tag. It is compared in constant time
  // before anything is decrypted.
  if (!Tag(datagram.substr(0, tagOffset), tag) ||
      CRYPTO_memcmp(tag.data(), datagram.data() + tagOffset, kTagSize) != 0) {
    return false;
  }
  const size_t ivOffset = kPayloadHeadSize + kSuiteSize;
  const size_t size = payload.size() - kFixed;
  plaintext.resize(size);
  int written = 0;
  if (EVP_CipherInit_ex2(cipher_.get(), nullptr, nullptr,
                         Bytes(payload.substr(ivOffset)), 0, nullptr) != 1 ||
      EVP_CipherUpdate(cipher_.get(), Bytes(plaintext), &written,
                       Bytes(payload.substr(ivOffset + kIvSize)),
                       static_cast<int>(size)) != 1 ||
      static_cast<size_t>(written) != size) {
    plaintext.clear();
    return false;
  }
  // The earlier size check guarantees at least one block, so size - 1 is valid. Example: size 32
  // ending in 12 requires bytes 20 to 31 to equal 12, leaving 20 bytes.
  const uint8_t padding = Byte(plaintext, size - 1);
  if (padding < 1 || padding > kBlockSize) {
    plaintext.clear();
    return false;
  }
  for (size_t i = size - padding; i < size; ++i) {
    if (Byte(plaintext, i) != padding) {
      plaintext.clear();
      return false;
    }
  }
  plaintext.resize(size - padding);
  return true;
}

// Only hex that decodes to exactly kKeySize bytes is accepted.
std::optional<Key128> KeyFromHex(std::string_view hex) {
  const auto bytes = platform::HexDecode(hex);
  if (!bytes || bytes->size() != kKeySize)
    return std::nullopt;
  Key128 key{};
  std::copy(bytes->begin(), bytes->end(), key.begin());
  return key;
}

}  // namespace nabto
