#include "nabto/stream_calls.h"

#include <algorithm>
#include <optional>

#include "nabto/connection_packet.h"
#include "nabto/device_connection.h"
#include "nabto/nabto_client_api.h"

namespace nabto {
namespace {

using std::chrono::milliseconds;

// Stream opening gives up after this many SYNs (1 s, 2 s, 4 s).
constexpr int kSynSends = 3;
// Writes larger than this are cut into segments before the lock is taken.
constexpr size_t kCopiedWithoutTheLock = 128 * 1024;

}  // namespace

void StreamEngine::Flush(StreamEntry& entry,
                         ClientStream::Output& out,
                         Clock::time_point now) {
  Connection& connection = *entry.connection;
  if (connection.state == Connection::State::kOpen) {
    SendBatch batch(connection);
    for (const ClientStream::Outgoing& packet : out) {
      clear_.clear();
      AppendWindowPayload(clear_, packet.window);
      if (!packet.sacks.empty())
        AppendSackPayload(clear_, packet.sacks);
      SendData(connection, entry.machine.tag(), clear_, packet.data, now);
    }
  }
  out.clear();
}

void StreamEngine::Detach(StreamEntry& entry, Clock::time_point now) {
  Connection& connection = *entry.connection;
  const auto found = connection.streams.find(entry.machine.tag());
  if (found != connection.streams.end() && found->second.get() == &entry) {
    connection.streams.erase(found);
    if (connection.streams.empty())
      connection.idleSince = now;
  }
}

int StreamEngine::Open(const std::string& deviceId,
                       const Endpoint& device,
                       const std::optional<DeviceKey>& psk,
                       uint64_t* stream) {
  std::unique_lock lock(mutex_);
  int status = NABTO_OK;
  const std::shared_ptr<Connection> connection =
      Connect(deviceId, device, psk, lock, status);
  if (!connection)
    return status;
  auto now = Clock::now();

  // A free tag, after the last one given: a late packet of a closed
  // stream does not reach its successor at once.
  std::optional<uint16_t> tag;
  for (int i = 0; i <= kLastStreamTag - kFirstStreamTag && !tag; ++i) {
    const uint16_t candidate = connection->nextTag;
    connection->nextTag = candidate == kLastStreamTag
                              ? kFirstStreamTag
                              : static_cast<uint16_t>(candidate + 1);
    if (!connection->streams.contains(candidate))
      tag = candidate;
  }
  if (!tag)
    return NABTO_CONNECT_FAILED;
  ClientStream::Config streamConfig;
  streamConfig.receiveWindow = streamConfig.sendWindow = config_.window;
  streamConfig.receiveBuffer = size_t{config_.window} * 4;
  streamConfig.retransmissions = config_.retransmissions;
  streamConfig.firstWait = config_.firstResend;
  streamConfig.synSends = kSynSends;
  auto entry = std::make_shared<StreamEntry>(connection, *tag, random_(),
                                             streamConfig, config_.readTimeout);
  connection->streams[*tag] = entry;
  now = Clock::now();
  ClientStream::Output out;
  entry->machine.Start(now, out);
  Flush(*entry, out, now);
  WakeBefore(entry->machine.NextTimer());
  // SYNs at 0, 1 and 3 s, the last waited for 4 s.
  WaitUntil(lock, Clock::now() + milliseconds((1 << kSynSends) * 1000),
            [&] { return closed_ || !entry->machine.connecting(); });
  if (closed_)
    return NABTO_INVALID_SESSION;
  if (!entry->machine.open()) {
    entry->machine.Abort(out);
    Flush(*entry, out, Clock::now());
    Detach(*entry, Clock::now());
    return NABTO_CONNECT_FAILED;
  }
  *stream = nextStream_++;
  streams_[*stream] = entry;
  return NABTO_OK;
}

std::shared_ptr<StreamEngine::StreamEntry> StreamEngine::Find(uint64_t stream,
                                                              int& status) {
  if (closed_) {
    status = NABTO_STREAM_CLOSED;
    return nullptr;
  }
  const auto found = streams_.find(stream);
  if (found == streams_.end() || found->second->released) {
    status = NABTO_INVALID_STREAM;
    return nullptr;
  }
  status = NABTO_OK;
  return found->second;
}

int StreamEngine::SetReadTimeout(uint64_t stream, milliseconds timeout) {
  std::lock_guard lock(mutex_);
  int status;
  const auto entry = Find(stream, status);
  if (entry)
    entry->readTimeout = timeout;
  return status;
}

int StreamEngine::Write(uint64_t stream, std::string_view bytes) {
  std::unique_lock lock(mutex_);
  int status;
  auto entry = Find(stream, status);
  if (!entry)
    return status;
  if (!entry->machine.open() || entry->machine.closing())
    return NABTO_STREAM_CLOSED;
  std::vector<std::string> pieces;
  if (bytes.size() > kCopiedWithoutTheLock) {
    // Cut and copied with the lock free: the engine's thread and other
    // streams do not wait for a large write.
    const size_t size = entry->machine.segmentSize();
    lock.unlock();
    pieces.reserve(bytes.size() / size + 1);
    for (std::string_view left = bytes; !left.empty();
         left.remove_prefix(std::min(size, left.size()))) {
      pieces.emplace_back(left.substr(0, std::min(size, left.size())));
    }
    lock.lock();
    // Closed or reset meanwhile: the write fails as if it came later.
    entry = Find(stream, status);
    if (!entry)
      return status;
    if (!entry->machine.open() || entry->machine.closing())
      return NABTO_STREAM_CLOSED;
  }
  const auto now = Clock::now();
  ClientStream::Output out;
  if (pieces.empty())
    entry->machine.Write(bytes, now, out);
  else
    entry->machine.WriteSegments(std::move(pieces), now, out);
  Flush(*entry, out, now);
  WakeBefore(entry->machine.NextTimer());
  return NABTO_OK;
}

int StreamEngine::Read(uint64_t stream, std::string& bytes) {
  std::unique_lock lock(mutex_);
  int status;
  const auto entry = Find(stream, status);
  if (!entry)
    return status;
  const ClientStream& machine = entry->machine;
  const auto start = Clock::now();
  // An arrival out of order wakes nobody: the wait looks again at its end.
  const auto timesOut = [&] {
    const auto since = std::max(start, machine.lastArrival());
    return since + entry->readTimeout * (machine.holdsOutOfOrder() ? 2 : 1);
  };
  const auto ready = [&] {
    return closed_ || entry->released || machine.hasReceived() ||
           machine.receiveEnded();
  };
  while (!WaitUntil(lock, timesOut(), ready) && !GaveUp() &&
         Clock::now() < timesOut()) {
  }
  if (closed_ || entry->released)
    return NABTO_STREAM_CLOSED;
  if (entry->machine.hasReceived()) {
    const auto now = Clock::now();
    ClientStream::Output out;
    bytes = entry->machine.TakeReceived(out);
    Flush(*entry, out, now);
    return NABTO_OK;
  }
  return entry->machine.receiveEnded() ? NABTO_STREAM_CLOSED
                                       : NABTO_STREAM_TIMEOUT;
}

int StreamEngine::Close(uint64_t stream) {
  std::lock_guard lock(mutex_);
  int status;
  const auto entry = Find(stream, status);
  streams_.erase(stream);
  if (!entry)
    return status == NABTO_STREAM_CLOSED ? NABTO_OK : status;
  entry->released = true;
  changed_.notify_all();  // A read waiting on another thread ends.
  ClientStream& machine = entry->machine;
  ClientStream::Output out;
  const auto now = Clock::now();
  if (machine.hasReceived()) {
    // Unread data: the device is told at once that nobody listens.
    machine.TakeReceived(out);
    out.clear();
    machine.Abort(out);
  } else {
    machine.Close(now, out);
  }
  Flush(*entry, out, now);
  // The handshake finishes on the engine's thread, or gives up with a
  // reset at the deadline; the caller does not wait for it.
  entry->lingerUntil = now + config_.closeWait;
  if (machine.finished())
    Detach(*entry, now);
  const Connection& connection = *entry->connection;
  WakeBefore(std::min({machine.NextTimer(), entry->lingerUntil,
                       connection.streams.empty()
                           ? connection.idleSince + config_.idleClose
                           : Clock::time_point::max()}));
  return NABTO_OK;
}

bool StreamEngine::HandleStreamPacket(Connection& connection,
                                      const DataPacket& packet,
                                      Clock::time_point now) {
  if (!packet.window || !packet.header.tag)
    return false;  // Keep-alive echoes and control answers only prove life.
  const auto found = connection.streams.find(*packet.header.tag);
  if (found == connection.streams.end())
    return false;
  const std::shared_ptr<StreamEntry> keep = found->second;
  StreamEntry& entry = *keep;
  const Watched before(entry.machine);
  ClientStream::Output out;
  entry.machine.OnPacket(*packet.window, packet.sacks, packet.plaintext, now,
                         out);
  if (entry.released && entry.machine.hasReceived()) {
    entry.machine.TakeReceived(out);
    out.clear();
    entry.machine.Abort(out);
  }
  // A closed stream may be detached below: its last ACK (of the device's
  // FIN) cannot wait for the end of the burst.
  if (entry.released)
    entry.machine.FlushAck(out);
  Flush(entry, out, now);
  if (entry.released && entry.machine.finished())
    Detach(entry, now);
  return Watched(entry.machine).ChangedFrom(before);
}

}  // namespace nabto
