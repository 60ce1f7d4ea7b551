#ifndef BRIDGE_PAGE_TEXTS_H_
#define BRIDGE_PAGE_TEXTS_H_

#include <string>
#include <string_view>

namespace bridge {

// The name of a network load error code ("ERR_FAILED" for -2), or "UNKNOWN".
std::string_view GetErrorName(int code);

// A data address that loads `text` (UTF-8) as `mimeType`: "data:", the type,
// ";base64," and the Base64 of the text with every character but letters,
// digits and -_.!~*'() percent-escaped.
std::string GetDataAddress(std::string_view text, std::string_view mimeType);

}  // namespace bridge

#endif  // BRIDGE_PAGE_TEXTS_H_
