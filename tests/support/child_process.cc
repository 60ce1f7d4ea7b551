#include "tests/support/child_process.h"

#include <signal.h>
#include <sys/wait.h>

#include <algorithm>
#include <cerrno>
#include <thread>

namespace test_support {

std::optional<int> WaitForChild(pid_t pid, std::chrono::milliseconds deadline) {
  const auto until = std::chrono::steady_clock::now() + deadline;
  auto pause = std::chrono::milliseconds(1);
  for (;;) {
    int status = 0;
    const pid_t ended = waitpid(pid, &status, WNOHANG);
    if (ended == pid)
      return status;
    if (ended < 0 && errno != EINTR)
      return 0;  // Not our child, or already reaped: nothing to wait for.
    if (std::chrono::steady_clock::now() >= until)
      return std::nullopt;
    std::this_thread::sleep_for(pause);
    pause = std::min(pause * 2, std::chrono::milliseconds(50));
  }
}

int EndChild(pid_t pid, std::chrono::milliseconds grace) {
  kill(pid, SIGTERM);
  if (const auto status = WaitForChild(pid, grace))
    return *status;
  kill(pid, SIGKILL);
  // SIGKILL cannot be caught, ignored or held off by a stop; the bound only
  // guards against a child stuck in the kernel.
  return WaitForChild(pid, std::chrono::seconds(30)).value_or(0);
}

}  // namespace test_support
