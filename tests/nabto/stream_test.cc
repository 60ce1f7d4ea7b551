// The stream calls against the real device simulator over UDP on loopback:
// echo, loss, faults, several streams and threads, and the session closing
// under running streams.

#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "nabto/library_config.h"
#include "nabto/nabto_client_api.h"
#include "tests/nabto/library_test.h"
#include "tests/nabto/simulator_process.h"

namespace {

using nabto_test::Count;
using nabto_test::SimulatorProcess;
using std::chrono::milliseconds;

constexpr char kDevice[] = "stream-1.test.nabto.example";

// Polls `done` until it holds or 20 s pass.
bool WaitFor(const std::function<bool()>& done) {
  const auto deadline =
      std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (!done()) {
    if (std::chrono::steady_clock::now() >= deadline)
      return false;
    std::this_thread::sleep_for(milliseconds(20));
  }
  return true;
}

std::string Pattern(size_t size, int seed) {
  std::string bytes(size, '\0');
  uint32_t state = 2166136261u ^ static_cast<uint32_t>(seed);
  for (char& c : bytes) {
    state = state * 1664525u + 1013904223u;
    c = static_cast<char>(state >> 24);
  }
  return bytes;
}

class StreamTest : public nabto_test::LibraryTest {
 protected:
  // Starts the library against `simulator`'s devices.
  void Start(const SimulatorProcess& simulator,
             const std::function<void(nabto::LibraryConfig&)>& adjust = {}) {
    ASSERT_TRUE(simulator.started()) << "the device simulator did not start";
    nabto::LibraryConfig config;
    config.localDiscovery = false;
    for (const auto& device : simulator.devices())
      config.extraTargets.push_back(device.endpoint);
    if (adjust)
      adjust(config);
    StartLibrary(config);
  }

  static void SetReadTimeout(nabto_stream_t stream, int32_t ms) {
    ASSERT_EQ(nabtoStreamSetOption(stream, NABTO_STREAM_OPTION_RCVTIMEO, &ms,
                                   sizeof ms),
              NABTO_OK);
  }

  // Reads until `size` bytes came or a read fails; the bytes, and the
  // failing status in `status`.
  static std::string ReadUpTo(nabto_stream_t stream,
                              size_t size,
                              int* status = nullptr) {
    std::string bytes;
    int last = NABTO_OK;
    while (bytes.size() < size) {
      char* chunk = nullptr;
      size_t length = 0;
      last = nabtoStreamRead(stream, &chunk, &length);
      if (last != NABTO_OK)
        break;
      bytes.append(chunk, length);
      nabtoFree(chunk);
    }
    if (status)
      *status = last;
    return bytes;
  }

