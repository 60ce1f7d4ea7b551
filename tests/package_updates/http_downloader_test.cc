/*
 * Runs HttpDownloader against the shared local UpdateServer, which serves files from its root over
 * TLS signed by a test CA. The tests check the progress scripts sent to a RecordingFrame,
 * replacement of an existing target file, and exact standard error and standard output for fault
 * modes. They also cover the TransferOutcome libcurl leaves behind, the offline check, certificate
 * verification, and the size limit of DownloadText. Each test writes into its own TempFolder,
 * while files under the server root persist across tests.
 */
#include "packages/http_downloader.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <memory>
#include <random>
#include <string>
#include <vector>

#include "tests/package_updates/test_support.h"

namespace packages {
namespace {

using testing::internal::CaptureStderr;
using testing::internal::CaptureStdout;
using testing::internal::GetCapturedStderr;
using testing::internal::GetCapturedStdout;

// The generator is seeded with the size, so equal sizes always give equal bytes. Each byte keeps
// the low 8 bits of one mt19937 output.
std::string RandomBytes(size_t size) {
  std::mt19937 random(size);
  std::string bytes(size, '\0');
  for (char& byte : bytes)
    byte = static_cast<char>(random());
  return bytes;
}

// Adds the test server's CA and forces hasInternet to true, so results do not depend on the host's
// routes or trust store.
HttpDownloader TrustingDownloader() {
  HttpDownloader::Options options;
  options.extraCaFile = UpdateServer::Get().CaFile();
  options.hasInternet = [] { return true; };
  return HttpDownloader(options);
}

class HttpDownloaderTest : public testing::Test {
 protected:
  // Rewrites the fixture files before each test. A mkdir failure because the folder already exists
  // is ignored.
  void SetUp() override {
    const std::string& root = server_.root();
    mkdir((root + "f").c_str(), 0755);
    WriteFile(root + "f/small.bin", small_);
    WriteFile(root + "f/empty.bin", "");
  }

