/*
 * Builds the window-address suffix naming the executable; it is left empty for names with any of
 * three fixed prefixes and refused for names over kMaxCustomNameBytes.
 */
#include "bridge/custom_parameter.h"

#include "platform/query_value.h"

namespace bridge {

bool TakesCustomParameter(std::string_view baseName) {
  constexpr std::string_view kOwnNames[] = {"VARNOC", "MAVel", "VARNOZuvizuv"};
  for (const std::string_view prefix : kOwnNames) {
    if (baseName.starts_with(prefix))
      return false;
  }
  return true;
}

std::optional<std::string> CustomParameter(std::string_view baseName) {
  if (!TakesCustomParameter(baseName))
    return std::string();
  if (baseName.size() > kMaxCustomNameBytes)
    return std::nullopt;
  return "&custom=" + platform::EncodeQueryValue(baseName);
}

}  // namespace bridge
