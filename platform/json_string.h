#ifndef PLATFORM_JSON_STRING_H_
#define PLATFORM_JSON_STRING_H_

#include <string>
#include <string_view>

namespace platform {

// `bytes` as the inside of a double-quoted JSON string, fit to stand in a
// page script as well: '"', '\\', control characters, DEL and the line and
// paragraph separators (which end a script line in older engines) are
// escaped; valid UTF-8 passes through; a byte that is not part of valid
// UTF-8 becomes \u00XX (its Latin-1 reading), so the result is valid UTF-8
// whatever a device, a server or a page sent.
std::string EscapeJsonString(std::string_view bytes);

// The same with its quotes, appended to `out`.
void AppendJsonString(std::string& out, std::string_view bytes);

}  // namespace platform

#endif  // PLATFORM_JSON_STRING_H_
