#ifndef PLATFORM_HTML_TEXT_H_
#define PLATFORM_HTML_TEXT_H_

#include <string>
#include <string_view>

namespace platform {

// `text` made safe inside an HTML element or a quoted attribute value.
std::string EscapeHtml(std::string_view text);

}  // namespace platform

#endif  // PLATFORM_HTML_TEXT_H_
