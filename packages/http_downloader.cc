#include "packages/http_downloader.h"

#include <curl/curl.h>
#include <fcntl.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <mutex>
#include <optional>
#include <set>
#include <sstream>
#include <thread>
#include <utility>

#include "packages/stream_digest.h"
#include "platform/notifier.h"
#include "platform/product_version.h"

namespace packages {
namespace {

constexpr char kConnectingText[] = "ZUVIZUVING TO SERVER..";
constexpr size_t kMaxDisplayName = 79;
constexpr size_t kMaxProgressText = 149;
constexpr size_t kMaxContentLengthDigits = 9;
constexpr auto kProgressPause = std::chrono::milliseconds(5);
// A body that stalls this long fails rather than hanging its worker.
constexpr long kStallSeconds = 60;

constexpr unsigned kRouteUp = 0x0001;
constexpr unsigned kRouteReject = 0x0200;

// What the Content-Length query reports when it cannot give a length, as
// the error codes and texts a user of the old client would have seen.
struct HeaderFailure {
  int code;
  const char* text;
};
constexpr HeaderFailure kHeaderNotFound = {
    12150, "The Content-Length header was not found"};
constexpr HeaderFailure kHeaderTooLong = {
    122, "The Content-Length header is longer than 9 digits"};

void InitCurlOnce() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

bool IsDigit(char c) {
  return c >= '0' && c <= '9';
}

std::string_view Trim(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t'))
    text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t' ||
                           text.back() == '\r' || text.back() == '\n')) {
    text.remove_suffix(1);
  }
  return text;
}

bool StartsWithNoCase(std::string_view text, std::string_view prefix) {
  if (text.size() < prefix.size())
    return false;
  for (size_t i = 0; i < prefix.size(); ++i) {
    char a = text[i];
    char b = prefix[i];
    if (a >= 'A' && a <= 'Z')
      a = static_cast<char>(a - 'A' + 'a');
    if (b >= 'A' && b <= 'Z')
      b = static_cast<char>(b - 'A' + 'a');
    if (a != b)
      return false;
  }
  return true;
}

// `text` cut to at most `limit` bytes without splitting a UTF-8 character.
std::string CutUtf8(std::string_view text, size_t limit) {
  if (text.size() <= limit)
    return std::string(text);
  size_t end = limit;
  while (end > 0 && (static_cast<uint8_t>(text[end]) & 0xC0) == 0x80)
    --end;
  return std::string(text.substr(0, end));
}

std::optional<std::string> ReadWholeFile(const char* path) {
  std::ifstream file(path, std::ios::binary);
  if (!file)
    return std::nullopt;
  std::ostringstream text;
  text << file.rdbuf();
  return text.str();
}

std::vector<std::string_view> Fields(std::string_view line) {
  std::vector<std::string_view> fields;
  size_t i = 0;
  while (i < line.size()) {
    while (i < line.size() && (line[i] == ' ' || line[i] == '\t'))
      ++i;
    const size_t start = i;
    while (i < line.size() && line[i] != ' ' && line[i] != '\t')
      ++i;
    if (i > start)
      fields.push_back(line.substr(start, i - start));
  }
  return fields;
}

std::optional<unsigned> Hex(std::string_view text) {
  if (text.empty() || text.size() > 8)
    return std::nullopt;
  unsigned value = 0;
  for (const char c : text) {
    unsigned digit;
    if (IsDigit(c))
      digit = static_cast<unsigned>(c - '0');
    else if (c >= 'a' && c <= 'f')
      digit = static_cast<unsigned>(c - 'a' + 10);
    else if (c >= 'A' && c <= 'F')
      digit = static_cast<unsigned>(c - 'A' + 10);
    else
      return std::nullopt;
    value = value * 16 + digit;
  }
  return value;
}

bool AllZero(std::string_view text) {
  return !text.empty() && text.find_first_not_of('0') == std::string_view::npos;
}

template <typename Visit>
void ForEachLine(std::string_view text, Visit visit) {
  while (!text.empty()) {
    const size_t end = text.find('\n');
    visit(text.substr(0, end));
    if (end == std::string_view::npos)
      break;
    text.remove_prefix(end + 1);
  }
}

