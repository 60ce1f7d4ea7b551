#ifndef TESTS_NABTO_SIMULATOR_PROCESS_H_
#define TESTS_NABTO_SIMULATOR_PROCESS_H_

#include <sys/types.h>

#include <string>
#include <vector>

#include "nabto/endpoint.h"

namespace nabto_test {

// The real device simulator (tools/device_simulator) in a child process,
// started with `arguments` after the script; the devices it serves are read
// from the "listening HOST:PORT [ID]" lines it prints once bound. Ended
// when destroyed (SIGTERM, then SIGKILL after a grace). kNative runs tools/native_device instead
// (one device, no log).
class SimulatorProcess {
 public:
  struct Device {
    std::string id;
    nabto::Endpoint endpoint;
  };
  enum class Program { kPython, kNative };

  // Waits up to 20 s for `devices` listening lines.
  SimulatorProcess(const std::vector<std::string>& arguments,
                   size_t devices,
                   Program program = Program::kPython);
  ~SimulatorProcess();
  SimulatorProcess(const SimulatorProcess&) = delete;
  SimulatorProcess& operator=(const SimulatorProcess&) = delete;

  bool started() const { return !devices_.empty(); }
  const std::vector<Device>& devices() const { return devices_; }
  const nabto::Endpoint& endpoint() const { return devices_.front().endpoint; }
  // The raw-datagram echo endpoint, when started with --echo-port.
  const nabto::Endpoint& echo() const { return echo_; }
  // The JSON event lines of --log, which the helper always passes.
  std::string Log() const;
  pid_t pid() const { return pid_; }

 private:
  std::string folder_;
  pid_t pid_ = -1;
  std::vector<Device> devices_;
  nabto::Endpoint echo_;
};

std::string SimulatorDirectory();
// The native device's program.
std::string NativeDeviceProgram();

// How often `what` stands in `text`: events in a simulator's log.
size_t Count(const std::string& text, const std::string& what);

}  // namespace nabto_test

#endif  // TESTS_NABTO_SIMULATOR_PROCESS_H_
