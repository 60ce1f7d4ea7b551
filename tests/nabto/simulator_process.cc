/*
 * Runs the device simulator as a child process inside a fresh temporary folder: the Python script
 * with a --log file, or the native program alone. The child's standard output goes to a file. The
 * constructor polls that file every 20 ms for up to 20 s and collects the "listening" devices and
 * any "echo" endpoint. The destructor ends the child and removes the folder, and Log reads the log
 * file the script writes there.
 */
#include "tests/nabto/simulator_process.h"

#include <fcntl.h>
#include <spawn.h>
#include <stdlib.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "tests/support/child_process.h"

extern char** environ;

namespace nabto_test {
namespace {

std::string ReadWhole(const std::string& path) {
  std::ifstream in(path);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

}  // namespace

// The search resumes one past each match, so overlaps count: "aa" in "aaa" gives 2. An empty
// `what` matches at every position, giving text.size() + 1.
size_t Count(const std::string& text, const std::string& what) {
  size_t count = 0;
  for (size_t at = text.find(what); at != std::string::npos;
       at = text.find(what, at + 1)) {
    ++count;
  }
  return count;
}

std::string NativeDeviceProgram() {
  return VARNO_NATIVE_DEVICE;
}

std::string SimulatorDirectory() {
  return std::string(VARNO_SOURCE_DIR) + "/tools/device_simulator/";
}

SimulatorProcess::SimulatorProcess(const std::vector<std::string>& arguments,
                                   size_t devices,
                                   Program program) {
  char pattern[] = "/tmp/nabto-simulator-XXXXXX";
  // If no folder can be made, nothing starts, devices_ stays empty and started() is false.
  if (!mkdtemp(pattern))
    return;
  folder_ = pattern;
  const std::string out = folder_ + "/out";
  const std::string log = folder_ + "/log";
  const std::string script = SimulatorDirectory() + "device_simulator.py";
  std::vector<std::string> words = {"python3", script, "--log", log};
  // The native program replaces the whole word list, so it gets no --log; Log() then reads a
  // missing file and returns empty text.
  if (program == Program::kNative)
    words = {NativeDeviceProgram()};
  words.insert(words.end(), arguments.begin(), arguments.end());
  std::vector<char*> argv;
  // argv points into the strings of `words`, so `words` must stay unchanged until the spawn
  // returns.
  for (std::string& word : words)
    argv.push_back(word.data());
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, out.c_str(),
                                   O_WRONLY | O_CREAT | O_TRUNC, 0600);
  if (posix_spawnp(&pid_, words.front().c_str(), &actions, nullptr, argv.data(),
                   environ) != 0) {
    // A failed spawn leaves pid_ at -1, which skips the wait loop and the destructor's EndChild.
    pid_ = -1;
  }
  posix_spawn_file_actions_destroy(&actions);
  const bool wantsEcho =
      std::find(arguments.begin(), arguments.end(), "--echo-port") !=
      arguments.end();
  const auto deadline =
      std::chrono::steady_clock::now() + std::chrono::seconds(20);
  // The whole output file is read again on each pass and `found` is rebuilt from scratch. A
  // half-written last line whose endpoint does not parse is just skipped until a later pass.
  while (pid_ > 0 && std::chrono::steady_clock::now() < deadline) {
    std::istringstream lines(ReadWhole(out));
    std::vector<Device> found;
    bool echo = false;
    for (std::string line; std::getline(lines, line);) {
      std::istringstream words(line);
      std::string kind, where, id;
      words >> kind >> where >> id;
      const auto endpoint = nabto::ParseEndpoint(where);
      if (!endpoint)
        continue;
      if (kind == "listening")
        found.push_back({id, *endpoint});
      if (kind == "echo") {
        echo_ = *endpoint;
        echo = true;
      }
    }
    // Ready once at least `devices` listening lines appear, plus an echo line only if --echo-port
    // was passed. On timeout devices_ stays empty, but the child keeps running until the
    // destructor.
    if (found.size() >= devices && (echo || !wantsEcho)) {
      devices_ = std::move(found);
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

SimulatorProcess::~SimulatorProcess() {
  if (pid_ > 0)
    test_support::EndChild(pid_);
  if (!folder_.empty())
    std::filesystem::remove_all(folder_);
}

std::string SimulatorProcess::Log() const {
  return ReadWhole(folder_ + "/log");
}

}  // namespace nabto_test