std::set<std::string, std::less<>> InterfacesUp() {
  std::set<std::string, std::less<>> up;
  ifaddrs* list = nullptr;
  if (getifaddrs(&list) != 0)
    return up;
  for (ifaddrs* entry = list; entry; entry = entry->ifa_next) {
    if (entry->ifa_name && (entry->ifa_flags & IFF_UP))
      up.insert(entry->ifa_name);
  }
  freeifaddrs(list);
  return up;
}

// One download in progress: the state of the progress rule and where the
// body goes.
class Transfer {
 public:
  Transfer(std::string url,
           const std::string* path,
           std::string* text,
           size_t limit,
           const ProgressCallback& progress,
           std::function<bool()> cancelled)
      : url_(std::move(url)),
        path_(path),
        text_(text),
        limit_(limit),
        progress_(progress),
        cancelled_(std::move(cancelled)) {}

  ~Transfer() {
    if (fd_ >= 0)
      close(fd_);
  }

  // Hashes the body with SHA-256 as it arrives; false when OpenSSL cannot.
  bool StartDigest() {
    digest_ = std::make_unique<StreamDigest>();
    return digest_->ok();
  }

  // The SHA-256 of the body in lower-case hex; empty when none was taken.
  std::string DigestHex() { return digest_ ? digest_->Finish() : std::string(); }

  static size_t OnHeader(char* data, size_t size, size_t count, void* self) {
    const size_t length = size * count;
    return static_cast<Transfer*>(self)->Header({data, length}) ? length : 0;
  }

  static size_t OnBody(char* data, size_t size, size_t count, void* self) {
    const size_t length = size * count;
    return static_cast<Transfer*>(self)->Body({data, length}) ? length : 0;
  }

  // Called by libcurl at least once a second, also while nothing arrives.
  static int OnTransferInfo(void* self,
                            curl_off_t /*downloadTotal*/,
                            curl_off_t /*downloaded*/,
                            curl_off_t /*uploadTotal*/,
                            curl_off_t /*uploaded*/) {
    return static_cast<Transfer*>(self)->IsCancelled() ? 1 : 0;
  }

  bool IsCancelled() const { return cancelled_(); }

  // The status of the answer whose body was read.
  int status() const { return headersDone_ ? status_ : 0; }

