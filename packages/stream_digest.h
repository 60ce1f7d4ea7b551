#ifndef PACKAGES_STREAM_DIGEST_H_
#define PACKAGES_STREAM_DIGEST_H_

#include <condition_variable>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>

struct evp_md_ctx_st;

namespace packages {

// The SHA-256 of a byte stream, hashed on a thread of its own so that the
// hashing overlaps the transfer that hands the bytes over.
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
  void Loop();

  evp_md_ctx_st* context_ = nullptr;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::string pending_;
  bool finishing_ = false;
  bool failed_ = false;
  std::thread thread_;
};

}  // namespace packages

#endif  // PACKAGES_STREAM_DIGEST_H_
