#ifndef BRIDGE_CUSTOM_PARAMETER_H_
#define BRIDGE_CUSTOM_PARAMETER_H_

#include <optional>
#include <string>
#include <string_view>

namespace bridge {

// Longest executable base name that the custom parameter carries.
inline constexpr size_t kMaxCustomNameBytes = 199;

// False for the product's own names: those beginning with "VARNOC", "MAVel"
// or "VARNOZuvizuv" (exact bytes, case-sensitive).
bool TakesCustomParameter(std::string_view baseName);

// What window addresses get appended: "&custom=" and the base name as a
// query value, or nothing for the product's own names. Refused (nullopt)
// for a name over kMaxCustomNameBytes, rather than cut.
std::optional<std::string> CustomParameter(std::string_view baseName);

}  // namespace bridge

#endif  // BRIDGE_CUSTOM_PARAMETER_H_
