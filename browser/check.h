#ifndef BROWSER_CHECK_H_
#define BROWSER_CHECK_H_

#include <cstdio>
#include <cstdlib>

// Internal consistency failures are fatal: log where and what, then stop.
#define VARNO_CHECK(condition, source)                                  \
  do {                                                                  \
    if (!(condition)) {                                                 \
      std::fprintf(stderr, "[FATAL:%s] Check failed: %s. \n", source, \
                   #condition);                                        \
      std::fflush(stderr);                                              \
      std::abort();                                                     \
    }                                                                   \
  } while (false)

#endif  // BROWSER_CHECK_H_
