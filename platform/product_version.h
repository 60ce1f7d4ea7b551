#ifndef PLATFORM_PRODUCT_VERSION_H_
#define PLATFORM_PRODUCT_VERSION_H_

#include <optional>
#include <string>

namespace platform {

// The product version compiled in from the build ("2.0.3.0"); empty when the
// build carried none.
std::optional<std::string> ProductVersion();

// The product's own name: window titles, the user agent.
inline constexpr char kProductName[] = "VARNOZuvizuv";

}  // namespace platform

#endif  // PLATFORM_PRODUCT_VERSION_H_
