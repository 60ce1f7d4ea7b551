/*
 * Turns what went wrong in an update into a FailureReason: a stable code, English words, and the
 * values a translation needs. ReasonForTransfer reads a TransferOutcome in a fixed order of
 * precedence. Causes that stopped the transfer early (offline, cancel, never started, a failed
 * disk write) win over the libcurl code, and the libcurl code wins over the HTTP status and the
 * byte counts. The other functions each build one fixed reason, some carrying a value such as an
 * entry index or a verifier's text. WithCurlText and DiskReason are the shared helpers that attach
 * libcurl's or strerror's text as a "detail" value.
 */
#include "packages/failure_reason.h"

#include <cerrno>
#include <cstring>
#include <string_view>

namespace packages {
namespace {

// Appends libcurl's text to the words in parentheses and also stores it as a "detail" value. With
// an empty text the reason carries no values at all, so the words end without a trailing "()".
FailureReason WithCurlText(std::string code,
                           std::string words,
                           const std::string& error) {
  if (error.empty())
    return {std::move(code), std::move(words)};
  words += " (" + error + ")";
  return {std::move(code), std::move(words), {{"detail", error}}};
}

FailureReason DiskReason(int error) {
  // Out-of-space and over-quota both map to disk-full with no detail. Any other errno becomes
  // write-failed, with strerror's text both in the words and as the detail value.
  if (error == ENOSPC || error == EDQUOT)
    return {"disk-full", "the disk is full"};
  const std::string detail = std::strerror(error);
  return {"write-failed",
          "the file could not be written: " + detail,
          {{"detail", detail}}};
}

// The libcurl codes counted as a failed handshake, certificate or key check. ReasonForTransfer
// asks this only for codes its switch does not name.
bool IsTlsFailure(CURLcode code) {
  switch (code) {
    case CURLE_SSL_CONNECT_ERROR:
    case CURLE_PEER_FAILED_VERIFICATION:
    case CURLE_SSL_CERTPROBLEM:
    case CURLE_SSL_CIPHER:
    case CURLE_SSL_CACERT_BADFILE:
    case CURLE_SSL_ENGINE_NOTFOUND:
    case CURLE_SSL_ENGINE_SETFAILED:
    case CURLE_SSL_ENGINE_INITFAILED:
    case CURLE_SSL_SHUTDOWN_FAILED:
    case CURLE_SSL_CRL_BADFILE:
    case CURLE_SSL_ISSUER_ERROR:
    case CURLE_SSL_PINNEDPUBKEYNOTMATCH:
    case CURLE_SSL_INVALIDCERTSTATUS:
    case CURLE_SSL_CLIENTCERT:
      return true;
    default:
      return false;
  }
}

}  // namespace

// A failed file write is checked before the libcurl code. When the body callback returns 0 on a
// failed write, libcurl ends with a write error of its own, and that error would otherwise hide
// the disk problem.
FailureReason ReasonForTransfer(const TransferOutcome& outcome) {
  if (outcome.offline)
    return NoRouteReason();
  // A cancel seen by the transfer-info callback comes back as CURLE_ABORTED_BY_CALLBACK, so that
  // code counts as cancelled even when the flag was not recorded.
  if (outcome.cancelled || outcome.code == CURLE_ABORTED_BY_CALLBACK)
    return CancelledReason();
  if (!outcome.performed)
    return {"not-started", "the download could not be started"};
  if (outcome.writeError != 0)
    return DiskReason(outcome.writeError);
  const std::string& error = outcome.error;
  switch (outcome.code) {
    case CURLE_OK:
      break;
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_COULDNT_RESOLVE_PROXY:
      return WithCurlText("name-not-resolved",
                          "the server's name could not be resolved", error);
    case CURLE_OPERATION_TIMEDOUT:
      // The connect time-out covers the name's lookup too.
      if (std::string_view(error).starts_with("Resolving timed out"))
        return WithCurlText("name-not-resolved",
                            "the name server did not answer in time", error);
      // With body bytes already in, a time-out falls through to the status and length checks
      // below. For example, 300 of 1000 bytes yields cut-off rather than timed-out.
      if (outcome.received > 0)
        break;  // a cut-off download, below
      return WithCurlText("timed-out", "the server did not answer in time",
                          error);
    case CURLE_COULDNT_CONNECT:
      if (outcome.connectError == ECONNREFUSED)
        return WithCurlText("connection-refused",
                            "the server refused the connection", error);
      // An unreachable network or host reuses the no-route code and words, with libcurl's text
      // added. A page then sees the same code as when the connectivity check failed up front.
      if (outcome.connectError == ENETUNREACH ||
          outcome.connectError == EHOSTUNREACH) {
        const FailureReason noRoute = NoRouteReason();
        return WithCurlText(noRoute.code, noRoute.words, error);
      }
      return WithCurlText("no-connection", "the server could not be reached",
                          error);
    // CURLE_OK, and any code that is not a TLS failure, is judged by the HTTP status and byte
    // counts instead.
    default:
      if (IsTlsFailure(outcome.code))
        return WithCurlText("tls", "the secure connection failed", error);
      break;
  }
  // Status 0 means no final answer was read and is left to the later checks. For example, 404
  // gives "HTTP status 404" with a status value of 404.
  if (outcome.httpStatus != 0 &&
      (outcome.httpStatus < 200 || outcome.httpStatus > 299)) {
    return {"http-status",
            "the server answered with HTTP status " +
                std::to_string(outcome.httpStatus),
            {{"status", int64_t{outcome.httpStatus}}}};
  }
  if (outcome.lengthRefused) {
    return {"length-refused",
            "the server's answer had no usable length, or a larger one than "
            "is accepted"};
  }
  // expected stays -1 until a Content-Length is accepted, so this check only applies after one was
  // read. A transfer that got every byte and still failed ends at transfer-failed.
  if (outcome.expected >= 0 && outcome.received < outcome.expected) {
    return {"cut-off",
            "the download was cut off after " +
                std::to_string(outcome.received) + " of " +
                std::to_string(outcome.expected) + " bytes",
            {{"received", int64_t{outcome.received}},
             {"expected", int64_t{outcome.expected}}}};
  }
  return WithCurlText("transfer-failed", "the download failed", error);
}

FailureReason NoRouteReason() {
  return {"no-route", "no network route to the server"};
}

FailureReason CancelledReason() {
  return {"cancelled", "cancelled by Stop or by the program's end"};
}

FailureReason DigestMismatchReason() {
  return {"digest-mismatch",
          "the archive's SHA-256 is not the one the server's list gives"};
}

// An absent signature carries no detail. An invalid one carries the verifier's `why` both in the
// words and as the detail value.
FailureReason SignatureReason(bool present, const std::string& why) {
  if (!present)
    return {"no-signature", "the server's list has no signature"};
  return {"signature-invalid",
          "the server's list's signature is not valid (" + why + ")",
          {{"detail", why}}};
}

FailureReason NotAnArchiveReason(ZipResult result) {
  return {"not-an-archive",
          "the download is not a zip archive that can be "
          "read (" +
              std::string(ZipResultText(result)) + ")"};
}

// A full disk while unpacking reports the same disk-full reason as one while downloading, so the
// index and zip result are dropped.
FailureReason EntryReason(int64_t index, ZipResult result, bool diskFull) {
  if (diskFull)
    return DiskReason(ENOSPC);
  return {"damaged-entry",
          "entry " + std::to_string(index) +
              " of the archive could not be unpacked (" +
              std::string(ZipResultText(result)) + ")",
          {{"entry", index}}};
}

FailureReason CopyReason() {
  return {"copy-failed",
          "the installed files could not be copied for the update"};
}

FailureReason TooLongReason() {
  return {"too-long", "the package's folder or address is too long"};
}

FailureReason DigestMalformedReason() {
  return {"digest-malformed",
          "the server's list gives a malformed SHA-256 for it"};
}

FailureReason FolderReason() {
  return {"folder-failed", "the package's folder could not be made or opened"};
}

FailureReason SwapReason() {
  return {"swap-failed", "the new files could not be put in place"};
}

}  // namespace packages
