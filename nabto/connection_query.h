#ifndef NABTO_CONNECTION_QUERY_H_
#define NABTO_CONNECTION_QUERY_H_

// A query inside a device's connection: one on the wire at a time, resent
// until answered or acknowledged. For the engine's own files only.

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include "nabto/stream_engine.h"

namespace nabto {

// The notify code of a query's acknowledgement.
inline constexpr uint32_t kQueryAcknowledged = 3;

struct StreamEngine::PendingQuery {
  uint16_t sequence = 0;
  std::string plaintext;
  std::vector<std::chrono::milliseconds> waits;
  size_t sends = 0;
  bool acknowledged = false;
  bool done = false;
  Clock::time_point due;
  Clock::time_point deadline;
  QueryResult result;
};

// Wakes the caller waiting on `answered` (an eventfd), if any.
void WakeQueryCaller(int answered);

}  // namespace nabto

#endif  // NABTO_CONNECTION_QUERY_H_
