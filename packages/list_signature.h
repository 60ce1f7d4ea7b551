#ifndef PACKAGES_LIST_SIGNATURE_H_
#define PACKAGES_LIST_SIGNATURE_H_

#include <string>
#include <string_view>

namespace packages {

inline constexpr char kSignatureSuffix[] = ".sig";

// True when `signatureText` (base64 of a 64-byte Ed25519 signature, on one
// line) verifies over the exact bytes of `list` with the public key in PEM
// `publicKeyPem`. Otherwise false, with the reason in `why`.
bool VerifyListSignature(std::string_view publicKeyPem,
                         std::string_view list,
                         std::string_view signatureText,
                         std::string* why);

}  // namespace packages

#endif  // PACKAGES_LIST_SIGNATURE_H_
