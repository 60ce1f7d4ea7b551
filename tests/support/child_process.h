#ifndef TESTS_SUPPORT_CHILD_PROCESS_H_
#define TESTS_SUPPORT_CHILD_PROCESS_H_

#include <sys/types.h>

#include <chrono>
#include <optional>

namespace test_support {

// How long a child has to end after SIGTERM before it gets SIGKILL.
inline constexpr std::chrono::seconds kEndGrace{5};

// Waits up to `deadline` for the child to end and reaps it: its wait
// status, or nothing while it still runs.
std::optional<int> WaitForChild(pid_t pid, std::chrono::milliseconds deadline);

// Sends SIGTERM, then SIGKILL when the child has not ended within `grace`
// (it may ignore the signal, be stopped, or miss it), and reaps it. The
// wait status.
int EndChild(pid_t pid, std::chrono::milliseconds grace = kEndGrace);

}  // namespace test_support

#endif  // TESTS_SUPPORT_CHILD_PROCESS_H_
