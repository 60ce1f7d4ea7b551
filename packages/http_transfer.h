#ifndef PACKAGES_HTTP_TRANSFER_H_
#define PACKAGES_HTTP_TRANSFER_H_

#include <curl/curl.h>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "packages/install_report.h"
#include "packages/stream_digest.h"

namespace packages {

struct TransferMeter;

// Every download moves its body in steps of this size; the progress rule
// counts them.
inline constexpr size_t kDownloadStep = 2000;

// One download in progress: the state of the progress rule and where the
// body goes. libcurl's callbacks feed it.
class HttpTransfer {
 public:
  // What the Content-Length query reports when it cannot give a length.
  struct HeaderFailure {
    int code;
    const char* text;
  };

  // `curl` is the handle that runs it. The body goes to the file at `path`, or
  // to `text` when `path` is null.
  HttpTransfer(CURL* curl,
               std::string url,
               const std::string* path,
               std::string* text,
               size_t limit,
               const ProgressCallback& progress,
               std::function<bool()> cancelled);
  ~HttpTransfer();
  HttpTransfer(const HttpTransfer&) = delete;
  HttpTransfer& operator=(const HttpTransfer&) = delete;

  // Keeps `meter` (may be null) up to date with the body's progress.
  void SetMeter(TransferMeter* meter) { meter_ = meter; }

  // Hashes the body with SHA-256 as it arrives; false when OpenSSL cannot.
  bool StartDigest();

  // The SHA-256 of the body in lower-case hex; empty when none was taken.
  std::string DigestHex();

  static size_t OnHeader(char* data, size_t size, size_t count, void* self);
  static size_t OnBody(char* data, size_t size, size_t count, void* self);
  // Called by libcurl at least once a second, also while nothing arrives.
  static int OnTransferInfo(void* self,
                            curl_off_t downloadTotal,
                            curl_off_t downloaded,
                            curl_off_t uploadTotal,
                            curl_off_t uploaded);

  bool IsCancelled() const { return cancelled_(); }

  // The status of the answer whose body was read.
  int status() const { return headersDone_ ? status_ : 0; }
  int64_t received() const { return received_; }
  // The announced length; -1 until an answer's headers were read.
  int64_t expected() const { return headersDone_ ? total_ : -1; }
  bool lengthRefused() const { return headerFailure_ || tooLarge_; }
  int writeError() const { return writeError_; }

  // After the transfer: closes the output and tells the outcome, showing
  // the failure's message where it has one.
  bool Finish();

 private:
  bool Header(std::string_view line);
  bool EndOfHeaders();
  // The last value of header `name` in the answer being read.
  std::optional<std::string> LastHeader(const char* name) const;
  bool Body(std::string_view data);
  // Before each read of up to one step: report the whole percent reached
  // when it has changed.
  void StartStep();

  CURL* const curl_;
  const std::string url_;
  const std::string* const path_;
  std::string* const text_;
  const size_t limit_;
  const ProgressCallback& progress_;
  const std::function<bool()> cancelled_;

  int status_ = 0;
  std::optional<HeaderFailure> headerFailure_;
  bool tooLarge_ = false;
  bool headersDone_ = false;
  bool writeFailed_ = false;
  int writeError_ = 0;
  TransferMeter* meter_ = nullptr;
  int fd_ = -1;
  std::string progressText_;
  int64_t total_ = 0;
  int64_t received_ = 0;
  size_t stepFill_ = 0;
  int lastPercent_ = -1;
  std::unique_ptr<StreamDigest> digest_;
};

}  // namespace packages

#endif  // PACKAGES_HTTP_TRANSFER_H_
