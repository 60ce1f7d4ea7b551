// The engine's thread: the poll loop, the timers, and the dispatch of each
// datagram to its connection's handshake, query or stream.

#include "nabto/stream_engine.h"

#include <openssl/crypto.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <optional>

#include "nabto/connection_packet.h"
#include "nabto/connection_query.h"
#include "nabto/device_connection.h"
#include "nabto/stream_calls.h"

namespace nabto {
namespace {

using std::chrono::milliseconds;

// The thread looks at its timers at least this often.
constexpr milliseconds kLongestSleep{500};

}  // namespace

StreamEngine::StreamEngine(const Config& config, std::function<bool()> giveUp)
    : config_(config),
      giveUp_(std::move(giveUp)),
      random_(std::random_device{}()) {
  wakeDescriptor_ = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  thread_ = std::thread([this] { Run(); });
}

StreamEngine::~StreamEngine() {
  Shutdown();
  for (auto& [id, known] : keyMarks_)
    OPENSSL_cleanse(&known.first, sizeof known.first);
  if (wakeDescriptor_ >= 0)
    close(wakeDescriptor_);
}

void StreamEngine::Wake() {
  if (wakeDescriptor_ >= 0) {
    const uint64_t one = 1;
    [[maybe_unused]] const ssize_t written =
        write(wakeDescriptor_, &one, sizeof one);
  }
}

void StreamEngine::WakeBefore(Clock::time_point due) {
  // The thread looks at a timer in time without a wake-up unless it
  // sleeps past it.
  if (due < sleepsUntil_)
    Wake();
}

void StreamEngine::Shutdown() {
  {
    std::lock_guard lock(mutex_);
    if (!closed_) {
      closed_ = true;
      const auto now = Clock::now();
      for (auto& [id, connection] : connections_) {
        for (auto& [tag, entry] : connection->streams) {
          ClientStream::Output out;
          entry->machine.Abort(out);
          Flush(*entry, out, now);
        }
        if (connection->state == Connection::State::kOpen) {
          SendData(*connection, kControlTag, {}, ConnectionClosePlaintext(),
                   now);
        }
        connection->state = Connection::State::kFailed;
        WakeQueryCaller(connection->answered);
        // Streams and their connection hold each other.
        connection->streams.clear();
      }
      connections_.clear();
      streams_.clear();
      changed_.notify_all();
      Wake();
    }
  }
  if (thread_.joinable() && thread_.get_id() != std::this_thread::get_id())
    thread_.join();
}

bool StreamEngine::HandleDatagram(Connection& connection,
                                  std::string_view datagram,
                                  Clock::time_point now) {
  if (connection.state == Connection::State::kConnecting)
    return HandleConnecting(connection, datagram, now);
  if (connection.state != Connection::State::kOpen)
    return false;
  std::optional<DataPacket> plain;
  const DataPacket* packet = nullptr;
  if (connection.encrypted) {
    // A tag that does not verify: dropped without a word. The plaintext
    // stays in the connection's buffer until the next datagram.
    if (connection.opener && ParseSealedDataPacket(datagram, *connection.opener,
                                                   connection.received)) {
      packet = &connection.received.packet;
    } else {
      // A query's acknowledgement comes in clear: a notify and nothing else.
      plain = ParseDataPacket(datagram);
      if (plain && !plain->hasCipher && !plain->window)
        packet = &*plain;
    }
  } else {
    plain = ParseDataPacket(datagram);
    if (plain)
      packet = &*plain;
  }
  if (!packet || packet->header.connectionId != connection.connectionId ||
      (packet->header.clientId != 0 &&
       packet->header.clientId != connection.clientId)) {
    return false;
  }
  connection.lastHeard = now;
  if (IsQueryAnswer(connection, *packet))
    return HandleQueryAnswer(connection, *packet, now);
  return HandleStreamPacket(connection, *packet, now);
}

StreamEngine::Clock::time_point StreamEngine::NextTimer() const {
  Clock::time_point next = Clock::time_point::max();
  for (const auto& [id, connection] : connections_) {
    if (connection->state == Connection::State::kConnecting) {
      next = std::min(next, connection->connectDue);
      continue;
    }
    if (connection->state == Connection::State::kFailed)
      return Clock::time_point::min();  // To be removed.
    next = std::min({next, connection->lastSent + config_.keepAlive,
                     connection->lastHeard + config_.deadConnection});
    if (connection->streams.empty() && connection->queries.empty())
      next = std::min(next, connection->idleSince + config_.idleClose);
    if (!connection->queries.empty()) {
      const PendingQuery& query = *connection->queries.front();
      next = std::min(next, query.sends == 0 ? Clock::time_point() : query.due);
    }
    for (const auto& [tag, entry] : connection->streams) {
      next = std::min(next, entry->machine.NextTimer());
      if (entry->released)
        next = std::min(next, entry->lingerUntil);
    }
  }
  return next;
}

bool StreamEngine::RunTimers(Clock::time_point now) {
  bool changed = false;
  for (auto it = connections_.begin(); it != connections_.end();) {
    // Held past its removal below, until the batch has gone out.
    const std::shared_ptr<Connection> keep = it->second;
    Connection& connection = *keep;
    SendBatch batch(connection);
    bool remove = false;
    if (connection.state == Connection::State::kConnecting &&
        now >= connection.connectDue) {
      if (connection.connectSends < config_.connectWaits.size()) {
        connection.connectDue =
            now + config_.connectWaits[connection.connectSends++];
        // Hello resends keep the client id: the device answers again with
        // the same connection.
        Send(connection, connection.handshakePacket, now);
      } else {
        connection.state = Connection::State::kFailed;
        if (connection.encrypted)
          connection.failure =
              "no answer to the encrypted connection's handshake";
      }
    }
    if (connection.state == Connection::State::kOpen) {
      if (now - connection.lastHeard >= config_.deadConnection) {
        connection.state = Connection::State::kFailed;
      } else if (connection.streams.empty() && connection.queries.empty() &&
                 now - connection.idleSince >= config_.idleClose) {
        SendData(connection, kControlTag, {}, ConnectionClosePlaintext(), now);
        connection.state = Connection::State::kFailed;
      } else if (now - connection.lastSent >= config_.keepAlive) {
        // Also while no stream is open: the connection stays usable until
        // it is closed as idle.
        SendData(connection, kControlTag, {},
                 KeepAlivePlaintext(++connection.keepAlives), now);
      }
    }
    // Copies: a stream's timer may end it.
    const auto streams = connection.streams;
    for (const auto& [tag, entry] : streams) {
      const Watched before(entry->machine);
      ClientStream::Output out;
      if (connection.state == Connection::State::kFailed) {
        entry->machine.Abort(out);
        out.clear();
      } else if (now >= entry->machine.NextTimer()) {
        entry->machine.OnTimer(now, out);
      }
      if (entry->released && !entry->machine.finished() &&
          now >= entry->lingerUntil) {
        entry->machine.Abort(out);
      }
      Flush(*entry, out, now);
      if (entry->released && entry->machine.finished())
        Detach(*entry, now);
      changed = changed || Watched(entry->machine).ChangedFrom(before);
    }
    // A query that ends here (given up, or its connection failed) has a
    // caller waiting for it.
    const size_t queries = connection.queries.size();
    RunQueries(connection, now);
    if (connection.queries.size() != queries)
      changed = true;
    if (connection.state == Connection::State::kFailed) {
      connection.streams.clear();
      remove = true;
      changed = true;
    }
    it = remove ? connections_.erase(it) : std::next(it);
  }
  return changed;
}

bool StreamEngine::ReceiveBatch(Connection& connection, Clock::time_point now) {
  bool changed = false;
  SendBatch batch(connection);
  // A bounded number of batches, so that the timers of other connections
  // run.
  for (int n = 0; n < 4; ++n) {
    const size_t count = received_.Receive(connection.socket);
    for (size_t d = 0; d < count; ++d) {
      if (received_.from(d) == connection.endpoint &&
          HandleDatagram(connection, received_.bytes(d), now)) {
        changed = true;
      }
    }
    if (count == 0 || received_.drained())
      break;
  }
  // One acknowledgement per stream for the whole batch; neither call
  // changes the map.
  for (const auto& [tag, entry] : connection.streams) {
    ClientStream::Output out;
    entry->machine.FlushAckSoon(now, out);
    Flush(*entry, out, now);
  }
  return changed;
}

void StreamEngine::Run() {
  std::vector<pollfd> descriptors;
  std::vector<std::shared_ptr<Connection>> polled;
  bool changed = false;
  std::unique_lock lock(mutex_);
  while (!closed_) {
    descriptors.assign(1, pollfd{wakeDescriptor_, POLLIN, 0});
    polled.clear();
    for (const auto& [id, connection] : connections_) {
      if (connection->callerReads)
        continue;  // A query's caller reads it.
      descriptors.push_back(pollfd{connection->socket.descriptor(), POLLIN, 0});
      polled.push_back(connection);
    }
    const auto now = Clock::now();
    const auto next = std::min(NextTimer(), now + kLongestSleep);
    const auto wait =
        next <= now ? 0 : std::chrono::ceil<milliseconds>(next - now).count();
    sleepsUntil_ = next;
    lock.unlock();
    // Wake-ups only for what a waiting call looks at, and with the lock
    // free, so that the woken call does not wait for it at once.
    if (changed)
      changed_.notify_all();
    changed = false;
    poll(descriptors.data(), descriptors.size(), static_cast<int>(wait));
    lock.lock();
    sleepsUntil_ = Clock::time_point::min();
    if (closed_)
      break;
    if (descriptors[0].revents & POLLIN) {
      uint64_t count;
      [[maybe_unused]] const ssize_t read =
          ::read(wakeDescriptor_, &count, sizeof count);
    }
    const auto then = Clock::now();
    for (size_t i = 0; i < polled.size(); ++i) {
      if (!(descriptors[i + 1].revents & (POLLIN | POLLERR)))
        continue;
      if (ReceiveBatch(*polled[i], then))
        changed = true;
    }
    // Timers only when one is due: `next` was computed before the batch,
    // which adds none earlier than its own timers.
    if (then >= next && RunTimers(then))
      changed = true;
  }
}

}  // namespace nabto
