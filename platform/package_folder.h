#ifndef PLATFORM_PACKAGE_FOLDER_H_
#define PLATFORM_PACKAGE_FOLDER_H_

#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace platform {

// A package's folder in the data folder, named after its firmware's major
// and minor number: "FW_<major>_<minor, at least two digits>".
std::string PackageFolderName(int major, int minor);

// Major and minor of a package text "FW_<major>_<minor>" as a page gives
// it: one to three digits, then one or two; nothing for anything else.
std::optional<std::pair<int, int>> ParsePackageFolderName(
    std::string_view text);

}  // namespace platform

#endif  // PLATFORM_PACKAGE_FOLDER_H_
