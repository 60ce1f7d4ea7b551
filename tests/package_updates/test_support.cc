/*
 * Supplies the helpers the package-update tests share: temporary folders removed on destruction,
 * whole-file read and write, one update server per test program run as a python3 child, and
 * recorders for progress scripts and result answers from any thread. The server singleton starts
 * the server script on three temporary folders (served root, certificates, state), then polls the
 * state folder for two port files before any URL can be built. MakePackages, SignList and
 * RunPython each spawn a child under `timeout` and block in waitpid until it exits. ProgressTo and
 * AnswerTo wrap the recorders as callbacks, and WaitFor and WaitForAnswers block on condition
 * variables for at most a minute.
 */
#include "tests/package_updates/test_support.h"

#include <spawn.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>
#include <utility>

#include <gtest/gtest.h>

#include "packages/http_downloader.h"
#include "tests/support/child_process.h"

// Handed to posix_spawnp so every child gets the test process's environment.
extern char** environ;

namespace packages {
namespace {

const std::string kServerScript =
    std::string(VARNO_SOURCE_DIR) + "/tools/update_server/update_server.py";
const std::string kPackageScript =
    std::string(VARNO_SOURCE_DIR) + "/tools/update_server/make_packages.py";

// The argv pointers point into the strings of `arguments`, which must outlive the call;
// posix_spawnp searches PATH for argv[0]. The pid comes back without waiting, so each caller reaps
// its own child; a failure to start throws.
pid_t Spawn(const std::vector<std::string>& arguments) {
  std::vector<char*> argv;
  for (const std::string& argument : arguments)
    argv.push_back(const_cast<char*>(argument.c_str()));
  argv.push_back(nullptr);
  pid_t pid = -1;
  if (posix_spawnp(&pid, argv[0], nullptr, nullptr, argv.data(), environ) != 0)
    throw std::runtime_error("cannot start " + arguments[0]);
  return pid;
}

// Polls up to 600 times at 50 ms, about 30 seconds in all, and returns the first positive number
// read from `file`. An absent, empty or half-written file fails the read and is tried again; a
// server that has already exited is reaped by the WNOHANG wait and reported at once.
int WaitForPort(const std::string& file, pid_t server) {
  for (int i = 0; i < 600; ++i) {
    std::ifstream in(file);
    int port = 0;
    if (in >> port && port > 0)
      return port;
    int status = 0;
    if (waitpid(server, &status, WNOHANG) == server)
      throw std::runtime_error("the update server ended");
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  throw std::runtime_error("the update server did not start");
}

}  // namespace

// mkdtemp fills in the XXXXXX in place, so it needs the writable buffer of `pattern`; the trailing
// "/" lets callers append file names directly.
TempFolder::TempFolder() {
  std::string pattern =
      (std::filesystem::temp_directory_path() / "pkgtest.XXXXXX").string();
  if (!mkdtemp(pattern.data()))
    throw std::runtime_error("mkdtemp failed");
  path_ = pattern + "/";
}

TempFolder::~TempFolder() {
  // The error_code overload keeps a failed removal from throwing out of the destructor.
  std::error_code ignored;
  std::filesystem::remove_all(path_, ignored);
}

std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

void WriteFile(const std::string& path, const std::string& text) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << text;
}

bool Exists(const std::string& path) {
  return access(path.c_str(), F_OK) == 0;
}

UpdateServer& UpdateServer::Get() {
  // A function-local static is built on the first Get, with thread-safe initialisation, and
  // destroyed at program exit, which ends the server child.
  static UpdateServer server;
  return server;
}

UpdateServer::UpdateServer() {
  // The three TempFolder members are built before this body runs, so their paths already exist
  // when handed to the script.
  pid_ = Spawn({"python3", kServerScript, "--root", root_.path(), "--certs",
                certs_.path(), "--port-file", state_.path() + "port",
                "--wrong-port-file", state_.path() + "wrong-port",
                "--request-log", state_.path() + "requests", "--slow-chunk",
                "4000", "--slow-delay", "0.02"});
  // Both port files must appear; the second wait starts only after the first port is read.
  port_ = WaitForPort(state_.path() + "port", pid_);
  wrongPort_ = WaitForPort(state_.path() + "wrong-port", pid_);
}

UpdateServer::~UpdateServer() {
  if (pid_ > 0)
    test_support::EndChild(pid_);
}

std::string UpdateServer::Url(const std::string& path) const {
  return "https://127.0.0.1:" + std::to_string(port_) + "/" + path;
}

std::string UpdateServer::WrongCertificateUrl(const std::string& path) const {
  return "https://127.0.0.1:" + std::to_string(wrongPort_) + "/" + path;
}

void UpdateServer::MakePackages(const std::vector<std::string>& packages) const {
  // `timeout -k 10 120` stops the script after 120 seconds and kills it 10 seconds later if it is
  // still running; either outcome is a non-zero exit.
  std::vector<std::string> arguments = {"timeout", "-k", "10", "120", "python3",
                                        kPackageScript, root()};
  arguments.insert(arguments.end(), packages.begin(), packages.end());
  const pid_t pid = Spawn(arguments);
  int status = 0;
  waitpid(pid, &status, 0);
  // A child ended by a signal, or one exiting with any non-zero status, counts as a failure.
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0)
    throw std::runtime_error("make_packages failed");
}

