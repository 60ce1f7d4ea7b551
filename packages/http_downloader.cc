/*
 * Runs one HTTP(S) GET through a libcurl easy handle, with an HttpTransfer that owns the header,
 * body and transfer-info callbacks and writes the body to a file or a string. Download and
 * DownloadText both funnel into Fetch. Fetch checks cancel and connectivity, validates the URL and
 * sets every option. It then performs the transfer on the calling thread, copies what happened
 * into a TransferOutcome, and leaves HttpTransfer::Finish to decide success and show any message.
 * The options' cancel flag and the per-call abort check are joined into one predicate that
 * HttpTransfer asks during the transfer.
 */
#include "packages/http_downloader.h"

#include <curl/curl.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <sys/stat.h>

#include <mutex>
#include <utility>

#include "packages/ascii.h"
#include "packages/http_transfer.h"
#include "platform/notifier.h"
#include "platform/product_version.h"

namespace packages {
namespace {

// Progress text reported at 0% while connecting, before the transfer's own text replaces it.
constexpr char kConnectingText[] = "ZUVIZUVING TO SERVER..";
// A body that stalls this long fails rather than hanging its worker.
constexpr long kStallSeconds = 60;

// call_once runs curl_global_init a single time across all downloaders. Whichever constructor
// comes first runs it, and any concurrent constructor waits until it has finished.
void InitCurlOnce() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// libcurl calls this with the handshake's SSL_CTX. It adds the options' PEM file to that context's
// store next to the system authorities, and fails the handshake with CURLE_SSL_CACERT_BADFILE when
// the file cannot be loaded.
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

// Rejects empty or over-long URLs and any control byte, space or DEL. A URL with a trailing
// newline or an embedded space therefore fails before libcurl sees it; bytes above 0x7F pass.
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

// False when no flag was supplied; otherwise the flag is read atomically, since another thread
// sets it.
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

// A file download: no text, no limit and no status pointer.
bool HttpDownloader::Download(const std::string& url,
                              const std::string& path,
                              const ProgressCallback& progress,
                              std::string* sha256,
                              const AbortCheck& abort,
                              TransferOutcome* outcome,
                              TransferMeter* meter) const {
  return Fetch(url, &path, nullptr, 0, progress, nullptr, sha256, abort,
               outcome, meter);
}

// Status and outcome are reset here as well as in Fetch, so a null `text` still leaves them at
// their "nothing happened" values.
bool HttpDownloader::DownloadText(const std::string& url,
                                  std::string* text,
                                  size_t limit,
                                  const ProgressCallback& progress,
                                  int* status,
                                  const AbortCheck& abort,
                                  TransferOutcome* outcome) const {
  if (status)
    *status = 0;
  if (outcome)
    *outcome = TransferOutcome();
  return text && Fetch(url, nullptr, text, limit, progress, status, nullptr,
                       abort, outcome);
}

bool HttpDownloader::Fetch(const std::string& url,
                           const std::string* path,
                           std::string* text,
                           size_t limit,
                           const ProgressCallback& progress,
                           int* status,
                           std::string* sha256,
                           const AbortCheck& abort,
                           TransferOutcome* outcome,
                           TransferMeter* meter) const {
  // The digest and outcome are reset first, so every early return below leaves them empty or at
  // their defaults.
  if (sha256)
    sha256->clear();
  if (outcome)
    *outcome = TransferOutcome();
  const auto cancelled = [this, &abort] {
    return Cancelled() || (abort && abort());
  };
  // A cancel before starting returns at once with no message, unlike the offline case below, which
  // shows a box.
  if (cancelled()) {
    if (outcome)
      outcome->cancelled = true;
    return false;
  }
  if (!IsOnline()) {
    if (outcome)
      outcome->offline = true;
    platform::ShowMessageBox("No internet connection", "Warning");
    return false;
  }
  // Declared before the handle, which writes into it until it goes.
  std::string errorText(CURL_ERROR_SIZE, '\0');
  // If the handle or anything before perform fails, the outcome keeps performed false, which
  // ReasonForTransfer reports as not-started.
  std::unique_ptr<CURL, CurlDeleter> curl(curl_easy_init());
  if (!curl)
    return false;
  ReportProgress(progress, kConnectingText, 0);
  // The connecting text has already been reported at this point even when the URL is then
  // rejected.
  if (!IsAcceptableUrl(url))
    return false;

  // libcurl keeps a pointer to this list, not a copy, so the list must outlive curl_easy_perform.
  std::unique_ptr<curl_slist, HeaderListDeleter> headers(
      curl_slist_append(nullptr, "Cache-Control: no-cache"));
  if (!headers)
    return false;
  HttpTransfer transfer(curl.get(), url, path, text, limit, progress,
                        cancelled);
  if (sha256 && !transfer.StartDigest())
    return false;
  transfer.SetMeter(meter);
  CURL* handle = curl.get();
  const bool https = StartsWithNoCase(url, "https:");
  bool set = true;
  // Each setopt result is folded into `set`. One failed option makes the call return false before
  // anything is sent, instead of running with a partial setup.
  const auto option = [&set](CURLcode result) {
    set = set && result == CURLE_OK;
  };
  option(curl_easy_setopt(handle, CURLOPT_URL, url.c_str()));
  option(curl_easy_setopt(handle, CURLOPT_USERAGENT, platform::kProductName));
  option(
      curl_easy_setopt(handle, CURLOPT_CONNECTTIMEOUT_MS, kConnectTimeoutMs));
  option(curl_easy_setopt(handle, CURLOPT_HTTPHEADER, headers.get()));
  option(curl_easy_setopt(handle, CURLOPT_PROTOCOLS_STR, "http,https"));
  // Redirects are followed, but never from HTTPS to HTTP.
  option(curl_easy_setopt(handle, CURLOPT_FOLLOWLOCATION, 1L));
  option(curl_easy_setopt(handle, CURLOPT_MAXREDIRS, 10L));
  // From an https: URL only https redirects are allowed, so a Location pointing at http ends the
  // transfer with a libcurl error.
  option(curl_easy_setopt(handle, CURLOPT_REDIR_PROTOCOLS_STR,
                          https ? "https" : "http,https"));
  option(curl_easy_setopt(handle, CURLOPT_HTTP_VERSION, CURL_HTTP_VERSION_1_1));
  option(curl_easy_setopt(handle, CURLOPT_SSL_VERIFYPEER, 1L));
  option(curl_easy_setopt(handle, CURLOPT_SSL_VERIFYHOST, 2L));
  // Keeps libcurl's time-outs from relying on signals, which matters on the worker threads these
  // transfers run on.
  option(curl_easy_setopt(handle, CURLOPT_NOSIGNAL, 1L));
  // A name server that never answers holds the resolver thread for its own
  // time-outs (5 s and more); the connect time-out ends the transfer, and
  // this keeps the transfer from waiting for that thread all the same.
  option(curl_easy_setopt(handle, CURLOPT_QUICK_EXIT, 1L));
  option(curl_easy_setopt(handle, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L));
  // Fewer than 1 byte a second for 60 seconds in a row ends the transfer with
  // CURLE_OPERATION_TIMEDOUT.
  option(curl_easy_setopt(handle, CURLOPT_LOW_SPEED_LIMIT, 1L));
  option(curl_easy_setopt(handle, CURLOPT_LOW_SPEED_TIME, kStallSeconds));
  option(
      curl_easy_setopt(handle, CURLOPT_HEADERFUNCTION, HttpTransfer::OnHeader));
  option(curl_easy_setopt(handle, CURLOPT_HEADERDATA, &transfer));
  option(curl_easy_setopt(handle, CURLOPT_WRITEFUNCTION, HttpTransfer::OnBody));
  option(curl_easy_setopt(handle, CURLOPT_WRITEDATA, &transfer));
  option(curl_easy_setopt(handle, CURLOPT_XFERINFOFUNCTION,
                          HttpTransfer::OnTransferInfo));
  option(curl_easy_setopt(handle, CURLOPT_XFERINFODATA, &transfer));
  // The transfer-info callback runs only with NOPROGRESS off. It is what lets the cancel predicate
  // end a stalled transfer.
  option(curl_easy_setopt(handle, CURLOPT_NOPROGRESS, 0L));
  // The system's certificate folder is looked up lazily, one certificate
  // per handshake; reading the whole bundle costs more than the handshake.
  const curl_version_info_data* info = curl_version_info(CURLVERSION_NOW);
  struct stat folder;
  // The CA bundle file is switched off only when the built-in certificate folder exists. Otherwise
  // libcurl keeps its default bundle.
  if (info && info->capath && stat(info->capath, &folder) == 0 &&
      S_ISDIR(folder.st_mode)) {
    option(curl_easy_setopt(handle, CURLOPT_CAINFO, nullptr));
  }
  // The SSL_CTX hook is installed only when an extra CA file is configured.
  if (!options_.extraCaFile.empty()) {
    option(curl_easy_setopt(handle, CURLOPT_SSL_CTX_FUNCTION, AddCaFile));
    option(curl_easy_setopt(handle, CURLOPT_SSL_CTX_DATA,
                            const_cast<std::string*>(&options_.extraCaFile)));
  }
  option(curl_easy_setopt(handle, CURLOPT_ERRORBUFFER, errorText.data()));
  if (!set)
    return false;
  // Blocks the calling thread until the body is done, fails, or a callback stops it.
  const CURLcode code = curl_easy_perform(handle);
  if (outcome) {
    // libcurl leaves NUL-terminated text in the buffer. Cutting at the first NUL keeps just that
    // text, or nothing when libcurl wrote nothing.
    errorText.resize(errorText.find('\0'));
    outcome->performed = true;
    outcome->code = code;
    outcome->error = code == CURLE_OK ? std::string() : errorText;
    outcome->cancelled = transfer.IsCancelled();
    outcome->httpStatus = transfer.status();
    outcome->received = transfer.received();
    outcome->expected = transfer.expected();
    outcome->lengthRefused = transfer.lengthRefused();
    outcome->writeError = transfer.writeError();
    // Reads the errno of the last failed connect, which ReasonForTransfer uses to tell a refused
    // connection from an unreachable one.
    curl_easy_getinfo(handle, CURLINFO_OS_ERRNO, &outcome->connectError);
  }
  // The handle is cleaned up before Finish, so the connection is released before Finish shows a
  // message box and waits for it to close.
  curl.reset();
  if (status)
    *status = transfer.status();
  // Finish judges the byte count, file close and write errors, and shows the failure box unless
  // the transfer was cancelled.
  const bool done = transfer.Finish();
  if (done && sha256) {
    *sha256 = transfer.DigestHex();
    // A body that arrived whole but whose digest comes back empty still counts as a failure.
    return !sha256->empty();
  }
  return done;
}

}  // namespace packages
