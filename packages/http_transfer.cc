/*
 * Holds the state of one libcurl transfer and serves as its header, body and transfer-info
 * callbacks, through static trampolines that cast the user pointer back. Header lines are accepted
 * unread until the blank line that ends a block. EndOfHeaders then skips interim answers and
 * followed redirects, reads the final Content-Length, and either opens the target file or sizes
 * the text. Body data is capped at that length, counted in kDownloadStep-sized steps for progress,
 * hashed when a digest was started, and stored. Finish runs after perform and turns the counters
 * and flags into success or a message box.
 */
#include "packages/http_transfer.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <utility>

#include "packages/http_downloader.h"
#include "packages/progress_text.h"
#include "platform/decimal_number.h"
#include "platform/message_log.h"
#include "platform/notifier.h"
#include "platform/write_all.h"

namespace packages {
namespace {

constexpr size_t kMaxProgressText = 149;
// More than nine digits is refused, which caps a body at 999,999,999 bytes, well inside int64_t.
constexpr size_t kMaxContentLengthDigits = 9;

// How a header failure is told: its text as the caption of the
// "HttpQueryInfo failed" box, its code on standard output.
constexpr HttpTransfer::HeaderFailure kHeaderNotFound = {
    12150, "The Content-Length header was not found"};
constexpr HttpTransfer::HeaderFailure kHeaderTooLong = {
    122, "The Content-Length header is longer than 9 digits"};

// Trims spaces and tabs at both ends, and CR and LF at the end only, so the "\r\n" line that ends
// a header block becomes empty.
std::string_view Trim(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t'))
    text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t' ||
                           text.back() == '\r' || text.back() == '\n')) {
    text.remove_suffix(1);
  }
  return text;
}

}  // namespace

HttpTransfer::HttpTransfer(CURL* curl,
                           std::string url,
                           const std::string* path,
                           std::string* text,
                           size_t limit,
                           const ProgressCallback& progress,
                           std::function<bool()> cancelled)
    : curl_(curl),
      url_(std::move(url)),
      path_(path),
      text_(text),
      limit_(limit),
      progress_(progress),
      cancelled_(std::move(cancelled)) {}

// Closes a file left open when Finish was never reached.
HttpTransfer::~HttpTransfer() {
  if (fd_ >= 0)
    close(fd_);
}

bool HttpTransfer::StartDigest() {
  digest_ = std::make_unique<StreamDigest>();
  return digest_->ok();
}

std::string HttpTransfer::DigestHex() {
  return digest_ ? digest_->Finish() : std::string();
}

// Returning anything but the full length makes libcurl stop the transfer with a write error.
size_t HttpTransfer::OnHeader(char* data,
                              size_t size,
                              size_t count,
                              void* self) {
  const size_t length = size * count;
  return static_cast<HttpTransfer*>(self)->Header({data, length}) ? length : 0;
}

size_t HttpTransfer::OnBody(char* data, size_t size, size_t count, void* self) {
  const size_t length = size * count;
  return static_cast<HttpTransfer*>(self)->Body({data, length}) ? length : 0;
}

// A nonzero return makes libcurl abort with CURLE_ABORTED_BY_CALLBACK.
int HttpTransfer::OnTransferInfo(void* self,
                                 curl_off_t /*downloadTotal*/,
                                 curl_off_t /*downloaded*/,
                                 curl_off_t /*uploadTotal*/,
                                 curl_off_t /*uploaded*/) {
  return static_cast<HttpTransfer*>(self)->IsCancelled() ? 1 : 0;
}

bool HttpTransfer::Finish() {
  // A cancelled transfer belongs to a program that is closing, or to a
  // user who stopped it: nobody waits for a message.
  if (IsCancelled()) {
    if (fd_ >= 0)
      close(fd_);
    fd_ = -1;
    return false;
  }
  if (!headersDone_) {
    // headersDone_ is false when no final answer was accepted. Only a missing, too long or
    // unparsable length, or an over-limit text, gets a message here; a failed unlink or open just
    // returns false.
    if (headerFailure_) {
      platform::ShowMessageBox("HttpQueryInfo failed", headerFailure_->text);
      // Prints the failure code followed by 0, and flushes stdout so a reader of the output sees
      // the line at once.
      std::printf("%d %d\n", headerFailure_->code, 0);
      std::fflush(stdout);
    } else if (tooLarge_) {
      platform::LogMessage("%s: %lld bytes, more than the %zu accepted",
                           UrlForMessages(url_).c_str(),
                           static_cast<long long>(total_), limit_);
      platform::ShowMessageBox("Impossibile scaricare il file", "Errore");
    }
    return false;
  }
  // A read that came back short ends its step; the next read finds the
  // end of the body.
  if (stepFill_ > 0 && received_ < total_) {
    stepFill_ = 0;
    StartStep();
  }
  bool closed = true;
  if (fd_ >= 0) {
    closed = close(fd_) == 0;
    fd_ = -1;
  }
  // Success needs every announced byte, a clean close and no failed write. For example, 700 of
  // 1000 bytes shows the error box and returns false.
  if (received_ == total_ && closed && !writeFailed_)
    return true;
  platform::ShowMessageBox("Impossibile scaricare il file", "Errore");
  return false;
}

