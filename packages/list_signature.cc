/*
 * Checks an Ed25519 signature over a list's exact bytes. The base64 line is first decoded to 64
 * bytes, then the PEM public key is read through a memory BIO and its type is checked. A one-shot
 * EVP_DigestVerify runs last. Each failing step writes its reason to `why` and returns false,
 * while the deleters free the OpenSSL objects on every path.
 */
#include "packages/list_signature.h"

#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/pem.h>

#include <memory>
#include <vector>

namespace packages {
namespace {

constexpr size_t kSignatureBytes = 64;

struct KeyDeleter {
  void operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }
};
struct BioDeleter {
  void operator()(BIO* bio) const { BIO_free(bio); }
};
struct ContextDeleter {
  void operator()(EVP_MD_CTX* context) const { EVP_MD_CTX_free(context); }
};

// The 64 signature bytes of one base64 line, or nothing.
bool DecodeSignature(std::string_view text, std::vector<unsigned char>* out) {
  // Trailing CR and LF are dropped so that a signature file ending in a newline still decodes.
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r'))
    text.remove_suffix(1);
  // 64 bytes are 88 characters with "==".
  if (text.size() != 88 || !text.ends_with("=="))
    return false;
  // EVP_DecodeBlock keeps the padding as zero bytes, so 88 characters decode to 66 bytes; the
  // result is checked against 66 and then cut to 64.
  out->assign(66, 0);
  const int length = EVP_DecodeBlock(
      out->data(), reinterpret_cast<const unsigned char*>(text.data()),
      static_cast<int>(text.size()));
  if (length != 66)
    return false;
  out->resize(kSignatureBytes);
  return true;
}

}  // namespace

bool VerifyListSignature(std::string_view publicKeyPem,
                         std::string_view list,
                         std::string_view signatureText,
                         std::string* why) {
  std::vector<unsigned char> signature;
  if (!DecodeSignature(signatureText, &signature)) {
    *why = "the signature is not 64 bytes in base64";
    return false;
  }
  std::unique_ptr<BIO, BioDeleter> bio(BIO_new_mem_buf(
      publicKeyPem.data(), static_cast<int>(publicKeyPem.size())));
  std::unique_ptr<EVP_PKEY, KeyDeleter> key(
      bio ? PEM_read_bio_PUBKEY(bio.get(), nullptr, nullptr, nullptr)
          : nullptr);
  // A key that parses but is not Ed25519, such as RSA, is refused here.
  if (!key || EVP_PKEY_id(key.get()) != EVP_PKEY_ED25519) {
    *why = "the public key is no Ed25519 key in PEM";
    return false;
  }
  std::unique_ptr<EVP_MD_CTX, ContextDeleter> context(EVP_MD_CTX_new());
  // Ed25519 takes no separate digest, hence the null digest type; the call returns 1 only when the
  // signature matches the whole list.
  if (!context ||
      EVP_DigestVerifyInit(context.get(), nullptr, nullptr, nullptr,
                           key.get()) != 1 ||
      EVP_DigestVerify(context.get(), signature.data(), signature.size(),
                       reinterpret_cast<const unsigned char*>(list.data()),
                       list.size()) != 1) {
    *why = "the signature does not verify";
    return false;
  }
  return true;
}

}  // namespace packages
