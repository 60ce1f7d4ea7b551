#ifndef PACKAGES_STREAM_DIGEST_H_
#define PACKAGES_STREAM_DIGEST_H_

#include <string>
#include <string_view>

struct evp_md_ctx_st;

namespace packages {

// The SHA-256 of a byte stream, taken as the bytes are handed over. Hashing
// in the receiving thread costs less than handing each chunk to another
// thread (a copy and a wake-up per chunk), and while it hashes the kernel
// keeps receiving into the socket buffer, so the transfer goes on meanwhile.
class StreamDigest {
 public:
  StreamDigest();
  ~StreamDigest();
  StreamDigest(const StreamDigest&) = delete;
  StreamDigest& operator=(const StreamDigest&) = delete;

  // False when OpenSSL could not set up the digest.
  bool ok() const { return context_ != nullptr; }

  // Hands over the next bytes of the stream.
  void Add(std::string_view bytes);

  // The digest of every byte added, in lower-case hex; empty on failure.
  // Called once.
  std::string Finish();

 private:
  evp_md_ctx_st* context_ = nullptr;
  bool failed_ = false;
};

}  // namespace packages

#endif  // PACKAGES_STREAM_DIGEST_H_
