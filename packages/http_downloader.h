#ifndef PACKAGES_HTTP_DOWNLOADER_H_
#define PACKAGES_HTTP_DOWNLOADER_H_

#include <curl/curl.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "packages/install_report.h"
#include "packages/internet_connection.h"
#include "packages/progress_text.h"

namespace packages {

// Longest URL a download takes.
inline constexpr size_t kMaxUrlLength = 1999;
// The connect time-out, in milliseconds.
inline constexpr long kConnectTimeoutMs = 500;

// How libcurl ended a transfer, for a report of why a download failed.
struct TransferOutcome {
  // False when the download ended before libcurl was asked to run it.
  bool performed = false;
  CURLcode code = CURLE_OK;
  // libcurl's words on the failure; may be empty.
  std::string error;
  // The connectivity check found no route: nothing was tried.
  bool offline = false;
  // Ended by the cancel flag or the abort check.
  bool cancelled = false;
  // The HTTP status of the answer whose body was read; 0 when none.
  int httpStatus = 0;
  // Body bytes received, and the length the answer announced (-1 when
  // none was read).
  int64_t received = 0;
  int64_t expected = -1;
  // The answer had no usable Content-Length, or announced more than the
  // download accepts.
  bool lengthRefused = false;
  // The errno of a failed write of the body to its file; 0 when none.
  int writeError = 0;
  // The errno of the last failed connect (CURLINFO_OS_ERRNO); 0 when none.
  long connectError = 0;
};

// How far a download has got, for whoever watches it from another thread:
// body bytes received, and the announced length (-1 until the answer's
// headers were read).
struct TransferMeter {
  std::atomic<int64_t> received{0};
  std::atomic<int64_t> expected{-1};
};

// Fetches one HTTP(S) URL into a file or a memory text, on the calling
// thread, with progress calls. Failures show their
// message boxes on the calling thread, which waits until they are closed.
class HttpDownloader {
 public:
  struct Options {
    // A PEM file of further certificate authorities to trust, besides the
    // system's.
    std::string extraCaFile;
    // Asked before every download; HasInternetZuvizuvion when empty.
    std::function<bool()> hasInternet;
    // Once set, transfers in progress end within about a second (libcurl
    // asks at least that often, even on a stalled transfer) and new ones
    // fail at once; neither shows a message.
    std::shared_ptr<const std::atomic<bool>> cancelled;
  };

  HttpDownloader();
  explicit HttpDownloader(Options options);

  // The connectivity answer this downloader goes by.
  bool IsOnline() const;

  // Asked at least once a second during a transfer: true ends it, as the
  // cancel flag does, without a message.
  using AbortCheck = std::function<bool()>;

  // Downloads `url` into the file at `path`, created or emptied once the
  // server has answered. True when the whole body announced by
  // Content-Length has arrived; a partial file stays on failure. With
  // `sha256`, the body's SHA-256 in lower-case hex is computed as the bytes
  // arrive and stored there on success. `outcome`, when given, receives
  // libcurl's result; `meter`, when given, follows the body as it arrives.
  bool Download(const std::string& url,
                const std::string& path,
                const ProgressCallback& progress,
                std::string* sha256 = nullptr,
                const AbortCheck& abort = {},
                TransferOutcome* outcome = nullptr,
                TransferMeter* meter = nullptr) const;

  // True once the cancel flag of the options is set.
  bool Cancelled() const;

  // Downloads `url` into `text`. A body larger than `limit` bytes is
  // refused before it is read. `status`, when given, receives the HTTP
  // status of the answer (0 when none came); `outcome` libcurl's result.
  bool DownloadText(const std::string& url,
                    std::string* text,
                    size_t limit,
                    const ProgressCallback& progress,
                    int* status = nullptr,
                    const AbortCheck& abort = {},
                    TransferOutcome* outcome = nullptr) const;

 private:
  bool Fetch(const std::string& url,
             const std::string* path,
             std::string* text,
             size_t limit,
             const ProgressCallback& progress,
             int* status,
             std::string* sha256,
             const AbortCheck& abort,
             TransferOutcome* outcome,
             TransferMeter* meter = nullptr) const;

  Options options_;
};

}  // namespace packages

#endif  // PACKAGES_HTTP_DOWNLOADER_H_
