#ifndef BROWSER_CHECK_H_
#define BROWSER_CHECK_H_

#include <cstdlib>

#include "platform/message_log.h"

// Internal consistency failures are fatal: log where and what, then stop.
#define VARNO_CHECK(condition, source)                              \
  do {                                                              \
    if (!(condition)) {                                             \
      platform::LogMessage("[FATAL:%s] Check failed: %s. ", source, \
                           #condition);                             \
      std::abort();                                                 \
    }                                                               \
  } while (false)

#endif  // BROWSER_CHECK_H_
