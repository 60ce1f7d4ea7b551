#include "packages/progress_text.h"

#include <chrono>
#include <cstdint>
#include <thread>

namespace packages {
namespace {

constexpr size_t kMaxDisplayName = 79;
constexpr auto kProgressPause = std::chrono::milliseconds(5);

}  // namespace

std::string CutUtf8(std::string_view text, size_t limit) {
  if (text.size() <= limit)
    return std::string(text);
  size_t end = limit;
  while (end > 0 && (static_cast<uint8_t>(text[end]) & 0xC0) == 0x80)
    --end;
  return std::string(text.substr(0, end));
}

std::string EscapeForString(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      default:
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F) {
          static constexpr char kHex[] = "0123456789abcdef";
          out += "\\u00";
          out += kHex[(c >> 4) & 0xF];
          out += kHex[c & 0xF];
        } else if (text.substr(i, 2) == "\xE2\x80" && i + 2 < text.size() &&
                   (text[i + 2] == '\xA8' || text[i + 2] == '\xA9')) {
          // Line and paragraph separators end a script line in older
          // engines.
          out += text[i + 2] == '\xA8' ? "\\u2028" : "\\u2029";
          i += 2;
        } else {
          out += c;
        }
    }
  }
  return out;
}

std::string ProgressScript(int percent, std::string_view text) {
  return "ProgressUpdate(" + std::to_string(percent) + ", \"" +
         EscapeForString(text) + "\");";
}

void ReportProgress(const ProgressCallback& progress,
                    std::string_view text,
                    int percent) {
  if (!progress)
    return;
  progress(percent, text);
  std::this_thread::sleep_for(kProgressPause);
}

std::string DisplayNameForUrl(std::string_view url) {
  std::string_view name = "zuvizuv_home";
  const size_t package = url.find("/FW_");
  const size_t list = url.find("DEVICE_");
  if (package != std::string_view::npos) {
    const size_t start = package + 1;
    // Up to the character before the one that precedes the last '/': the
    // "//" of package addresses.
    const size_t lastSlash = url.rfind('/');
    if (lastSlash > start + 1)
      name = url.substr(start, lastSlash - 1 - start);
    else
      name = url.substr(start);
  } else if (list != std::string_view::npos) {
    name = url.substr(list);
  }
  return CutUtf8(name, kMaxDisplayName);
}

}  // namespace packages