  // "echo" line, then `payload`; what comes back.
  static std::string Echo(nabto_stream_t stream, const std::string& payload) {
    const std::string request = "echo\n" + payload;
    EXPECT_EQ(nabtoStreamWrite(stream, request.data(), request.size()),
              NABTO_OK);
    return ReadUpTo(stream, 2 + payload.size());
  }
};

TEST_F(StreamTest, EchoesAndClosesCleanly) {
  SimulatorProcess simulator({"--id", kDevice, "--port", "0"}, 1);
  Start(simulator);
  nabto_stream_t stream = nullptr;
  ASSERT_EQ(nabtoStreamOpen(&stream, session_, kDevice), NABTO_OK);
  SetReadTimeout(stream, 10000);
  EXPECT_EQ(Echo(stream, std::string("hello\0world", 11)),
            std::string("+\nhello\0world", 13));
  EXPECT_EQ(nabtoStreamClose(stream), NABTO_OK);
  EXPECT_TRUE(WaitFor([&] {
    return simulator.Log().find("stream-closed") != std::string::npos;
  })) << "no FIN handshake:\n"
      << simulator.Log();
  // The handle is released.
  EXPECT_EQ(nabtoStreamWrite(stream, "x", 1), NABTO_INVALID_STREAM);
  EXPECT_EQ(nabtoStreamClose(stream), NABTO_INVALID_STREAM);
}

// The device's SYN|ACK, our pure ACK, our data, its FIN: each lost in turn
// at 10 % both ways; a fixed seed keeps the run repeatable.
TEST_F(StreamTest, EchoesAHundredThousandBytesDespiteLoss) {
  SimulatorProcess simulator(
      {"--id", kDevice, "--port", "0", "--loss", "0.1", "--seed", "13"}, 1);
  Start(simulator);
  nabto_stream_t stream = nullptr;
  // Discovery and connect can be lost too; the open retries within itself.
  int status = NABTO_CONNECT_FAILED;
  for (int attempt = 0; attempt < 3 && status != NABTO_OK; ++attempt)
    status = nabtoStreamOpen(&stream, session_, kDevice);
  ASSERT_EQ(status, NABTO_OK);
  SetReadTimeout(stream, 30000);
  const std::string payload = Pattern(100000, 1);
  const std::string echoed = Echo(stream, payload);
  ASSERT_EQ(echoed.size(), 2 + payload.size());
  EXPECT_EQ(echoed.substr(0, 2), "+\n");
  EXPECT_TRUE(echoed.substr(2) == payload) << "the echo differs";
  EXPECT_EQ(nabtoStreamClose(stream), NABTO_OK);
  EXPECT_GT(Count(simulator.Log(), "\"lost\""), 0u);
}

// The native device (the benchmark's) plays the device's side on its own:
// a megabyte echoed with the same bytes, through its default window and
// through one of two segments, and its refusal of another service.
TEST_F(StreamTest, EchoesAMegabyteThroughTheNativeDevice) {
  for (const char* window : {"32", "2"}) {
    SCOPED_TRACE(window);
    SimulatorProcess device(
        {"--id", kDevice, "--port", "0", "--window", window}, 1,
        SimulatorProcess::Program::kNative);
    Start(device);
    nabto_stream_t stream = nullptr;
    ASSERT_EQ(nabtoStreamOpen(&stream, session_, kDevice), NABTO_OK);
    SetReadTimeout(stream, 20000);
    const std::string payload = Pattern(1000 * 1000, 7);
    const std::string echoed = Echo(stream, payload);
    ASSERT_EQ(echoed.size(), 2 + payload.size());
    EXPECT_EQ(echoed.substr(0, 2), "+\n");
    EXPECT_TRUE(echoed.substr(2) == payload) << "the echo differs";
    EXPECT_EQ(nabtoStreamClose(stream), NABTO_OK);

    nabto_stream_t other = nullptr;
    ASSERT_EQ(nabtoStreamOpen(&other, session_, kDevice), NABTO_OK);
    SetReadTimeout(other, 5000);
    EXPECT_EQ(nabtoStreamWrite(other, "telnet\n", 7), NABTO_OK);
    int status = NABTO_OK;
    EXPECT_EQ(ReadUpTo(other, 3, &status), "-\n");
    EXPECT_EQ(status, NABTO_STREAM_CLOSED);
    EXPECT_EQ(nabtoStreamClose(other), NABTO_OK);
    TearDown();
  }
}

struct FaultCase {
  const char* fault;
  const char* first;     // The first line written.
  const char* expected;  // What is read back before the stream ends.
  int endStatus;         // The read after it.
};

const FaultCase kFaultCases[] = {
    {"reorder", "echo\n", "+\nabcdefghij", NABTO_STREAM_TIMEOUT},
    {"lose-every:2", "echo\n", "+\nabcdefghij", NABTO_STREAM_TIMEOUT},
    {"none", "telnet\n", "-\n", NABTO_STREAM_CLOSED},
    {"reset", "echo\n", "", NABTO_STREAM_CLOSED},
    {"silent", "echo\n", "", NABTO_STREAM_TIMEOUT},
};

TEST_F(StreamTest, HandlesStreamFaults) {
  for (const FaultCase& c : kFaultCases) {
    SCOPED_TRACE(c.fault);
    std::vector<std::string> arguments = {"--id", kDevice,           "--port",
                                          "0",    "--stream-window", "4"};
    if (std::string(c.fault) != "none") {
      arguments.push_back("--stream-fault");
      arguments.push_back(c.fault);
    }
    SimulatorProcess simulator(arguments, 1);
    Start(simulator);
    nabto_stream_t stream = nullptr;
    ASSERT_EQ(nabtoStreamOpen(&stream, session_, kDevice), NABTO_OK);
    SetReadTimeout(stream, 2500);
    // Ten one-byte writes, each its own segment, so that loss and
    // reordering have something to work on.
    std::string sent = c.first;
    EXPECT_EQ(nabtoStreamWrite(stream, sent.data(), sent.size()), NABTO_OK);
    // A device that resets may have done so already.
    for (char letter = 'a'; letter <= 'j'; ++letter) {
      const int written = nabtoStreamWrite(stream, &letter, 1);
      EXPECT_TRUE(written == NABTO_OK || (std::string(c.fault) == "reset" &&
                                          written == NABTO_STREAM_CLOSED))
          << written;
    }
    int status = NABTO_OK;
    const std::string expected = c.expected;
    const std::string got = ReadUpTo(stream, expected.size(), &status);
    EXPECT_EQ(got, expected);
    if (status == NABTO_OK)
      ReadUpTo(stream, 1, &status);
    EXPECT_EQ(status, c.endStatus);
    EXPECT_EQ(nabtoStreamClose(stream), NABTO_OK);
    TearDown();
  }
}

TEST_F(StreamTest, OpenFailsWhenTheDeviceRefusesOrIsAbsent) {
  SimulatorProcess simulator(
      {"--id", kDevice, "--port", "0", "--stream-fault", "connect-busy"}, 1);
  Start(simulator);
  nabto_stream_t stream = nullptr;
  EXPECT_EQ(nabtoStreamOpen(&stream, session_, kDevice), NABTO_CONNECT_FAILED);
  EXPECT_EQ(nabtoStreamOpen(&stream, session_, "absent.nabto.example"),
            NABTO_CONNECT_FAILED);
  EXPECT_EQ(nabtoStreamOpen(&stream, session_, "bad id!"),
            NABTO_INVALID_ARGUMENT);
  EXPECT_EQ(nabtoStreamOpen(nullptr, session_, kDevice),
            NABTO_INVALID_ARGUMENT);
  EXPECT_EQ(stream, nullptr);
}

TEST_F(StreamTest, RefusesBadOptions) {
  SimulatorProcess simulator({"--id", kDevice, "--port", "0"}, 1);
  Start(simulator);
  nabto_stream_t stream = nullptr;
  ASSERT_EQ(nabtoStreamOpen(&stream, session_, kDevice), NABTO_OK);
  const int32_t zero = 0;
  const int32_t good = 100;
  const int64_t wide = 100;
  EXPECT_EQ(nabtoStreamSetOption(stream, 2, &good, sizeof good),
            NABTO_INVALID_STREAM_OPTION);
  EXPECT_EQ(nabtoStreamSetOption(stream, 1, &wide, sizeof wide),
            NABTO_INVALID_STREAM_OPTION);
  EXPECT_EQ(nabtoStreamSetOption(stream, 1, &zero, sizeof zero),
            NABTO_INVALID_STREAM_OPTION);
  EXPECT_EQ(nabtoStreamSetOption(stream, 1, nullptr, 4),
            NABTO_INVALID_STREAM_OPTION);
  EXPECT_EQ(nabtoStreamSetOption(stream, 1, &good, sizeof good), NABTO_OK);
  int status = NABTO_OK;
  ReadUpTo(stream, 1, &status);
  EXPECT_EQ(status, NABTO_STREAM_TIMEOUT);
  EXPECT_EQ(nabtoStreamClose(stream), NABTO_OK);
}

// Ten threads, a stream each, on one device: one connection carries them.
TEST_F(StreamTest, CarriesSeveralStreamsFromSeveralThreads) {
  SimulatorProcess simulator({"--id", kDevice, "--port", "0"}, 1);
  Start(simulator);
  constexpr int kThreads = 10;
  std::atomic<int> good{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int round = 0; round < 3; ++round) {
        nabto_stream_t stream = nullptr;
        if (nabtoStreamOpen(&stream, session_, kDevice) != NABTO_OK)
          return;
        const int32_t timeout = 10000;
        nabtoStreamSetOption(stream, 1, &timeout, sizeof timeout);
        const std::string payload = Pattern(5000 + t * 100, t * 10 + round);
        if (Echo(stream, payload) == "+\n" + payload)
          ++good;
        nabtoStreamClose(stream);
      }
    });
  }
  for (auto& thread : threads)
    thread.join();
  EXPECT_EQ(good.load(), kThreads * 3);
  EXPECT_EQ(Count(simulator.Log(), "\"event\": \"connect\""), 1u)
      << simulator.Log();
}

