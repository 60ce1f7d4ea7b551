#ifndef TESTS_PACKAGE_UPDATES_TEST_SUPPORT_H_
#define TESTS_PACKAGE_UPDATES_TEST_SUPPORT_H_

#include <sys/types.h>

#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "packages/install_report.h"

namespace packages {

// A temporary folder, removed with everything below it.
class TempFolder {
 public:
  TempFolder();
  ~TempFolder();
  const std::string& path() const { return path_; }  // ends with "/"

 private:
  std::string path_;
};

std::string ReadFile(const std::string& path);
void WriteFile(const std::string& path, const std::string& text);
bool Exists(const std::string& path);

// The real update server of tools/update_server on 127.0.0.1, serving its
// own folder, with a test CA made by openssl. One per test program.
class UpdateServer {
 public:
  static UpdateServer& Get();

  // The folder it serves.
  const std::string& root() const { return root_.path(); }
  std::string CaFile() const { return certs_.path() + "ca.pem"; }
  // "https://127.0.0.1:<port>/" plus `path`.
  std::string Url(const std::string& path) const;
  // The same on the port whose certificate nobody signed.
  std::string WrongCertificateUrl(const std::string& path) const;
  // Sample packages below root()/mavel/, each "NAME:VERSION[:EXTRA]".
  void MakePackages(const std::vector<std::string>& packages) const;
  // The public key (PEM) of the server's list signing key.
  std::string PublicKeyFile() const {
    return certs_.path() + "list-signing.pub.pem";
  }
  // Writes `list`.sig, the signature of the list file at `list`.
  void SignList(const std::string& list) const;
  // The request log, one JSON line per request.
  std::string Requests() const;

 private:
  UpdateServer();
  ~UpdateServer();

  TempFolder root_;
  TempFolder certs_;
  TempFolder state_;
  pid_t pid_ = -1;
  int port_ = 0;
  int wrongPort_ = 0;
};

// Records every progress step from any thread, as the page's script;
// waits for a step that matches.
class RecordingFrame {
 public:
  void ExecuteJavaScript(const std::string& code);

  std::vector<std::string> Scripts();
  // Blocks until a recorded script contains `part`; fails the test after a
  // minute.
  void WaitFor(const std::string& part);

 private:
  std::mutex mutex_;
  std::condition_variable added_;
  std::vector<std::string> scripts_;
};

// Records answers: "ok", "Failed", "refused", or any text.
class RecordingCallback {
 public:
  void Success(const std::string& response);

  // The first answer; "" and a test failure after a minute without one.
  std::string WaitForAnswer();
  // Waits for `count` answers (or a minute) and returns them all.
  std::vector<std::string> WaitForAnswers(size_t count);
  std::vector<std::string> Answers();

 private:
  std::mutex mutex_;
  std::condition_variable answered_;
  std::vector<std::string> answers_;
};

// Runs a python script with `arguments` (a minute at most); a failure
// fails the test.
void RunPython(const std::string& script,
               const std::vector<std::string>& arguments);

// Progress steps recorded in `frame` (nothing when null).
ProgressCallback ProgressTo(std::shared_ptr<RecordingFrame> frame);
// Run results recorded in `callback`.
ResultCallback AnswerTo(std::shared_ptr<RecordingCallback> callback);

}  // namespace packages

#endif  // TESTS_PACKAGE_UPDATES_TEST_SUPPORT_H_
