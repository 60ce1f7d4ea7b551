#ifndef TESTS_NABTO_FAKE_DEVICE_H_
#define TESTS_NABTO_FAKE_DEVICE_H_

#include <atomic>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace nabto_test {

// A device on 127.0.0.1 built from raw bytes, independent of the library's
// encoder: it answers discovery for its id with a hand-made reply and hands
// every application query to `onQuery`, sending back whatever datagrams
// that returns (none: the query is lost).
class FakeDevice {
 public:
  using QueryHandler =
      std::function<std::vector<std::string>(const std::string& datagram)>;

  FakeDevice(std::string deviceId, QueryHandler onQuery);
  ~FakeDevice();

  uint16_t port() const { return port_; }
  // The application query datagrams received so far.
  std::vector<std::string> queries();

  // A reply header for a query datagram: word 0, its sequence, 0.
  static std::string ReplyHeader(const std::string& query, uint32_t word);

 private:
  void Run();

  const std::string deviceId_;
  const QueryHandler onQuery_;
  int descriptor_ = -1;
  uint16_t port_ = 0;
  std::atomic<bool> stop_{false};
  std::mutex mutex_;
  std::vector<std::string> queries_;
  std::thread thread_;
};

}  // namespace nabto_test

#endif  // TESTS_NABTO_FAKE_DEVICE_H_
