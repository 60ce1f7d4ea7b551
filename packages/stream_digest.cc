#include "packages/stream_digest.h"

#include <openssl/evp.h>

#include <chrono>

namespace packages {
namespace {

// Beyond this many bytes waiting, the sender waits for the hashing.
constexpr size_t kMaxPending = 8 * 1024 * 1024;
constexpr auto kWakeUp = std::chrono::seconds(1);

}  // namespace

StreamDigest::StreamDigest() : context_(EVP_MD_CTX_new()) {
  if (context_ && EVP_DigestInit_ex(context_, EVP_sha256(), nullptr) != 1) {
    EVP_MD_CTX_free(context_);
    context_ = nullptr;
  }
  if (context_)
    thread_ = std::thread([this] { Loop(); });
}

StreamDigest::~StreamDigest() {
  {
    std::lock_guard lock(mutex_);
    finishing_ = true;
  }
  changed_.notify_all();
  if (thread_.joinable())
    thread_.join();
  if (context_)
    EVP_MD_CTX_free(context_);
}

void StreamDigest::Add(std::string_view bytes) {
  if (!context_ || bytes.empty())
    return;
  std::unique_lock lock(mutex_);
  // Each wake-up is bounded; the hashing thread always drains the bytes.
  while (pending_.size() > kMaxPending && !failed_)
    changed_.wait_for(lock, kWakeUp);
  pending_.append(bytes);
  lock.unlock();
  changed_.notify_all();
}

void StreamDigest::Loop() {
  std::string work;
  while (true) {
    {
      std::unique_lock lock(mutex_);
      while (pending_.empty() && !finishing_)
        changed_.wait_for(lock, kWakeUp);
      if (pending_.empty())
        return;
      work.swap(pending_);
    }
    changed_.notify_all();
    if (EVP_DigestUpdate(context_, work.data(), work.size()) != 1) {
      std::lock_guard lock(mutex_);
      failed_ = true;
    }
    work.clear();
  }
}

std::string StreamDigest::Finish() {
  if (!context_)
    return std::string();
  {
    std::lock_guard lock(mutex_);
    finishing_ = true;
  }
  changed_.notify_all();
  if (thread_.joinable())
    thread_.join();
  unsigned char value[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  if (failed_ || EVP_DigestFinal_ex(context_, value, &length) != 1)
    return std::string();
  static constexpr char kHex[] = "0123456789abcdef";
  std::string hex;
  for (unsigned int i = 0; i < length; ++i) {
    hex += kHex[value[i] >> 4];
    hex += kHex[value[i] & 0xF];
  }
  return hex;
}

}  // namespace packages
