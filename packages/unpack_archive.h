#ifndef PACKAGES_UNPACK_ARCHIVE_H_
#define PACKAGES_UNPACK_ARCHIVE_H_

#include <functional>
#include <string>

#include "packages/failure_reason.h"
#include "packages/install_report.h"

namespace packages {

// Unpacks every entry of the zip archive at `zipPath` into `folder`,
// reporting one step per whole percent with `displayName`. With `whole`,
// any entry that does not unpack fails it. `stop` is asked between entries
// and fails it when true. `why`, when given, learns why it failed.
bool UnpackArchive(const std::string& zipPath,
                   const std::string& folder,
                   const std::string& displayName,
                   const ProgressCallback& progress,
                   bool whole,
                   const std::function<bool()>& stop,
                   FailureReason* why = nullptr);

}  // namespace packages

#endif  // PACKAGES_UNPACK_ARCHIVE_H_