  // The server is one shared instance, so anything written under its root stays for later tests.
  UpdateServer& server_ = UpdateServer::Get();
  const std::string small_ = RandomBytes(10000);
  TempFolder out_;
};

// Expects one connecting script, then exactly one script per percent from 0 to 100, with no
// repeats and none skipped.
TEST_F(HttpDownloaderTest, MillionByteBodyReportsEachPercentOnce) {
  const std::string body = RandomBytes(1000000);
  mkdir((server_.root() + "FW_9_09").c_str(), 0755);
  WriteFile(server_.root() + "FW_9_09/html_dd.zip", body);
  auto frame = std::make_shared<RecordingFrame>();
  const std::string path = out_.path() + "big.zip";

  // The "//" form makes the progress text name the folder FW_9_09, matching DisplayNameForUrl's
  // rules.
  ASSERT_TRUE(TrustingDownloader().Download(server_.Url("FW_9_09//html_dd.zip"),
                                            path, ProgressTo(frame)));

  std::vector<std::string> expected = {
      ProgressScript(0, "ZUVIZUVING TO SERVER..")};
  for (int percent = 0; percent <= 100; ++percent)
    expected.push_back(ProgressScript(percent, "DOWNLOADING FW_9_09 .."));
  EXPECT_EQ(frame->Scripts(), expected);
  EXPECT_EQ(ReadFile(path), body);
  // The server logs each request's headers, and this checks the user agent and "no-cache" sent
  // with the download.
  const std::string requests = server_.Requests();
  EXPECT_NE(requests.find("\"user_agent\": \"VARNOZuvizuv\", "
                          "\"cache_control\": \"no-cache\""),
            std::string::npos)
      << requests;
}

// The target is a hard link to a file outside the output folder. After the download the target
// holds the new body and the outside file still holds "keep", so the existing file must not be
// opened and overwritten in place.
TEST_F(HttpDownloaderTest, AnExistingFileIsReplacedNotWrittenThrough) {
  TempFolder outside;
  const std::string victim = outside.path() + "victim";
  WriteFile(victim, "keep");
  const std::string path = out_.path() + "html_dd.zip";
  ASSERT_EQ(link(victim.c_str(), path.c_str()), 0);

  ASSERT_TRUE(TrustingDownloader().Download(server_.Url("f/small.bin"), path,
                                            nullptr));

  EXPECT_EQ(ReadFile(path), small_);
  EXPECT_EQ(ReadFile(victim), "keep");
}

// Each case fixes the return value, the exact standard error and standard output, and either the
// exact file left behind or that no file exists. A 404 with a body still counts as success, and a
// dropped connection keeps the 5000 bytes received so far.
TEST_F(HttpDownloaderTest, FaultModes) {
  const std::string notFound = ReadFile(server_.root() + "none");
  const struct {
    const char* what;
    std::string url;
    bool ok;
    std::string messages;  // standard error
    std::string numbers;   // standard output
    std::optional<std::string> file;
  } kCases[] = {
      {"404 with a body is stored", server_.Url("f/missing"), true, "", "",
       "<html><body><h1>404 Not Found</h1></body></html>\n"},
      {"chunked, no Content-Length", server_.Url("_chunked/f/small.bin"), false,
       "The Content-Length header was not found: HttpQueryInfo failed\n",
       "12150 0\n", std::nullopt},
      {"ten-digit Content-Length", server_.Url("_huge/f/small.bin"), false,
       "The Content-Length header is longer than 9 digits: HttpQueryInfo "
       "failed\n",
       "122 0\n", std::nullopt},
      {"connection dropped: the partial file stays",
       server_.Url("_drop/f/small.bin"), false,
       "Errore: Impossibile scaricare il file\n", "", small_.substr(0, 5000)},
      {"slow body", server_.Url("_slow/f/small.bin"), true, "", "", small_},
      {"Content-Length 0", server_.Url("f/empty.bin"), true, "", "", ""},
      {"wrong certificate", server_.WrongCertificateUrl("f/small.bin"), false,
       "", "", std::nullopt},
      {"nobody listening", "https://127.0.0.1:1/f/small.bin", false, "", "",
       std::nullopt},
      {"no file addresses", "file:///etc/hostname", false, "", "",
       std::nullopt},
  };
  const HttpDownloader downloader = TrustingDownloader();
  int n = 0;
  for (const auto& c : kCases) {
    // A fresh path per case keeps one case's file from satisfying another's check.
    const std::string path = out_.path() + std::to_string(n++);
    CaptureStderr();
    CaptureStdout();
    // Both streams are captured around the call, so their text can be compared whole, including
    // the final newline.
    EXPECT_EQ(downloader.Download(c.url, path, nullptr), c.ok) << c.what;
    EXPECT_EQ(GetCapturedStdout(), c.numbers) << c.what;
    EXPECT_EQ(GetCapturedStderr(), c.messages) << c.what;
    if (c.file)
      EXPECT_EQ(ReadFile(path), *c.file) << c.what;
    else
      EXPECT_FALSE(Exists(path)) << c.what;
  }
  (void)notFound;
}

// Passes a TransferOutcome to fill. performed is set even when the transfer fails, and error is
// empty exactly when the code is CURLE_OK.
TEST_F(HttpDownloaderTest, TellsHowLibcurlEndedTheTransfer) {
  const struct {
    const char* what;
    std::string url;
    CURLcode code;
  } kCases[] = {
      {"whole body", server_.Url("f/small.bin"), CURLE_OK},
      {"wrong certificate", server_.WrongCertificateUrl("f/small.bin"),
       CURLE_PEER_FAILED_VERIFICATION},
      {"nobody listening", "https://127.0.0.1:1/f/small.bin",
       CURLE_COULDNT_CONNECT},
  };
  const HttpDownloader downloader = TrustingDownloader();
  int n = 0;
  for (const auto& c : kCases) {
    TransferOutcome outcome;
    downloader.Download(c.url, out_.path() + std::to_string(n++), nullptr,
                        nullptr, {}, &outcome);
    EXPECT_TRUE(outcome.performed) << c.what;
    EXPECT_EQ(outcome.code, c.code) << c.what;
    EXPECT_EQ(outcome.error.empty(), c.code == CURLE_OK) << c.what;
  }
}

TEST_F(HttpDownloaderTest, ProgressOfShortAndEmptyBodies) {
  const struct {
    const char* what;
    std::string path;
    std::vector<int> percents;
  } kCases[] = {
      // Reads of 2000 bytes at 0, 2000 and 4000, then the read after the
      // short one finds the end.
      {"dropped after half", "_drop/f/small.bin", {0, 20, 40, 50}},
      {"empty body", "f/empty.bin", {100}},
  };
  // The dropped body still stops at 50 percent, and the empty body reports only 100, after the
  // same opening script. The URLs carry no FW folder, so the fallback display name is used.
  for (const auto& c : kCases) {
    auto frame = std::make_shared<RecordingFrame>();
    CaptureStderr();
    TrustingDownloader().Download(server_.Url(c.path), out_.path() + "x",
                                  ProgressTo(frame));
    // Discards the error text printed for the dropped connection; only the scripts matter here.
    GetCapturedStderr();
    std::vector<std::string> expected = {
        ProgressScript(0, "ZUVIZUVING TO SERVER..")};
    for (const int percent : c.percents)
      expected.push_back(
          ProgressScript(percent, "DOWNLOADING zuvizuv_home .."));
    EXPECT_EQ(frame->Scripts(), expected) << c.what;
  }
}

// With hasInternet false, Download prints the warning and returns before any progress script or
// file write.
TEST_F(HttpDownloaderTest, NoConnectionShowsTheWarningAndFetchesNothing) {
  HttpDownloader::Options options;
  options.extraCaFile = server_.CaFile();
  options.hasInternet = [] { return false; };
  auto frame = std::make_shared<RecordingFrame>();
  CaptureStderr();
  EXPECT_FALSE(HttpDownloader(options).Download(server_.Url("f/small.bin"),
                                                out_.path() + "x",
                                                ProgressTo(frame)));
  EXPECT_EQ(GetCapturedStderr(), "Warning: No internet connection\n");
  EXPECT_TRUE(frame->Scripts().empty());
  EXPECT_FALSE(Exists(out_.path() + "x"));
}

// No extraCaFile is set, so the test server's certificate fails verification and no file is left
// at the path.
TEST_F(HttpDownloaderTest, ServerCertificateIsVerified) {
  // Without the test CA the server is a stranger.
  HttpDownloader::Options options;
  options.hasInternet = [] { return true; };
  EXPECT_FALSE(HttpDownloader(options).Download(server_.Url("f/small.bin"),
                                                out_.path() + "x", nullptr));
  EXPECT_FALSE(Exists(out_.path() + "x"));
}

// The 10000-byte body fits a limit of 10000 but fails at 9999, so a body exactly at the limit is
// accepted. The status out-parameter receives the HTTP status.
TEST_F(HttpDownloaderTest, MemoryTextUpToItsLimit) {
  const HttpDownloader downloader = TrustingDownloader();
  std::string text;
  int status = 0;
  EXPECT_TRUE(downloader.DownloadText(server_.Url("f/small.bin"), &text, 10000,
                                      nullptr, &status));
  EXPECT_EQ(text, small_);
  EXPECT_EQ(status, 200);

  CaptureStderr();
  EXPECT_FALSE(downloader.DownloadText(server_.Url("f/small.bin"), &text, 9999,
                                       nullptr, &status));
  EXPECT_NE(GetCapturedStderr().find("Errore: Impossibile scaricare il file"),
            std::string::npos);
}

}  // namespace
}  // namespace packages
