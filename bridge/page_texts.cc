/*
 * Turns load error codes into names by a linear scan of a fixed table. It builds data addresses by
 * Base64-encoding text with OpenSSL's EVP_EncodeBlock and then percent-escaping the result. The
 * kept set is letters, digits and -_.!~*'(), so of the Base64 alphabet only '+', '/' and '=' get
 * escaped.
 */
#include "bridge/page_texts.h"

#include <openssl/evp.h>

#include <cstdint>
#include <iterator>

#include "platform/hex.h"

namespace bridge {
namespace {

struct ErrorName {
  int code;
  std::string_view name;
};

// Searched front to back; any code absent from the table names "UNKNOWN".
constexpr ErrorName kErrorNames[] = {
    {0, "ERR_NONE"},
    {-2, "ERR_FAILED"},
    {-3, "ERR_ABORTED"},
    {-4, "ERR_INVALID_ARGUMENT"},
    {-5, "ERR_INVALID_HANDLE"},
    {-6, "ERR_FILE_NOT_FOUND"},
    {-7, "ERR_TIMED_OUT"},
    {-8, "ERR_FILE_TOO_BIG"},
    {-9, "ERR_UNEXPECTED"},
    {-10, "ERR_ACCESS_DENIED"},
    {-11, "ERR_NOT_IMPLEMENTED"},
    {-100, "ERR_ZUVIZUVION_CLOSED"},
    {-101, "ERR_ZUVIZUVION_RESET"},
    {-102, "ERR_ZUVIZUVION_REFUSED"},
    {-103, "ERR_ZUVIZUVION_ABORTED"},
    {-104, "ERR_ZUVIZUVION_FAILED"},
    {-105, "ERR_NAME_NOT_RESOLVED"},
    {-106, "ERR_INTERNET_DISZUVIZUVED"},
    {-107, "ERR_SSL_PROTOCOL_ERROR"},
    {-108, "ERR_ADDRESS_INVALID"},
    {-109, "ERR_ADDRESS_UNREACHABLE"},
    {-110, "ERR_SSL_CLIENT_AUTH_CERT_NEEDED"},
    {-111, "ERR_TUNNEL_ZUVIZUVION_FAILED"},
    {-112, "ERR_NO_SSL_VERSIONS_ENABLED"},
    {-113, "ERR_SSL_VERSION_OR_CIPHER_MISMATCH"},
    {-114, "ERR_SSL_RENEGOTIATION_REQUESTED"},
    {-200, "ERR_CERT_COMMON_NAME_INVALID"},
    {-201, "ERR_CERT_DATE_INVALID"},
    {-202, "ERR_CERT_AUTHORITY_INVALID"},
    {-203, "ERR_CERT_CONTAINS_ERRORS"},
    {-204, "ERR_CERT_NO_REVOCATION_MECHANISM"},
    {-205, "ERR_CERT_UNABLE_TO_CHECK_REVOCATION"},
    {-206, "ERR_CERT_REVOKED"},
    {-207, "ERR_CERT_INVALID"},
    {-213, "ERR_CERT_END"},
    {-300, "ERR_INVALID_URL"},
    {-301, "ERR_DISALLOWED_URL_SCHEME"},
    {-302, "ERR_UNKNOWN_URL_SCHEME"},
    {-310, "ERR_TOO_MANY_REDIRECTS"},
    {-311, "ERR_UNSAFE_REDIRECT"},
    {-312, "ERR_UNSAFE_PORT"},
    {-320, "ERR_INVALID_RESPONSE"},
    {-321, "ERR_INVALID_CHUNKED_ENCODING"},
    {-322, "ERR_METHOD_NOT_SUPPORTED"},
    {-323, "ERR_UNEXPECTED_PROXY_AUTH"},
    {-324, "ERR_EMPTY_RESPONSE"},
    {-325, "ERR_RESPONSE_HEADERS_TOO_BIG"},
    {-400, "ERR_CACHE_MISS"},
    {-501, "ERR_INSECURE_RESPONSE"},
};
static_assert(std::size(kErrorNames) == 49);

std::string Base64(std::string_view bytes) {
  // Four output characters per started group of three bytes, plus one for the NUL EVP_EncodeBlock
  // writes: 5 bytes give 4*((5+2)/3)+1 = 9.
  std::string out(4 * ((bytes.size() + 2) / 3) + 1, '\0');
  const int written = EVP_EncodeBlock(
      reinterpret_cast<unsigned char*>(out.data()),
      reinterpret_cast<const unsigned char*>(bytes.data()),
      static_cast<int>(bytes.size()));
  // Trimmed to the count returned, which leaves out that NUL; a non-positive count gives an empty
  // text.
  out.resize(written > 0 ? static_cast<size_t>(written) : 0);
  return out;
}

bool IsUnreserved(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
         (c >= '0' && c <= '9') ||
         std::string_view("-_.!~*'()").find(c) != std::string_view::npos;
}

void AppendEscaped(std::string_view text, std::string& out) {
  for (const char c : text) {
    // Every other byte goes through AppendPercentEscape one at a time.
    if (IsUnreserved(c))
      out += c;
    else
      platform::AppendPercentEscape(static_cast<unsigned char>(c), out);
  }
}

}  // namespace

std::string_view GetErrorName(int code) {
  for (const ErrorName& entry : kErrorNames) {
    if (entry.code == code)
      return entry.name;
  }
  return "UNKNOWN";
}

std::string GetDataAddress(std::string_view text, std::string_view mimeType) {
  std::string address = "data:";
  address += mimeType;
  address += ";base64,";
  // The escaping applies to the Base64 text, not to the original text.
  AppendEscaped(Base64(text), address);
  return address;
}

}  // namespace bridge