  // After the transfer: closes the output and tells the outcome, showing
  // the failure's message where it has one.
  bool Finish() {
    // A cancelled transfer belongs to a program that is closing, or to a
    // user who stopped it: nobody waits for a message.
    if (IsCancelled()) {
      if (fd_ >= 0)
        close(fd_);
      fd_ = -1;
      return false;
    }
    if (!headersDone_) {
      if (headerFailure_) {
        platform::ShowMessageBox("HttpQueryInfo failed", headerFailure_->text);
        std::printf("%d %d\n", headerFailure_->code, 0);
        std::fflush(stdout);
      } else if (tooLarge_) {
        std::fprintf(stderr, "%s: %lld bytes, more than the %zu accepted\n",
                     url_.c_str(), static_cast<long long>(total_), limit_);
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
    if (received_ == total_ && closed && !writeFailed_)
      return true;
    platform::ShowMessageBox("Impossibile scaricare il file", "Errore");
    return false;
  }

 private:
  bool Header(std::string_view line) {
    if (line.starts_with("HTTP/")) {
      status_ = 0;
      contentLength_.reset();
      hasLocation_ = false;
      const size_t space = line.find(' ');
      if (space != std::string_view::npos) {
        for (size_t i = space + 1; i < line.size() && IsDigit(line[i]); ++i)
          status_ = status_ * 10 + (line[i] - '0');
      }
      return true;
    }
    if (Trim(line).empty())
      return EndOfHeaders();
    if (StartsWithNoCase(line, "content-length:"))
      contentLength_ = std::string(Trim(line.substr(15)));
    else if (StartsWithNoCase(line, "location:"))
      hasLocation_ = true;
    return true;
  }

  bool EndOfHeaders() {
    // Interim answers and redirects that the client follows come before
    // the real one.
    const bool redirect = status_ == 301 || status_ == 302 || status_ == 303 ||
                          status_ == 307 || status_ == 308;
    if ((status_ >= 100 && status_ < 200) || (redirect && hasLocation_))
      return true;
    if (!contentLength_ || contentLength_->empty()) {
      headerFailure_ = kHeaderNotFound;
      return false;
    }
    if (contentLength_->size() > kMaxContentLengthDigits) {
      headerFailure_ = kHeaderTooLong;
      return false;
    }
    total_ = 0;
    for (const char c : *contentLength_) {
      if (!IsDigit(c)) {
        headerFailure_ = kHeaderNotFound;
        return false;
      }
      total_ = total_ * 10 + (c - '0');
    }
    if (text_) {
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
      fd_ = open(path_->c_str(),
                 O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0644);
      if (fd_ < 0)
        return false;
    }
    headersDone_ = true;
    progressText_ = CutUtf8("DOWNLOADING " + DisplayNameForUrl(url_) + " ..",
                            kMaxProgressText);
    if (total_ == 0)
      ReportProgress(progress_, progressText_, 100);
    else
      StartStep();
    return true;
  }

  bool Body(std::string_view data) {
    if (!headersDone_ || IsCancelled())
      return false;
    const int64_t wanted = total_ - received_;
    if (static_cast<int64_t>(data.size()) > wanted)
      data = data.substr(0, static_cast<size_t>(wanted));
    for (size_t at = 0; at < data.size();) {
      const size_t take = std::min(data.size() - at, kDownloadStep - stepFill_);
      stepFill_ += take;
      received_ += static_cast<int64_t>(take);
      at += take;
      if (stepFill_ == kDownloadStep || received_ == total_) {
        stepFill_ = 0;
        if (received_ < total_)
          StartStep();
      }
    }
    if (digest_)
      digest_->Add(data);
    if (text_) {
      text_->append(data);
      return true;
    }
    while (!data.empty()) {
      const ssize_t written = write(fd_, data.data(), data.size());
      if (written < 0 && errno == EINTR)
        continue;
      if (written <= 0) {
        writeFailed_ = true;
        return false;
      }
      data.remove_prefix(static_cast<size_t>(written));
    }
    return true;
  }

  // Before each read of up to one step: report the whole percent reached
  // when it has changed.
  void StartStep() {
    const int percent =
        100 - static_cast<int>(100 * (total_ - received_) / total_);
    if (percent != lastPercent_) {
      lastPercent_ = percent;
      ReportProgress(progress_, progressText_, percent);
    }
  }

  const std::string url_;
  const std::string* const path_;
  std::string* const text_;
  const size_t limit_;
  const ProgressCallback& progress_;
  const std::function<bool()> cancelled_;

  int status_ = 0;
  std::optional<std::string> contentLength_;
  bool hasLocation_ = false;
  std::optional<HeaderFailure> headerFailure_;
  bool tooLarge_ = false;
  bool headersDone_ = false;
  bool writeFailed_ = false;
  int fd_ = -1;
  std::string progressText_;
  int64_t total_ = 0;
  int64_t received_ = 0;
  size_t stepFill_ = 0;
  int lastPercent_ = -1;
  std::unique_ptr<StreamDigest> digest_;
};

CURLcode AddCaFile(CURL* /*curl*/, void* sslContext, void* file) {
  X509_STORE* store = SSL_CTX_get_cert_store(static_cast<SSL_CTX*>(sslContext));
  const auto* path = static_cast<const std::string*>(file);
  if (!store || X509_STORE_load_file(store, path->c_str()) != 1)
    return CURLE_SSL_CACERT_BADFILE;
  return CURLE_OK;
}

struct CurlDeleter {
  void operator()(CURL* curl) const { curl_easy_cleanup(curl); }
};
struct HeaderListDeleter {
  void operator()(curl_slist* list) const { curl_slist_free_all(list); }
};

bool IsAcceptableUrl(const std::string& url) {
  if (url.empty() || url.size() > kMaxUrlLength)
    return false;
  for (const char c : url) {
    if (static_cast<unsigned char>(c) <= 0x20 || c == 0x7F)
      return false;
  }
  return true;
}

}  // namespace

std::string EscapeForString(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      default:
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F) {
          static constexpr char kHex[] = "0123456789abcdef";
          out += "\\u00";
          out += kHex[(c >> 4) & 0xF];
          out += kHex[c & 0xF];
        } else if (text.substr(i, 2) == "\xE2\x80" && i + 2 < text.size() &&
                   (text[i + 2] == '\xA8' || text[i + 2] == '\xA9')) {
          // Line and paragraph separators end a script line in older
          // engines.
          out += text[i + 2] == '\xA8' ? "\\u2028" : "\\u2029";
          i += 2;
        } else {
          out += c;
        }
    }
  }
  return out;
}

