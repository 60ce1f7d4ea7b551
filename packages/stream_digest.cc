/*
 * Wraps an OpenSSL SHA-256 context. The constructor leaves it null when set-up fails, which ok()
 * reports. A failed update sets failed_ for good and makes Finish return an empty string.
 */
#include "packages/stream_digest.h"
#include "platform/hex.h"

#include <openssl/evp.h>

namespace packages {

StreamDigest::StreamDigest() : context_(EVP_MD_CTX_new()) {
  if (context_ && EVP_DigestInit_ex(context_, EVP_sha256(), nullptr) != 1) {
    EVP_MD_CTX_free(context_);
    context_ = nullptr;
  }
}

StreamDigest::~StreamDigest() {
  if (context_)
    EVP_MD_CTX_free(context_);
}

void StreamDigest::Add(std::string_view bytes) {
  if (!context_ || failed_ || bytes.empty())
    return;
  if (EVP_DigestUpdate(context_, bytes.data(), bytes.size()) != 1)
    failed_ = true;
}

std::string StreamDigest::Finish() {
  if (!context_)
    return std::string();
  unsigned char value[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  // The EVP_MAX_MD_SIZE buffer fits any digest; SHA-256 fills 32 bytes, which encode to 64 hex
  // characters.
  if (failed_ || EVP_DigestFinal_ex(context_, value, &length) != 1)
    return std::string();
  return platform::HexEncode(
      std::string_view(reinterpret_cast<const char*>(value), length));
}

}  // namespace packages
