/*
 * Tests that turn transfer results and install-step failures into FailureReason values, and that
 * check how UpdateReport writes them as JSON. Small builders fill a TransferOutcome with only the
 * fields one case needs. Each case then passes it through ReasonForTransfer or a step-specific
 * builder and checks three things: the stable code, a fragment of the human words, and the named
 * values a translation rebuilds the words from. The report tests check that server-supplied text
 * stays escaped inside JSON strings, and that a live TransferMeter is read again each time Json is
 * called.
 */
#include "packages/failure_reason.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <string>

#include "packages/update_report.h"

namespace packages {
namespace {

// Sets performed so the outcome counts as a transfer libcurl actually ran. A default-constructed
// TransferOutcome leaves it false, and the table expects that to give "not-started".
TransferOutcome Performed(CURLcode code, std::string error = {}) {
  TransferOutcome outcome;
  outcome.performed = true;
  outcome.code = code;
  outcome.error = std::move(error);
  return outcome;
}

// Pairs CURLE_OK with a status, so only the HTTP status can make this a failure. For example, 404
// gives code "http-status" and the words "HTTP status 404".
TransferOutcome Answered(int status) {
  TransferOutcome outcome = Performed(CURLE_OK);
  outcome.httpStatus = status;
  return outcome;
}

// A 200 answer whose body stopped at `received` of `expected` bytes.
TransferOutcome CutOff(CURLcode code,
                       const char* error,
                       int64_t received,
                       int64_t expected) {
  // The 200 status keeps the status from being the reason, so the byte counts decide. With 400 and
  // 1000 the words read "after 400 of 1000 bytes".
  TransferOutcome outcome = Performed(code, error);
  outcome.httpStatus = 200;
  outcome.received = received;
  outcome.expected = expected;
  return outcome;
}

// Carries the errno behind a CURLE_WRITE_ERROR. ENOSPC becomes "disk-full", and EROFS becomes
// "write-failed" with strerror as its detail.
TransferOutcome WriteFailed(int error) {
  TransferOutcome outcome = Performed(CURLE_WRITE_ERROR);
  outcome.writeError = error;
  return outcome;
}

// Codes are what pages and translations key on: each case pins one.
TEST(FailureReasonTest, TransfersTellWhyByCode) {
  // Offline with nothing performed still gives "no-route", the same code as an unreachable
  // network.
  TransferOutcome offline;
  offline.offline = true;
  // The cancelled flag wins over the write-error code, giving "cancelled" just as
  // CURLE_ABORTED_BY_CALLBACK does.
  TransferOutcome cancelled = Performed(CURLE_WRITE_ERROR);
  cancelled.cancelled = true;
  // For the same CURLE_COULDNT_CONNECT, the connect errno picks the code: ECONNREFUSED gives
  // "connection-refused", ENETUNREACH gives "no-route", and no errno gives "no-connection".
  TransferOutcome refused = Performed(CURLE_COULDNT_CONNECT, "Couldn't");
  refused.connectError = ECONNREFUSED;
  TransferOutcome unreachable = Performed(CURLE_COULDNT_CONNECT);
  unreachable.connectError = ENETUNREACH;
  const TransferOutcome notFound = Answered(404);
  const TransferOutcome cutOff =
      CutOff(CURLE_PARTIAL_FILE, "transfer closed", 400, 1000);
  // Shares CURLE_OPERATION_TIMEDOUT with the time-out cases, but its 200 status and byte counts
  // make it "cut-off". Without those, the error text decides between "name-not-resolved"
  // (resolving) and "timed-out" (connecting).
  const TransferOutcome stalled =
      CutOff(CURLE_OPERATION_TIMEDOUT, "too slow", 10, 20);
  const TransferOutcome full = WriteFailed(ENOSPC);
  const TransferOutcome readOnly = WriteFailed(EROFS);
  // Setting lengthRefused turns a plain write error into "length-refused" instead of
  // "write-failed".
  TransferOutcome noLength = Performed(CURLE_WRITE_ERROR);
  noLength.lengthRefused = true;
  const struct {
    const char* what;
    TransferOutcome outcome;
    const char* code;
    const char* words;  // a part of them
  } kCases[] = {
      {"offline", offline, "no-route", "no network route"},
      {"cancelled", cancelled, "cancelled", "Stop"},
      {"aborted", Performed(CURLE_ABORTED_BY_CALLBACK), "cancelled", "Stop"},
      {"never started", TransferOutcome(), "not-started", "could not"},
      {"name", Performed(CURLE_COULDNT_RESOLVE_HOST, "Could not resolve"),
       "name-not-resolved", "(Could not resolve)"},
      {"silent name server",
       Performed(CURLE_OPERATION_TIMEDOUT, "Resolving timed out after 500 ms"),
       "name-not-resolved", "did not answer"},
      {"refused", refused, "connection-refused", "refused"},
      {"unreachable", unreachable, "no-route", "no network route"},
      {"other connect failure", Performed(CURLE_COULDNT_CONNECT),
       "no-connection", "could not be reached"},
      {"connect time-out",
       Performed(CURLE_OPERATION_TIMEDOUT, "Connection timed out"), "timed-out",
       "in time"},
      {"certificate", Performed(CURLE_PEER_FAILED_VERIFICATION, "bad cert"),
       "tls", "secure connection failed (bad cert)"},
      {"handshake", Performed(CURLE_SSL_CONNECT_ERROR), "tls", "secure"},
      {"not found", notFound, "http-status", "HTTP status 404"},
      {"cut off", cutOff, "cut-off", "after 400 of 1000 bytes"},
      {"stalled", stalled, "cut-off", "after 10 of 20 bytes"},
      {"disk full", full, "disk-full", "disk is full"},
      {"read-only disk", readOnly, "write-failed", "could not be written"},
      {"no usable length", noLength, "length-refused", "length"},
      {"anything else", Performed(CURLE_SEND_ERROR, "broken pipe"),
       "transfer-failed", "(broken pipe)"},
  };
  // Each failure message is tagged with the case's what, so a broken row names itself.
  for (const auto& c : kCases) {
    const FailureReason reason = ReasonForTransfer(c.outcome);
    EXPECT_EQ(reason.code, c.code) << c.what;
    // Only a fragment has to appear, so wording around the values can change without breaking the
    // test.
    EXPECT_NE(reason.words.find(c.words), std::string::npos)
        << c.what << ": " << reason.words;
  }
}

// The install-step builders need no TransferOutcome; each one fixes its own code. EntryReason's
// last argument set to true gives "disk-full", even though the ZipResult is a write error.
TEST(FailureReasonTest, InstallStepsTellWhy) {
  const struct {
    FailureReason reason;
    const char* code;
    const char* words;
  } kCases[] = {
      {CancelledReason(), "cancelled", "Stop"},
      {DigestMismatchReason(), "digest-mismatch", "SHA-256"},
      {SignatureReason(false, ""), "no-signature", "no signature"},
      {SignatureReason(true, "bad length"), "signature-invalid",
       "(bad length)"},
      {NotAnArchiveReason(ZipResult::kOpenError), "not-an-archive",
       "cannot be opened"},
      {EntryReason(3, ZipResult::kCrcMismatch, false), "damaged-entry",
       "entry 3 of the archive could not be unpacked (CRC-32"},
      {EntryReason(3, ZipResult::kWriteError, true), "disk-full", "full"},
      {CopyReason(), "copy-failed", "copied"},
  };
  for (const auto& c : kCases) {
    EXPECT_EQ(c.reason.code, c.code);
    EXPECT_NE(c.reason.words.find(c.words), std::string::npos)
        << c.reason.words;
  }
}

// A translation rebuilds the words from the code and these values.
TEST(FailureReasonTest, ReasonsCarryTheValuesTheirWordsHold) {
  using Values = std::vector<FailureReason::Value>;
  // Values compare as a whole ordered vector: every name, its type, its order, and the absence of
  // extras all count. An empty list asserts that a reason carries no values, as with an SSL
  // connect error that has no error text.
  const struct {
    FailureReason reason;
    Values values;
  } kCases[] = {
      {ReasonForTransfer(Answered(404)), {{"status", int64_t{404}}}},
      {ReasonForTransfer(CutOff(CURLE_PARTIAL_FILE, "closed", 400, 1000)),
       {{"received", int64_t{400}}, {"expected", int64_t{1000}}}},
      {ReasonForTransfer(WriteFailed(EROFS)),
       {{"detail", std::string(std::strerror(EROFS))}}},
      {ReasonForTransfer(Performed(CURLE_PEER_FAILED_VERIFICATION, "bad")),
       {{"detail", std::string("bad")}}},
      {ReasonForTransfer(Performed(CURLE_SSL_CONNECT_ERROR)), {}},
      {SignatureReason(true, "bad length"),
       {{"detail", std::string("bad length")}}},
      {EntryReason(3, ZipResult::kCrcMismatch, false), {{"entry", int64_t{3}}}},
      {DigestMismatchReason(), {}},
  };
  for (const auto& c : kCases)
    EXPECT_EQ(c.reason.values, c.values) << c.reason.code;
}

// Names from a server end up in the report: they stay JSON strings.
TEST(UpdateReportTest, ServerTextsStayInsideTheirStrings) {
  // The quotes in the URL must come out as \" inside the "url" string.
  UpdateReport report("https://example.test/\"x\"/");
  // The list attempt's reason text holds a quote and a newline, which must appear as \" and \n
  // under "text".
  report.RecordListAttempt({false, {"tls", "bad \"cert\"\n"}, false, false});
  // The run stays marked "ended":false until EndRun, which the end of this test checks.
  report.StartRun();
  // A quote in a package name must stay escaped inside "name". The row's keys come out in the
  // order name, folder, outcome, reason.
  report.RecordPackage("A\"B", "FW_1_00", UpdateReport::Outcome::kFailed,
                       {"cut-off",
                        "after 1 of 2 bytes",
                        {{"received", int64_t{1}}, {"expected", int64_t{2}}}});
  report.RecordPackage("D", "FW_3_00", UpdateReport::Outcome::kFailed,
                       {"tls", "failed", {{"detail", std::string("a \"b\"")}}});
  // An installed row is written with "reason":null even though a reason is passed.
  report.RecordPackage("C", "FW_2_00", UpdateReport::Outcome::kInstalled,
                       {"ignored", "an installed row has no reason"});
  const std::string json = report.Json();
  EXPECT_NE(json.find("\"url\":\"https://example.test/\\\"x\\\"/\""),
            std::string::npos)
      << json;
  EXPECT_NE(json.find("\"text\":\"bad \\\"cert\\\"\\n\""), std::string::npos)
      << json;
  EXPECT_NE(json.find("{\"name\":\"A\\\"B\",\"folder\":\"FW_1_00\","
                      "\"outcome\":\"failed\",\"reason\":{\"code\":"
                      "\"cut-off\""),
            std::string::npos)
      << json;
  // Integer values are written as bare JSON numbers, in the order they were recorded.
  EXPECT_NE(json.find("\"cut-off\",\"text\":\"after 1 of 2 bytes\","
                      "\"values\":{\"received\":1,\"expected\":2}}"),
            std::string::npos)
      << json;
  // String values pass through the same escaping as names.
  EXPECT_NE(json.find("\"values\":{\"detail\":\"a \\\"b\\\"\"}}"),
            std::string::npos)
      << json;
  EXPECT_NE(json.find("\"outcome\":\"installed\",\"reason\":null"),
            std::string::npos)
      << json;
  EXPECT_NE(json.find("\"ended\":false"), std::string::npos) << json;
  report.EndRun();
  EXPECT_NE(report.Json().find("\"ended\":true"), std::string::npos);
}

TEST(UpdateReportTest, ATransferShowsItsBytesWhileItLasts) {
  UpdateReport report("https://example.test/");
  EXPECT_NE(report.Json().find("\"transfer\":null}"), std::string::npos);
  // The report keeps the shared meter and reads its fields at each Json call, so later writes to
  // received and expected show up with no call to the report. An unset expected is written as
  // null.
  auto meter = std::make_shared<TransferMeter>();
  report.StartTransfer("FW_1_00", meter);
  EXPECT_NE(report.Json().find("\"transfer\":{\"name\":\"FW_1_00\","
                               "\"received\":0,\"expected\":null,"),
            std::string::npos)
      << report.Json();
  meter->expected = 1000;
  meter->received = 400;
  EXPECT_NE(report.Json().find("\"received\":400,\"expected\":1000,"),
            std::string::npos)
      << report.Json();
  // After EndTransfer the "transfer" key goes back to null.
  report.EndTransfer();
  EXPECT_NE(report.Json().find("\"transfer\":null}"), std::string::npos);
}

}  // namespace
}  // namespace packages