std::string ProgressScript(int percent, std::string_view text) {
  return "ProgressUpdate(" + std::to_string(percent) + ", \"" +
         EscapeForString(text) + "\");";
}

void ReportProgress(const ProgressCallback& progress,
                    std::string_view text,
                    int percent) {
  if (!progress)
    return;
  progress(percent, text);
  std::this_thread::sleep_for(kProgressPause);
}

std::string DisplayNameForUrl(std::string_view url) {
  std::string_view name = "zuvizuv_home";
  const size_t package = url.find("/FW_");
  const size_t list = url.find("DEVICE_");
  if (package != std::string_view::npos) {
    const size_t start = package + 1;
    // Up to the character before the one that precedes the last '/': the
    // "//" of package addresses.
    const size_t lastSlash = url.rfind('/');
    if (lastSlash > start + 1)
      name = url.substr(start, lastSlash - 1 - start);
    else
      name = url.substr(start);
  } else if (list != std::string_view::npos) {
    name = url.substr(list);
  }
  return CutUtf8(name, kMaxDisplayName);
}

bool HasDefaultRoute(std::string_view ipv4Routes,
                     std::string_view ipv6Routes,
                     const std::function<bool(std::string_view)>& isUp) {
  bool found = false;
  const auto usable = [&](std::string_view iface, std::string_view flags) {
    const auto value = Hex(flags);
    return value && (*value & kRouteUp) && !(*value & kRouteReject) &&
           isUp(iface);
  };
  // Iface Destination Gateway Flags RefCnt Use Metric Mask ...
  ForEachLine(ipv4Routes, [&](std::string_view line) {
    const auto fields = Fields(line);
    if (fields.size() >= 8 && AllZero(fields[1]) && AllZero(fields[7]) &&
        usable(fields[0], fields[3])) {
      found = true;
    }
  });
  // Destination PrefixLength Source PrefixLength NextHop Metric RefCnt Use
  // Flags Iface
  ForEachLine(ipv6Routes, [&](std::string_view line) {
    const auto fields = Fields(line);
    if (fields.size() >= 10 && AllZero(fields[0]) && AllZero(fields[1]) &&
        usable(fields[9], fields[8])) {
      found = true;
    }
  });
  return found;
}

bool HttpDownloader::HasInternetZuvizuvion() {
  const auto ipv4 = ReadWholeFile("/proc/net/route");
  const auto ipv6 = ReadWholeFile("/proc/net/ipv6_route");
  if (!ipv4 && !ipv6)
    return true;
  const auto up = InterfacesUp();
  return HasDefaultRoute(
      ipv4.value_or(""), ipv6.value_or(""),
      [&up](std::string_view iface) { return up.contains(iface); });
}

bool HttpDownloader::Cancelled() const {
  return options_.cancelled && options_.cancelled->load();
}

bool HttpDownloader::IsOnline() const {
  return options_.hasInternet ? options_.hasInternet()
                              : HasInternetZuvizuvion();
}

HttpDownloader::HttpDownloader() : HttpDownloader(Options{}) {}

HttpDownloader::HttpDownloader(Options options) : options_(std::move(options)) {
  InitCurlOnce();
}

bool HttpDownloader::Download(const std::string& url,
                              const std::string& path,
                              const ProgressCallback& progress,
                              std::string* sha256,
                              const AbortCheck& abort) const {
  return Fetch(url, &path, nullptr, 0, progress, nullptr, sha256, abort);
}

bool HttpDownloader::DownloadText(const std::string& url,
                                  std::string* text,
                                  size_t limit,
                                  const ProgressCallback& progress,
                                  int* status,
                                  const AbortCheck& abort) const {
  if (status)
    *status = 0;
  return text &&
         Fetch(url, nullptr, text, limit, progress, status, nullptr, abort);
}

