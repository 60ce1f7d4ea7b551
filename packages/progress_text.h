#ifndef PACKAGES_PROGRESS_TEXT_H_
#define PACKAGES_PROGRESS_TEXT_H_

#include <cstddef>
#include <string>
#include <string_view>

#include "packages/install_report.h"

namespace packages {

// Hands one step to `progress` and pauses 5 ms; with no callback it does
// nothing.
void ReportProgress(const ProgressCallback& progress,
                    std::string_view text,
                    int percent);

// "ProgressUpdate(percent, "text");", the page's progress call, with the
// text escaped for a script string.
std::string ProgressScript(int percent, std::string_view text);

// The short package name of a package or list URL, for progress texts.
std::string DisplayNameForUrl(std::string_view url);

// `url` with the user name and password it may carry shown as "***":
// messages are kept in a log file.
std::string UrlForMessages(std::string_view url);

// `text` cut to at most `limit` bytes without splitting a UTF-8 character.
std::string CutUtf8(std::string_view text, size_t limit);

}  // namespace packages

#endif  // PACKAGES_PROGRESS_TEXT_H_
