#ifndef PLATFORM_FIRST_RUN_H_
#define PLATFORM_FIRST_RUN_H_

#include <optional>
#include <string>
#include <string_view>

#include "platform/data_folder.h"

namespace platform {

// The sample user interface installed beside the executable at `executable`
// (EXE/../share/varnozuvizuv/ui), when it holds a start page.
std::optional<std::string> InstalledUiFolder(std::string_view executable);

// The sample user interface of this process's installation.
std::optional<std::string> InstalledUiFolder();

struct CopyOutcome {
  bool ok = true;
  std::string path;  // what failed
  int error = 0;     // its errno
  // A line for the user; empty when ok.
  std::string Message(std::string_view from, std::string_view to) const;
};

// Copies the installed interface at `from` into the data folder `to`
// (created when missing) without replacing anything there. Every file goes
// through a temporary name and a rename; the start page comes last and only
// when everything else is in place, so an interrupted copy leaves no start
// page and the next start completes it.
CopyOutcome CopySampleUi(const std::string& from, const std::string& to);

// A short page saying where the start page is expected.
std::string NoStartPageHtml(std::string_view startPage);

}  // namespace platform

#endif  // PLATFORM_FIRST_RUN_H_
