#ifndef PACKAGES_FAILURE_REASON_H_
#define PACKAGES_FAILURE_REASON_H_

#include <cstdint>
#include <string>
#include <variant>
#include <vector>

#include "packages/http_downloader.h"
#include "packages/zip_result.h"

namespace packages {

// Why something the updater tried did not work, for the report a page
// shows: `code` stays the same from release to release (pages and their
// translations key on it), `words` say it in English.
struct FailureReason {
  // What the words hold that a translation needs: numbers, and text such
  // as libcurl's that stays untranslated ("detail").
  struct Value {
    std::string name;
    std::variant<int64_t, std::string> value;

    bool operator==(const Value&) const = default;
  };

  std::string code;
  std::string words;
  std::vector<Value> values = {};

  bool operator==(const FailureReason&) const = default;
};

// Why a download ended without its whole body, from what libcurl and the
// transfer said. `outcome.httpStatus` outside 200-299 counts as a failure
// too.
FailureReason ReasonForTransfer(const TransferOutcome& outcome);

FailureReason NoRouteReason();
FailureReason CancelledReason();
FailureReason DigestMismatchReason();
// The list's signature: missing, or not verified (`why` in the verifier's
// words).
FailureReason SignatureReason(bool present, const std::string& why);
// An archive that could not be opened as one.
FailureReason NotAnArchiveReason(ZipResult result);
// Entry `index` of an archive could not be unpacked; `diskFull` when the
// disk had no room left.
FailureReason EntryReason(int64_t index, ZipResult result, bool diskFull);
// The installed files could not be copied into the staging folder.
FailureReason CopyReason();
// The package's folder or address is longer than an install takes.
FailureReason TooLongReason();
// The server's list gives a SHA-256 field that is not one.
FailureReason DigestMalformedReason();
// The package's folder (or its staging folder) could not be made or
// opened.
FailureReason FolderReason();
// The unpacked files could not be swapped in.
FailureReason SwapReason();

}  // namespace packages

#endif  // PACKAGES_FAILURE_REASON_H_
