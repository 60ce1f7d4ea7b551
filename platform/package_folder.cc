/*
 * Builds and parses package folder names "FW_<major>_<minor>". For example, PackageFolderName(2,
 * 5) gives "FW_2_05". Parsing gives {2, 5} for both "FW_2_05" and "FW_2_5". It rejects
 * "FW_1234_01" and "FW_2_005" on their digit counts.
 */
#include "platform/package_folder.h"

#include <algorithm>
#include <cstdio>

#include "platform/decimal_number.h"

namespace platform {

std::string PackageFolderName(int major, int minor) {
  char name[40];
  std::snprintf(name, sizeof name, "FW_%d_%02d", major, minor);
  return name;
}

std::optional<std::pair<int, int>> ParsePackageFolderName(
    std::string_view text) {
  if (!text.starts_with("FW_"))
    return std::nullopt;
  text.remove_prefix(3);
  // The first underscore splits the numbers, so "FW_1_2_3" leaves "2_3" as the minor, which the
  // digit check rejects.
  const size_t underscore = text.find('_');
  if (underscore == std::string_view::npos)
    return std::nullopt;
  const auto number = [](std::string_view digits,
                         size_t most) -> std::optional<int> {
    // Only ASCII digits pass, and no more than `most` of them. A sign or a space is therefore
    // refused here, whatever ParseDecimal would accept.
    if (digits.empty() || digits.size() > most ||
        !std::all_of(digits.begin(), digits.end(),
                     [](char c) { return c >= '0' && c <= '9'; })) {
      return std::nullopt;
    }
    const auto value = ParseDecimal(digits, 0, 999);
    if (!value)
      return std::nullopt;
    return static_cast<int>(*value);
  };
  const auto major = number(text.substr(0, underscore), 3);
  const auto minor = number(text.substr(underscore + 1), 2);
  if (!major || !minor)
    return std::nullopt;
  return std::pair{*major, *minor};
}

}  // namespace platform
