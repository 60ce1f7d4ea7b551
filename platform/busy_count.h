#ifndef PLATFORM_BUSY_COUNT_H_
#define PLATFORM_BUSY_COUNT_H_

#include <atomic>

namespace platform {

// Running device fetches and package downloads; remote-access shutdown
// waits until it is back to zero.
inline std::atomic<int>& BusyCount() {
  static std::atomic<int> count{0};
  return count;
}

// Raises the count for the life of a scope, on every path out of it.
class BusyScope {
 public:
  BusyScope() { BusyCount().fetch_add(1); }
  ~BusyScope() { BusyCount().fetch_sub(1); }
  BusyScope(const BusyScope&) = delete;
  BusyScope& operator=(const BusyScope&) = delete;
};

}  // namespace platform

#endif  // PLATFORM_BUSY_COUNT_H_
