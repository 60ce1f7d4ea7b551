/*
 * Builds the texts that progress and messages show. A URL's short package name is cut to 79 bytes
 * on a UTF-8 boundary. The page's script call is built with its text escaped. ReportProgress hands
 * a step to the callback and pauses. UrlForMessages hides any user name and password carried in a
 * URL.
 */
#include "packages/progress_text.h"
#include "platform/json_string.h"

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
  // Moves back over continuation bytes: for "aé" (61 C3 A9) with limit 2, byte A9 is skipped, C3
  // starts the character, and "a" is kept.
  while (end > 0 && (static_cast<uint8_t>(text[end]) & 0xC0) == 0x80)
    --end;
  return std::string(text.substr(0, end));
}

std::string ProgressScript(int percent, std::string_view text) {
  return "ProgressUpdate(" + std::to_string(percent) + ", \"" +
         platform::EscapeJsonString(text) + "\");";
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
  // Used when the URL contains neither "/FW_" nor "DEVICE_".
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

std::string UrlForMessages(std::string_view url) {
  const size_t scheme = url.find("://");
  if (scheme == std::string_view::npos)
    return std::string(url);
  const size_t host = scheme + 3;
  const std::string_view authority =
      url.substr(host, url.find_first_of("/?#", host) - host);
  const size_t at = authority.rfind('@');
  if (at == std::string_view::npos)
    return std::string(url);
  return std::string(url.substr(0, host)) + "***" +
         std::string(url.substr(host + at));
}

}  // namespace packages