bool HttpDownloader::Fetch(const std::string& url,
                           const std::string* path,
                           std::string* text,
                           size_t limit,
                           const ProgressCallback& progress,
                           int* status,
                           std::string* sha256,
                           const AbortCheck& abort) const {
  if (sha256)
    sha256->clear();
  const auto cancelled = [this, &abort] {
    return Cancelled() || (abort && abort());
  };
  if (cancelled())
    return false;
  if (!IsOnline()) {
    platform::ShowMessageBox("No internet connection", "Warning");
    return false;
  }
  std::unique_ptr<CURL, CurlDeleter> curl(curl_easy_init());
  if (!curl)
    return false;
  ReportProgress(progress, kConnectingText, 0);
  if (!IsAcceptableUrl(url))
    return false;

  std::unique_ptr<curl_slist, HeaderListDeleter> headers(
      curl_slist_append(nullptr, "Cache-Control: no-cache"));
  if (!headers)
    return false;
  Transfer transfer(url, path, text, limit, progress, cancelled);
  if (sha256 && !transfer.StartDigest())
    return false;
  CURL* handle = curl.get();
  const bool https = StartsWithNoCase(url, "https:");
  bool set = true;
  const auto option = [&set](CURLcode result) {
    set = set && result == CURLE_OK;
  };
  option(curl_easy_setopt(handle, CURLOPT_URL, url.c_str()));
  option(curl_easy_setopt(handle, CURLOPT_USERAGENT, platform::kProductName));
  option(
      curl_easy_setopt(handle, CURLOPT_CONNECTTIMEOUT_MS, kConnectTimeoutMs));
  option(curl_easy_setopt(handle, CURLOPT_HTTPHEADER, headers.get()));
  option(curl_easy_setopt(handle, CURLOPT_PROTOCOLS_STR, "http,https"));
  // Like the old client: follow redirects, but never from HTTPS to HTTP.
  option(curl_easy_setopt(handle, CURLOPT_FOLLOWLOCATION, 1L));
  option(curl_easy_setopt(handle, CURLOPT_MAXREDIRS, 10L));
  option(curl_easy_setopt(handle, CURLOPT_REDIR_PROTOCOLS_STR,
                          https ? "https" : "http,https"));
  option(curl_easy_setopt(handle, CURLOPT_HTTP_VERSION, CURL_HTTP_VERSION_1_1));
  option(curl_easy_setopt(handle, CURLOPT_SSL_VERIFYPEER, 1L));
  option(curl_easy_setopt(handle, CURLOPT_SSL_VERIFYHOST, 2L));
  option(curl_easy_setopt(handle, CURLOPT_NOSIGNAL, 1L));
  option(curl_easy_setopt(handle, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L));
  option(curl_easy_setopt(handle, CURLOPT_LOW_SPEED_LIMIT, 1L));
  option(curl_easy_setopt(handle, CURLOPT_LOW_SPEED_TIME, kStallSeconds));
  option(curl_easy_setopt(handle, CURLOPT_HEADERFUNCTION, Transfer::OnHeader));
  option(curl_easy_setopt(handle, CURLOPT_HEADERDATA, &transfer));
  option(curl_easy_setopt(handle, CURLOPT_WRITEFUNCTION, Transfer::OnBody));
  option(curl_easy_setopt(handle, CURLOPT_WRITEDATA, &transfer));
  option(curl_easy_setopt(handle, CURLOPT_XFERINFOFUNCTION,
                          Transfer::OnTransferInfo));
  option(curl_easy_setopt(handle, CURLOPT_XFERINFODATA, &transfer));
  option(curl_easy_setopt(handle, CURLOPT_NOPROGRESS, 0L));
  // The system's certificate folder is looked up lazily, one certificate
  // per handshake; reading the whole bundle costs more than the handshake.
  const curl_version_info_data* info = curl_version_info(CURLVERSION_NOW);
  struct stat folder;
  if (info && info->capath && stat(info->capath, &folder) == 0 &&
      S_ISDIR(folder.st_mode)) {
    option(curl_easy_setopt(handle, CURLOPT_CAINFO, nullptr));
  }
  if (!options_.extraCaFile.empty()) {
    option(curl_easy_setopt(handle, CURLOPT_SSL_CTX_FUNCTION, AddCaFile));
    option(curl_easy_setopt(handle, CURLOPT_SSL_CTX_DATA,
                            const_cast<std::string*>(&options_.extraCaFile)));
  }
  if (!set)
    return false;
  curl_easy_perform(handle);
  curl.reset();
  if (status)
    *status = transfer.status();
  const bool done = transfer.Finish();
  if (done && sha256) {
    *sha256 = transfer.DigestHex();
    return !sha256->empty();
  }
  return done;
}

}  // namespace packages
