#ifndef PLATFORM_QUERY_VALUE_H_
#define PLATFORM_QUERY_VALUE_H_

#include <string>
#include <string_view>

namespace platform {

// `value` fit to stand after "name=" in a page address: every byte but
// letters, digits and -._~ becomes %XX, so the value can end neither the
// query nor the path ("#", "&", "/", "?") nor be read as an escape ("%").
std::string EncodeQueryValue(std::string_view value);

}  // namespace platform

#endif  // PLATFORM_QUERY_VALUE_H_
