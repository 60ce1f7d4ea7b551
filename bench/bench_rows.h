#ifndef BENCH_BENCH_ROWS_H_
#define BENCH_BENCH_ROWS_H_

// What the benchmark programs share: their output rows and the figures
// they take.

#include <sys/resource.h>

#include <algorithm>
#include <cstdio>
#include <string>
#include <vector>

namespace bench {

// One row of the table scripts/bench prints: comparison, ratio, target,
// detail, tab-separated, flushed so a run cut short keeps its rows.
inline void Row(const std::string& what,
                double ratio,
                const char* target,
                const std::string& detail) {
  std::printf("%s\t%.2f\t%s\t%s\n", what.c_str(), ratio, target,
              detail.c_str());
  std::fflush(stdout);
}

inline double Median(std::vector<double> values) {
  if (values.empty())
    return 0;
  std::sort(values.begin(), values.end());
  return values[values.size() / 2];
}

// The process's CPU time so far, user and system, in seconds.
inline double CpuSeconds() {
  rusage usage;
  getrusage(RUSAGE_SELF, &usage);
  return static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
         static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) /
             1e6;
}

}  // namespace bench

#endif  // BENCH_BENCH_ROWS_H_