void UpdateServer::SignList(const std::string& list) const {
  const pid_t pid = Spawn(
      {"timeout", "-k", "10", "60", "python3",
       std::string(VARNO_SOURCE_DIR) + "/tools/update_server/sign_list.py",
       certs_.path() + "list-signing.key", list});
  int status = 0;
  waitpid(pid, &status, 0);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0)
    throw std::runtime_error("sign_list failed");
}

std::string UpdateServer::Requests() const {
  return ReadFile(state_.path() + "requests");
}

void RecordingFrame::ExecuteJavaScript(const std::string& code) {
  std::lock_guard lock(mutex_);
  scripts_.push_back(code);
  // Waiters re-check their predicate under the mutex, so a notify that reaches no waiter loses
  // nothing.
  added_.notify_all();
}

std::vector<std::string> RecordingFrame::Scripts() {
  std::lock_guard lock(mutex_);
  return scripts_;
}

void RecordingFrame::WaitFor(const std::string& part) {
  std::unique_lock lock(mutex_);
  // The predicate scans every recorded script, so a step recorded before WaitFor was called also
  // counts.
  const bool seen = added_.wait_for(lock, std::chrono::minutes(1), [&] {
    for (const std::string& script : scripts_) {
      if (script.find(part) != std::string::npos)
        return true;
    }
    return false;
  });
  if (!seen)
    ADD_FAILURE() << "no progress step with \"" << part << "\"";
}

void RecordingCallback::Success(const std::string& response) {
  std::lock_guard lock(mutex_);
  answers_.push_back(response);
  answered_.notify_all();
}

std::string RecordingCallback::WaitForAnswer() {
  const auto answers = WaitForAnswers(1);
  // Empty only when no answer came within the minute.
  return answers.empty() ? std::string() : answers.front();
}

std::vector<std::string> RecordingCallback::WaitForAnswers(size_t count) {
  std::unique_lock lock(mutex_);
  if (!answered_.wait_for(lock, std::chrono::minutes(1),
                          [&] { return answers_.size() >= count; })) {
    ADD_FAILURE() << "waited a minute for " << count << " answers, got "
                  << answers_.size();
  }
  // Returned even after a timeout, so it may hold fewer than `count` answers.
  return answers_;
}

std::vector<std::string> RecordingCallback::Answers() {
  std::lock_guard lock(mutex_);
  return answers_;
}

void RunPython(const std::string& script,
               const std::vector<std::string>& arguments) {
  std::vector<std::string> command = {"timeout", "-k", "10", "60", "python3", "-c",
                                      script};
  command.insert(command.end(), arguments.begin(), arguments.end());
  const pid_t pid = Spawn(command);
  int status = 0;
  waitpid(pid, &status, 0);
  // EXPECT rather than ASSERT, so a failing script marks the test failed but does not stop it.
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0)
      << "python3 -c failed:\n" << script;
}

ProgressCallback ProgressTo(std::shared_ptr<RecordingFrame> frame) {
  if (!frame)
    return {};
  // The lambda shares ownership of the frame, keeping it alive for as long as the callback lives.
  return [frame = std::move(frame)](int percent, std::string_view text) {
    frame->ExecuteJavaScript(ProgressScript(percent, text));
  };
}

ResultCallback AnswerTo(std::shared_ptr<RecordingCallback> callback) {
  return [callback = std::move(callback)](UpdateResult result) {
    // kRefused is recorded as the literal "refused"; every other result goes through ResultText.
    callback->Success(result == UpdateResult::kRefused
                          ? "refused"
                          : std::string(ResultText(result)));
  };
}

}  // namespace packages
