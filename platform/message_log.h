#ifndef PLATFORM_MESSAGE_LOG_H_
#define PLATFORM_MESSAGE_LOG_H_

#include <cstddef>
#include <optional>
#include <string>
#include <vector>

namespace platform {

// Opens (creating the folder, mode 0700) the log in `folder` (ending with
// "/"); false when it cannot. Until then, and when it fails, messages go to
// standard error only.
bool OpenMessageLog(const std::string& folder);

// The log folder of this process's environment: state folder + base name +
// "/"; nullopt when there is none.
std::optional<std::string> MessageLogFolder();

// One message, printf-style: written to standard error exactly as today
// (text + "\n"), and to the log file as one line with a local date and time
// in front ("2026-12-13 16:20:05 ").
void LogMessage(const char* format, ...) __attribute__((format(printf, 1, 2)));

// The log file's path; empty when no log is open.
std::string MessageLogPath();

// The last `count` lines of the log (the rotated file's included), oldest
// first; empty when none.
std::vector<std::string> LastLoggedLines(size_t count);

// The log for a page: {"path":"...","lines":["...",...]} with the last
// `count` lines; the path is "" when no log is open.
std::string MessageLogJson(size_t count);

}  // namespace platform

#endif  // PLATFORM_MESSAGE_LOG_H_