// Non-blank lines are accepted without parsing, because the headers are read through libcurl's
// header API once the block ends. A false result from EndOfHeaders stops the transfer.
bool HttpTransfer::Header(std::string_view line) {
  return !Trim(line).empty() || EndOfHeaders();
}

// Takes the last occurrence of the header in the latest request (-1). With two Content-Length
// lines, the second one is used.
std::optional<std::string> HttpTransfer::LastHeader(const char* name) const {
  curl_header* header = nullptr;
  if (curl_easy_header(curl_, name, 0, CURLH_HEADER, -1, &header) !=
      CURLHE_OK) {
    return std::nullopt;
  }
  const size_t amount = header->amount;
  if (amount > 1 && curl_easy_header(curl_, name, amount - 1, CURLH_HEADER, -1,
                                     &header) != CURLHE_OK) {
    return std::nullopt;
  }
  return std::string(header->value);
}

bool HttpTransfer::EndOfHeaders() {
  long code = 0;
  curl_easy_getinfo(curl_, CURLINFO_RESPONSE_CODE, &code);
  status_ = static_cast<int>(code);
  // Interim answers and redirects that the client follows come before
  // the real one.
  const bool redirect = status_ == 301 || status_ == 302 || status_ == 303 ||
                        status_ == 307 || status_ == 308;
  // A 1xx answer, or a redirect carrying a Location, is followed by another header block, so it is
  // accepted without touching the file or the length. A redirect without Location is treated as
  // final.
  if ((status_ >= 100 && status_ < 200) ||
      (redirect && LastHeader("Location"))) {
    return true;
  }
  // The raw text, not libcurl's number: more than nine digits is refused.
  const std::optional<std::string> contentLength = LastHeader("Content-Length");
  if (!contentLength) {
    headerFailure_ = kHeaderNotFound;
    return false;
  }
  // The digit count is checked before parsing, so an overlong value gets its own failure.
  if (contentLength->size() > kMaxContentLengthDigits) {
    headerFailure_ = kHeaderTooLong;
    return false;
  }
  const auto length =
      platform::ParseDigits(*contentLength, kMaxContentLengthDigits);
  // A value that does not parse as digits is reported the same way as a missing header.
  if (!length) {
    headerFailure_ = kHeaderNotFound;
    return false;
  }
  total_ = static_cast<int64_t>(*length);
  if (text_) {
    // With a total of 5000 and a limit of 4096, tooLarge_ is set and the transfer stops before any
    // body byte; Finish then logs both numbers.
    if (static_cast<uint64_t>(total_) > limit_) {
      tooLarge_ = true;
      return false;
    }
    text_->clear();
    text_->reserve(static_cast<size_t>(total_));
  } else {
    // A file already there (a hard link to one elsewhere, say) is
    // replaced, never written through.
    if (unlink(path_->c_str()) != 0 && errno != ENOENT)
      return false;
    // O_EXCL together with O_NOFOLLOW makes open fail if anything, including a symbolic link,
    // appears at the path after the unlink.
    fd_ = open(path_->c_str(),
               O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0644);
    if (fd_ < 0)
      return false;
  }
  headersDone_ = true;
  if (meter_)
    meter_->expected = total_;
  progressText_ = CutUtf8("DOWNLOADING " + DisplayNameForUrl(url_) + " ..",
                          kMaxProgressText);
  // A zero length reports 100% at once; StartStep divides by total_ and is never reached with
  // zero.
  if (total_ == 0)
    ReportProgress(progress_, progressText_, 100);
  else
    StartStep();
  return true;
}

bool HttpTransfer::Body(std::string_view data) {
  if (!headersDone_ || IsCancelled())
    return false;
  // Bytes past the announced length are dropped. With a total of 100, 90 received and a 20-byte
  // chunk, 10 are kept.
  const int64_t wanted = total_ - received_;
  if (static_cast<int64_t>(data.size()) > wanted)
    data = data.substr(0, static_cast<size_t>(wanted));
  for (size_t at = 0; at < data.size();) {
    // Each pass fills the current step at most to kDownloadStep. When the step fills and bytes
    // remain, the next step's progress is reported.
    const size_t take = std::min(data.size() - at, kDownloadStep - stepFill_);
    stepFill_ += take;
    received_ += static_cast<int64_t>(take);
    if (meter_)
      meter_->received = received_;
    at += take;
    if (stepFill_ == kDownloadStep || received_ == total_) {
      stepFill_ = 0;
      if (received_ < total_)
        StartStep();
    }
  }
  // The digest and the output both see the same trimmed data.
  if (digest_)
    digest_->Add(data);
  if (text_) {
    text_->append(data);
    return true;
  }
  // A nonzero result from WriteAll is kept as the errno, and returning false stops the transfer.
  if (const int error = platform::WriteAll(fd_, data)) {
    writeFailed_ = true;
    writeError_ = error;
    return false;
  }
  return true;
}

void HttpTransfer::StartStep() {
  // Percent done, rounded up. With a total of 1000 and 333 received: 100 - 100*667/1000 = 100 - 66
  // = 34. Only a changed value is reported.
  const int percent =
      100 - static_cast<int>(100 * (total_ - received_) / total_);
  if (percent != lastPercent_) {
    lastPercent_ = percent;
    ReportProgress(progress_, progressText_, percent);
  }
}
}  // namespace packages