// Keep-alives while in use, the idle close after the last stream, and the
// close at the end of the session; timings shortened.
// Large writes are cut into segments with the engine's lock free: a
// close from another thread meanwhile ends them with an error, never with
// a write into a released stream.
TEST_F(StreamTest, LargeWritesRacingACloseEndCleanly) {
  SimulatorProcess device({"--id", kDevice, "--port", "0"}, 1,
                          SimulatorProcess::Program::kNative);
  Start(device);
  nabto_stream_t stream = nullptr;
  ASSERT_EQ(nabtoStreamOpen(&stream, session_, kDevice), NABTO_OK);
  ASSERT_EQ(nabtoStreamWrite(stream, "echo\n", 5), NABTO_OK);
  const std::string large(512 * 1024, 'w');
  std::atomic<int> last{NABTO_OK};
  std::atomic<int> writes{0};
  std::thread writer([&] {
    while (last == NABTO_OK && writes < 200) {
      last = nabtoStreamWrite(stream, large.data(), large.size());
      ++writes;
    }
  });
  // Closed while the writes follow each other.
  const auto deadline =
      std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (writes < 2 && std::chrono::steady_clock::now() < deadline)
    std::this_thread::yield();
  EXPECT_EQ(nabtoStreamClose(stream), NABTO_OK);
  writer.join();
  EXPECT_TRUE(last == NABTO_INVALID_STREAM || last == NABTO_STREAM_CLOSED)
      << last;
}

