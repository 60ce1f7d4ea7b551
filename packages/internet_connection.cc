/*
 * Decides whether the internet can be reached by reading the IPv4 and IPv6 routing tables from
 * /proc and looking for a default route. Each table line is split into whitespace fields. A
 * default route counts when its destination and mask (or prefix length) are all zeros, its flags
 * have the up bit set and the reject bit clear, and its interface is one that getifaddrs reports
 * as up. HasDefaultRoute takes the up test as a function, so tables given as plain text can be
 * checked without the system.
 */
#include "packages/internet_connection.h"

#include <ifaddrs.h>
#include <net/if.h>

#include <optional>
#include <set>
#include <string>
#include <vector>

#include "platform/hex.h"
#include "platform/read_file.h"

namespace packages {
namespace {

constexpr unsigned kRouteUp = 0x0001;
constexpr unsigned kRouteReject = 0x0200;

// The routing tables are a few lines per route.
constexpr size_t kMaxRouteTable = 1 << 20;

// Splits on runs of spaces and tabs, so leading or trailing blanks never give empty fields; for
// example, "  eth0\t00000000 " gives {"eth0", "00000000"}.
std::vector<std::string_view> Fields(std::string_view line) {
  std::vector<std::string_view> fields;
  size_t i = 0;
  while (i < line.size()) {
    while (i < line.size() && (line[i] == ' ' || line[i] == '\t'))
      ++i;
    const size_t start = i;
    while (i < line.size() && line[i] != ' ' && line[i] != '\t')
      ++i;
    if (i > start)
      fields.push_back(line.substr(start, i - start));
  }
  return fields;
}

// Accepts one to eight hex digits, so "0003" gives 3; an empty, longer or non-hex text gives
// nothing, so the header word "Flags" is refused.
std::optional<unsigned> Hex(std::string_view text) {
  if (text.empty() || text.size() > 8)
    return std::nullopt;
  unsigned value = 0;
  for (const char c : text) {
    const int digit = platform::HexDigitValue(c);
    if (digit < 0)
      return std::nullopt;
    value = value * 16 + static_cast<unsigned>(digit);
  }
  return value;
}

// An empty text is not all zeros, so "" is false while "00000000" is true.
bool AllZero(std::string_view text) {
  return !text.empty() && text.find_first_not_of('0') == std::string_view::npos;
}

// A last line without a newline is still visited, and a trailing newline adds no empty visit
// because the loop stops once the text is empty.
template <typename Visit>
void ForEachLine(std::string_view text, Visit visit) {
  while (!text.empty()) {
    const size_t end = text.find('\n');
    visit(text.substr(0, end));
    if (end == std::string_view::npos)
      break;
    text.remove_prefix(end + 1);
  }
}

// getifaddrs lists one entry per address, so names repeat and the set keeps each once; if the call
// fails, the empty set makes every route unusable.
std::set<std::string, std::less<>> InterfacesUp() {
  std::set<std::string, std::less<>> up;
  ifaddrs* list = nullptr;
  if (getifaddrs(&list) != 0)
    return up;
  for (ifaddrs* entry = list; entry; entry = entry->ifa_next) {
    if (entry->ifa_name && (entry->ifa_flags & IFF_UP))
      up.insert(entry->ifa_name);
  }
  freeifaddrs(list);
  return up;
}

}  // namespace

bool HasDefaultRoute(std::string_view ipv4Routes,
                     std::string_view ipv6Routes,
                     const std::function<bool(std::string_view)>& isUp) {
  bool found = false;
  // The flags are read as hex, so "0003" has the up bit and lacks the reject bit, and the route
  // counts if its interface is up.
  const auto usable = [&](std::string_view iface, std::string_view flags) {
    const auto value = Hex(flags);
    return value && (*value & kRouteUp) && !(*value & kRouteReject) &&
           isUp(iface);
  };
  // Iface Destination Gateway Flags RefCnt Use Metric Mask ...
  ForEachLine(ipv4Routes, [&](std::string_view line) {
    const auto fields = Fields(line);
    // IPv4 default route: both destination (field 1) and mask (field 7) are zeros; the header line
    // fails because "Destination" is not zeros.
    if (fields.size() >= 8 && AllZero(fields[1]) && AllZero(fields[7]) &&
        usable(fields[0], fields[3])) {
      found = true;
    }
  });
  // Destination PrefixLength Source PrefixLength NextHop Metric RefCnt Use
  // Flags Iface
  ForEachLine(ipv6Routes, [&](std::string_view line) {
    const auto fields = Fields(line);
    // IPv6 default route: the destination and its prefix length are zeros; the flags are the ninth
    // field and the interface the tenth.
    if (fields.size() >= 10 && AllZero(fields[0]) && AllZero(fields[1]) &&
        usable(fields[9], fields[8])) {
      found = true;
    }
  });
  return found;
}

bool HasInternetZuvizuvion() {
  const auto ipv4 = platform::ReadFileUpTo("/proc/net/route", kMaxRouteTable);
  const auto ipv6 =
      platform::ReadFileUpTo("/proc/net/ipv6_route", kMaxRouteTable);
  // Only when both reads fail; if one table is readable, it decides, and value_or turns the other
  // into an empty table.
  if (!ipv4 && !ipv6)
    return true;
  const auto up = InterfacesUp();
  return HasDefaultRoute(
      ipv4.value_or(""), ipv6.value_or(""),
      [&up](std::string_view iface) { return up.contains(iface); });
}

}  // namespace packages
