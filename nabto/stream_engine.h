#ifndef NABTO_STREAM_ENGINE_H_
#define NABTO_STREAM_ENGINE_H_

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <random>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "nabto/client_stream.h"
#include "nabto/device_keys.h"
#include "nabto/endpoint.h"
#include "nabto/library_config.h"
#include "nabto/udp_socket.h"

namespace nabto {

struct DataPacket;

// The local connections of one session and the streams inside them: one
// connection per device, shared by its streams, kept alive while in use,
// closed when idle and at Shutdown. One thread reads the sockets and runs
// the timers; the calls run on their callers' threads and wait, each with
// a deadline, for what that thread sees. Every call is safe after Shutdown
// and answers with an error then.
class StreamEngine {
 public:
  using Clock = std::chrono::steady_clock;
  using Config = LibraryConfig::Streams;

  // `giveUp` (see LibraryConfig) is asked during every wait of a call; true
  // ends it as failed.
  explicit StreamEngine(const Config& config,
                        std::function<bool()> giveUp = {});
  ~StreamEngine();
  StreamEngine(const StreamEngine&) = delete;
  StreamEngine& operator=(const StreamEngine&) = delete;

  // Statuses of nabto_client_api.h. `stream` receives a key for the calls
  // below.
  // With `psk`, inside an encrypted connection only.
  int Open(const std::string& deviceId, const Endpoint& device,
           const std::optional<DeviceKey>& psk, uint64_t* stream);
  int SetReadTimeout(uint64_t stream, std::chrono::milliseconds timeout);
  int Write(uint64_t stream, std::string_view bytes);
  // Everything that arrived in order since the last read. The time-out
  // runs from the read's start or the last segment that arrived, in order
  // or not, whichever is later; twice as long while segments wait behind a
  // hole, for the resend that fills it.
  int Read(uint64_t stream, std::string& bytes);
  // Releases the key at once; the FIN handshake goes on on the engine's
  // thread, a RST when it does not finish in time or unread data is left.
  int Close(uint64_t stream);

  // A query inside the device's connection (its plaintext: query id and
  // parameters), one at a time per connection, resent with the same
  // sequence after each of `waits` until answered or acknowledged.
  struct QueryResult {
    enum class Outcome { kAnswered, kRefused, kNoReply, kConnectFailed };
    Outcome outcome = Outcome::kNoReply;
    std::string body;     // The response parameters.
    uint32_t reason = 0;  // kRefused: the device's reason code.
    size_t sends = 0;
  };
  QueryResult Query(const std::string& deviceId, const Endpoint& device,
                    const std::optional<DeviceKey>& psk,
                    std::string_view plaintext,
                    const std::vector<std::chrono::milliseconds>& waits);

  // Resets every stream, closes every connection and stops the thread.
  // Waiting calls return at once.
  void Shutdown();

 private:
  struct Connection;
  struct StreamEntry;
  struct PendingQuery;
  class SendBatch;

  // The device's open connection, made when needed; waits for it.
  std::shared_ptr<Connection> Connect(const std::string& deviceId,
                                      const Endpoint& device,
                                      const std::optional<DeviceKey>& psk,
                                      std::unique_lock<std::mutex>& lock,
                                      int& status);
  void RunQueries(Connection& connection, Clock::time_point now);

  // How often a waiting call asks whether to give up.
  static constexpr std::chrono::milliseconds kGiveUpCheck{100};

  bool GaveUp() const { return giveUp_ && giveUp_(); }
  // Waits for `done` until `until`, or until the caller gives up (asked a
  // few times a second); whether `done` holds.
  template <typename Done>
  bool WaitUntil(std::unique_lock<std::mutex>& lock,
                 Clock::time_point until,
                 Done done);

  void Run();
  void Wake();
  // Wake() when the thread would sleep past `due`.
  void WakeBefore(Clock::time_point due);
  // Both return whether something a waiting call looks at changed.
  bool HandleDatagram(Connection& connection, std::string_view datagram,
                      Clock::time_point now);
  bool RunTimers(Clock::time_point now);
  // Reads what waits on the connection's socket (a bounded batch).
  bool ReceiveBatch(Connection& connection, Clock::time_point now);
  Clock::time_point NextTimer() const;
  void Send(Connection& connection, std::string packet,
            Clock::time_point now);
  // A data packet in the connection's cipher.
  void SendData(Connection& connection, std::optional<uint16_t> tag,
                std::string_view clear, std::string_view plaintext,
                Clock::time_point now, uint16_t sequence = 0);
  // The Handle* below return the same as HandleDatagram.
  bool HandleConnecting(Connection& connection,
                        std::string_view datagram,
                        Clock::time_point now);
  void HandleHandshake(Connection& connection, std::string_view datagram,
                       Clock::time_point now);
  // Whether `packet` answers the connection's front query.
  static bool IsQueryAnswer(const Connection& connection,
                            const DataPacket& packet);
  bool HandleQueryAnswer(Connection& connection,
                         const DataPacket& packet,
                         Clock::time_point now);
  bool HandleStreamPacket(Connection& connection,
                          const DataPacket& packet,
                          Clock::time_point now);
  void Flush(StreamEntry& entry, ClientStream::Output& out,
             Clock::time_point now);
  void Detach(StreamEntry& entry, Clock::time_point now);
  std::shared_ptr<StreamEntry> Find(uint64_t stream, int& status);

  const Config config_;
  const std::function<bool()> giveUp_;
  std::mutex mutex_;
  std::condition_variable changed_;
  bool closed_ = false;
  // By folded device id and address.
  std::map<std::string, std::shared_ptr<Connection>, std::less<>>
      connections_;
  std::map<uint64_t, std::shared_ptr<StreamEntry>> streams_;
  uint64_t nextStream_ = 1;
  // By folded device id: its key and the key's mark in `connections_`.
  std::map<std::string, std::pair<DeviceKey, std::string>, std::less<>>
      keyMarks_;
  std::mt19937 random_;
  // The clear payloads of the stream packet being built.
  std::string clear_;
  // Datagrams read under the lock, by the engine's thread or a waiting
  // query's caller; each batch is handled before the next is read.
  UdpSocket::Batch received_;
  // When the thread's wait ends unless woken.
  Clock::time_point sleepsUntil_ = Clock::time_point::min();
  int wakeDescriptor_ = -1;
  std::thread thread_;
};

template <typename Done>
bool StreamEngine::WaitUntil(std::unique_lock<std::mutex>& lock,
                             Clock::time_point until,
                             Done done) {
  while (!done()) {
    const auto now = Clock::now();
    if (now >= until || GaveUp())
      return false;
    changed_.wait_until(
        lock, giveUp_ ? std::min(until, now + kGiveUpCheck) : until, done);
  }
  return true;
}

}  // namespace nabto

#endif  // NABTO_STREAM_ENGINE_H_
