#ifndef PACKAGES_INTERNET_CONNECTION_H_
#define PACKAGES_INTERNET_CONNECTION_H_

#include <functional>
#include <string_view>

namespace packages {

// True when an interface that is up has a usable IPv4 or IPv6 default
// route, given the texts of /proc/net/route and /proc/net/ipv6_route.
bool HasDefaultRoute(std::string_view ipv4Routes,
                     std::string_view ipv6Routes,
                     const std::function<bool(std::string_view)>& isUp);

// The system's answer: is the internet reachable over IPv4 or IPv6? When
// the routing tables cannot be read at all, the download is tried.
bool HasInternetZuvizuvion();

}  // namespace packages

#endif  // PACKAGES_INTERNET_CONNECTION_H_