TEST_F(StreamTest, KeepsConnectionsAliveAndClosesThem) {
  SimulatorProcess simulator({"--id", kDevice, "--port", "0"}, 1);
  Start(simulator, [](nabto::LibraryConfig& config) {
    config.streams.keepAlive = milliseconds(100);
    config.streams.idleClose = milliseconds(1000);
  });
  nabto_stream_t stream = nullptr;
  ASSERT_EQ(nabtoStreamOpen(&stream, session_, kDevice), NABTO_OK);
  EXPECT_TRUE(
      WaitFor([&] { return Count(simulator.Log(), "keep-alive") >= 3; }));
  EXPECT_EQ(nabtoStreamClose(stream), NABTO_OK);
  EXPECT_TRUE(WaitFor([&] {
    return simulator.Log().find("connection-close") != std::string::npos;
  })) << "the idle connection was not closed";

  // A new stream gets a new connection; closing the session closes it.
  ASSERT_EQ(nabtoStreamOpen(&stream, session_, kDevice), NABTO_OK);
  EXPECT_EQ(Count(simulator.Log(), "\"event\": \"connect\""), 2u);
  ASSERT_EQ(nabtoCloseSession(session_), NABTO_OK);
  session_ = nullptr;
  EXPECT_TRUE(
      WaitFor([&] { return Count(simulator.Log(), "connection-close") == 2; }));
  EXPECT_EQ(nabtoStreamWrite(stream, "x", 1), NABTO_STREAM_CLOSED);
  EXPECT_EQ(nabtoStreamClose(stream), NABTO_OK);
}

// The session closes while threads are inside stream calls: each call
// returns an error and nothing freed is touched (run under ASan and TSan).
TEST_F(StreamTest, ClosingTheSessionEndsRunningExchanges) {
  SimulatorProcess simulator({"--id", kDevice, "--port", "0"}, 1);
  Start(simulator);
  constexpr int kThreads = 6;
  std::atomic<int> running{0};
  std::atomic<int> ended{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      nabto_stream_t stream = nullptr;
      if (nabtoStreamOpen(&stream, session_, kDevice) != NABTO_OK) {
        ++ended;
        return;
      }
      const int32_t timeout = 60000;
      nabtoStreamSetOption(stream, 1, &timeout, sizeof timeout);
      const std::string request = "echo\n";
      nabtoStreamWrite(stream, request.data(), request.size());
      ++running;
      const std::string chunk = Pattern(4000, t);
      int status = NABTO_OK;
      while (status == NABTO_OK) {
        // Writers and readers both, until the session goes.
        status = nabtoStreamWrite(stream, chunk.data(), chunk.size());
        if (status == NABTO_OK)
          ReadUpTo(stream, chunk.size(), &status);
      }
      nabtoStreamClose(stream);
      ++ended;
    });
  }
  ASSERT_TRUE(WaitFor([&] { return running.load() == kThreads; }));
  std::this_thread::sleep_for(milliseconds(200));
  ASSERT_EQ(nabtoCloseSession(session_), NABTO_OK);
  session_ = nullptr;
  EXPECT_TRUE(WaitFor([&] { return ended.load() == kThreads; }))
      << "stream calls still running after the session closed";
  for (auto& thread : threads)
    thread.join();
  // And the library shut down under nothing.
  nabto_stream_t stream = nullptr;
  EXPECT_NE(nabtoStreamOpen(&stream, session_, kDevice), NABTO_OK);
}

// Shutdown of the whole library while a read waits.
TEST_F(StreamTest, ShutdownEndsAWaitingRead) {
  SimulatorProcess simulator({"--id", kDevice, "--port", "0"}, 1);
  Start(simulator);
  nabto_stream_t stream = nullptr;
  ASSERT_EQ(nabtoStreamOpen(&stream, session_, kDevice), NABTO_OK);
  SetReadTimeout(stream, 60000);
  std::atomic<int> status{-1};
  std::thread reader([&] {
    char* chunk = nullptr;
    size_t length = 0;
    status = nabtoStreamRead(stream, &chunk, &length);
    nabtoFree(chunk);
  });
  std::this_thread::sleep_for(milliseconds(200));
  nabtoShutdown();
  session_ = nullptr;
  EXPECT_TRUE(WaitFor([&] { return status.load() != -1; }));
  reader.join();
  EXPECT_EQ(status.load(), NABTO_STREAM_CLOSED);
  EXPECT_NE(nabtoStreamWrite(stream, "x", 1), NABTO_OK);
  EXPECT_NE(nabtoStreamClose(stream), NABTO_OK);
}

}  // namespace
