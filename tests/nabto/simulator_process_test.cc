// The simulator helper ends its child even when the child does not act on
// SIGTERM, so that no test waits forever for it.

#include "tests/nabto/simulator_process.h"

#include <signal.h>

#include <chrono>
#include <future>
#include <memory>

#include <gtest/gtest.h>

namespace nabto_test {
namespace {

TEST(SimulatorProcessTest, ChildThatDoesNotActOnSigtermIsStillEnded) {
  auto simulator = std::make_unique<SimulatorProcess>(
      std::vector<std::string>{"--id", "stopped-1.nabto.example", "--port",
                               "0"},
      1);
  ASSERT_TRUE(simulator->started());
  const pid_t pid = simulator->pid();
  // Stopped, it holds SIGTERM pending for good; only SIGKILL ends it.
  ASSERT_EQ(kill(pid, SIGSTOP), 0);
  auto ended =
      std::async(std::launch::async, [&simulator] { simulator.reset(); });
  const bool inTime =
      ended.wait_for(std::chrono::seconds(60)) == std::future_status::ready;
  if (!inTime)
    kill(pid, SIGKILL);  // Frees the helper's wait so the test can end.
  ended.wait();
  EXPECT_TRUE(inTime) << "the helper still waited for its child after 60 s";
  // Reaped: no such process any more.
  EXPECT_NE(kill(pid, 0), 0);
}

}  // namespace
}  // namespace nabto_test
