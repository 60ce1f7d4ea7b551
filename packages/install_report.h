#ifndef PACKAGES_INSTALL_REPORT_H_
#define PACKAGES_INSTALL_REPORT_H_

#include <functional>
#include <string_view>

#include "platform/answer_texts.h"

namespace packages {

// How far an install has got, called on the installing thread: the whole
// percent and the text to show beside it. Whoever starts the install decides
// where it goes; an empty one shows nothing.
using ProgressCallback =
    std::function<void(int percent, std::string_view text)>;

// How an update run, an install or a start request ended.
enum class UpdateResult {
  kOk,
  kFailed,
  // The list text of a start request does not parse; no run was made.
  kRefused,
};

// The answer of a finished update run, called once on the run's thread.
using ResultCallback = std::function<void(UpdateResult)>;

// "ok" or "Failed", the texts the page expects; kRefused has no text.
inline std::string_view ResultText(UpdateResult result) {
  return result == UpdateResult::kOk ? platform::kAnswerOk
                                     : platform::kAnswerFailed;
}

}  // namespace packages

#endif  // PACKAGES_INSTALL_REPORT_H_
