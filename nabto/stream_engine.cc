#include "nabto/stream_engine.h"

#include <openssl/crypto.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <deque>
#include <optional>
#include <span>

#include "nabto/connection_packet.h"
#include "nabto/nabto_client_api.h"
#include "nabto/psk_cipher.h"
#include "nabto/rpc_codec.h"
#include "nabto/rpc_request.h"
#include "nabto/udp_socket.h"

namespace nabto {
namespace {

using std::chrono::milliseconds;

// The thread looks at its timers at least this often.
constexpr milliseconds kLongestSleep{500};
// Stream opening gives up after this many SYNs (1 s, 2 s, 4 s).
constexpr int kSynSends = 3;
constexpr int kSocketBuffer = 1 << 20;
// Writes larger than this are cut into segments before the lock is taken.
constexpr size_t kCopiedWithoutTheLock = 128 * 1024;
// Packets held for one system call at most.
constexpr size_t kSendBatch = 64;
// The notify code of a query's acknowledgement.
constexpr uint32_t kQueryAcknowledged = 3;
// A query's caller looks at its wait at least this often.
constexpr milliseconds kQueryPollSlice{50};
// How often a waiting call asks whether to give up.
constexpr milliseconds kGiveUpCheck{100};

// Why a device refused an encrypted connection; never names the key.
std::string RefusalText(uint32_t code) {
  char text[96];
  switch (code) {
    case kRefusedWrongKey:
      return "the device refused the preshared key (wrong key, 0x8011)";
    case kRefusedUnknownKeyId:
      return "the device has no key for this key id (0x800F)";
    case kRefusedCapabilities:
      return "the device refused the connection's capabilities (0x8010)";
    case kConnectBusy:
      return "the device is busy (0x8009)";
    default:
      std::snprintf(text, sizeof text,
                    "the device refused the encrypted connection (0x%X)",
                    static_cast<unsigned>(code));
      return text;
  }
}

// A fingerprint of the key, so that a changed key gets a new connection.
std::string KeyMark(const DeviceKey& key) {
  const auto mark = HmacSha256(
      std::string_view(reinterpret_cast<const char*>(key.key.data()),
                       key.key.size()),
      std::string_view(reinterpret_cast<const char*>(key.keyId.data()),
                       key.keyId.size()));
  std::string out = "#psk:";
  for (size_t i = 0; i < 8; ++i) {
    static constexpr char kDigits[] = "0123456789abcdef";
    out += kDigits[mark[i] >> 4];
    out += kDigits[mark[i] & 0xF];
  }
  return out;
}

// What the waits in Open and Read look at: a change wakes them.
struct Watched {
  explicit Watched(const ClientStream& machine)
      : received(machine.hasReceived()),
        connecting(machine.connecting()),
        ended(machine.receiveEnded()) {}
  bool ChangedFrom(const Watched& before) const {
    return (received && !before.received) || connecting != before.connecting ||
           ended != before.ended;
  }
  bool received, connecting, ended;
};

}  // namespace

struct StreamEngine::Connection {
  enum class State { kConnecting, kOpen, kFailed };

  Connection(std::string id, const Endpoint& where, UdpSocket s)
      : deviceId(std::move(id)), endpoint(where), socket(std::move(s)) {}
  ~Connection() {
    if (answered >= 0)
      close(answered);
  }
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  const std::string deviceId;
  const Endpoint endpoint;
  UdpSocket socket;
  uint32_t clientId = 0;
  uint32_t connectionId = 0;
  State state = State::kConnecting;
  uint16_t connectSequence = 0;
  size_t connectSends = 0;
  Clock::time_point connectDue;
  Clock::time_point lastSent;
  Clock::time_point lastHeard;
  Clock::time_point idleSince;
  uint32_t keepAlives = 0;
  // Encrypted connections: the handshake's state and packets (resent as
  // they are), then the session keys, keyed into their contexts once.
  bool encrypted = false;
  bool verifying = false;
  CipherKeys handshakeKeys;
  std::unique_ptr<DirectionCipher> sealer;
  std::unique_ptr<DirectionCipher> opener;
  IvPool ivs;
  SealedDataPacket received;  // Its buffers serve every packet.
  Nonce nc{};
  std::string handshakePacket;
  std::string failure;  // Why it failed, for standard error.
  std::map<uint16_t, std::shared_ptr<StreamEntry>> streams;  // By tag.
  uint16_t nextTag = kFirstStreamTag;
  // One query on the wire at a time: devices refuse a second one.
  std::deque<std::shared_ptr<PendingQuery>> queries;
  uint16_t nextQuerySequence = 1;
  // Packets built while a SendBatch lives, sent together when it ends;
  // the strings keep their room for the next ones.
  std::vector<std::string> outbox;
  size_t queued = 0;
  int batches = 0;

  std::string& NextPacket() {
    if (queued == outbox.size())
      outbox.emplace_back();
    std::string& packet = outbox[queued++];
    packet.clear();
    return packet;
  }
  void Queued(Clock::time_point now) {
    lastSent = now;
    if (batches == 0 || queued >= kSendBatch)
      SendQueued();
  }
  void SendQueued() {
    // A full send queue loses datagrams like the network would; the
    // resend timers cover it.
    socket.SendAll(endpoint, std::span(outbox.data(), queued));
    queued = 0;
  }
  // While the front query's caller waits it reads the socket itself, so
  // that the answer wakes it directly, as a connectionless reply would;
  // the engine's thread leaves the socket alone then, and `answered` (an
  // eventfd) wakes the caller when that thread ended the query first.
  bool callerReads = false;
  int answered = -1;
  // While that caller handles what it read, or runs its resends: it sees
  // its query end without the eventfd, whose write and read would cost two
  // system calls and end its next poll at once.
  bool callerHandling = false;
  int QueryCallerWake() const { return callerHandling ? -1 : answered; }
};

// Packets to one connection go out together at its end: many datagrams in
// one system call.
class StreamEngine::SendBatch {
 public:
  explicit SendBatch(Connection& connection) : connection_(connection) {
    ++connection_.batches;
  }
  ~SendBatch() {
    if (--connection_.batches == 0 && connection_.queued > 0)
      connection_.SendQueued();
  }
  SendBatch(const SendBatch&) = delete;
  SendBatch& operator=(const SendBatch&) = delete;

 private:
  Connection& connection_;
};

namespace {

void WakeQueryCaller(int answered) {
  if (answered >= 0) {
    const uint64_t one = 1;
    [[maybe_unused]] const ssize_t written = write(answered, &one, sizeof one);
  }
}

}  // namespace

struct StreamEngine::PendingQuery {
  uint16_t sequence = 0;
  std::string plaintext;
  std::vector<milliseconds> waits;
  size_t sends = 0;
  bool acknowledged = false;
  bool done = false;
  Clock::time_point due;
  Clock::time_point deadline;
  QueryResult result;
};

struct StreamEngine::StreamEntry {
  StreamEntry(std::shared_ptr<Connection> c,
              uint16_t tag,
              uint32_t initialSequence,
              const ClientStream::Config& config,
              milliseconds timeout)
      : connection(std::move(c)),
        machine(tag, initialSequence, config),
        readTimeout(timeout) {}

  std::shared_ptr<Connection> connection;
  ClientStream machine;
  milliseconds readTimeout;
  bool released = false;  // nabtoStreamClose has begun.
  Clock::time_point lingerUntil;
};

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

void StreamEngine::Send(Connection& connection,
                        std::string packet,
                        Clock::time_point now) {
  connection.NextPacket() = std::move(packet);
  connection.Queued(now);
}

void StreamEngine::SendData(Connection& connection,
                            std::optional<uint16_t> tag,
                            std::string_view clear,
                            std::string_view plaintext,
                            Clock::time_point now,
                            uint16_t sequence) {
  if (!connection.encrypted) {
    AppendDataPacket(connection.NextPacket(), connection.clientId,
                     connection.connectionId, 0, sequence, tag, clear,
                     plaintext);
    connection.Queued(now);
    return;
  }
  // Lost like on the network when it cannot be sealed; never sent with a
  // reused IV.
  const auto iv = connection.ivs.Next();
  if (!connection.sealer || !iv)
    return;
  const std::string packet = EncodeSealedDataPacket(
      connection.clientId, connection.connectionId, 0, sequence, tag, clear,
      plaintext, *connection.sealer, *iv);
  if (!packet.empty())
    Send(connection, packet, now);
}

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

std::shared_ptr<StreamEngine::Connection> StreamEngine::Connect(
    const std::string& deviceId,
    const Endpoint& device,
    const std::optional<DeviceKey>& psk,
    std::unique_lock<std::mutex>& lock,
    int& status) {
  const auto fail = [&status](int code) {
    status = code;
    return std::shared_ptr<Connection>();
  };
  if (closed_)
    return fail(NABTO_INVALID_SESSION);
  if (GaveUp())
    return fail(NABTO_CONNECT_FAILED);
  const auto now = Clock::now();
  const std::string folded = FoldDeviceId(deviceId);
  // A device that moved gets a new connection; the old one stays in the
  // map until its streams are done and it is closed as idle.
  std::string mark;
  if (psk) {
    // The mark is an HMAC: made again only when the device's key changed.
    auto& [known, knownMark] = keyMarks_[folded];
    if (knownMark.empty() || CRYPTO_memcmp(&known, &*psk, sizeof known) != 0) {
      known = *psk;
      knownMark = KeyMark(*psk);
    }
    mark = knownMark;
  }
  const std::string key = folded + "@" + device.ToString() + mark;
  std::shared_ptr<Connection> connection;
  if (const auto found = connections_.find(key);
      found != connections_.end() &&
      found->second->state != Connection::State::kFailed) {
    connection = found->second;
  } else {
    auto socket = UdpSocket::Open(/*broadcast=*/false);
    if (!socket)
      return fail(NABTO_NO_NETWORK);
    for (const int option : {SO_RCVBUF, SO_SNDBUF}) {
      setsockopt(socket->descriptor(), SOL_SOCKET, option, &kSocketBuffer,
                 sizeof kSocketBuffer);
    }
    connection =
        std::make_shared<Connection>(deviceId, device, std::move(*socket));
    connection->clientId = std::uniform_int_distribution<uint32_t>(
        kMinClientConnectionId, 0x7FFFFFFF)(random_);
    connection->connectSequence = static_cast<uint16_t>(random_() & 0xFFFF);
    connection->connectSends = 1;
    connection->connectDue = now + config_.connectWaits.front();
    if (psk) {
      const auto nc = RandomBytes<kNonceSize>();
      const auto iv = RandomBytes<kIvSize>();
      if (!nc || !iv) {
        std::fprintf(stderr, "Device %s: no random bytes for the handshake\n",
                     deviceId.c_str());
        return fail(NABTO_CONNECT_FAILED);
      }
      connection->encrypted = true;
      connection->nc = *nc;
      connection->handshakeKeys = HandshakeKeys(deviceId, psk->key);
      connection->handshakePacket =
          EncodePskHello(connection->clientId, connection->connectSequence,
                         psk->keyId, *nc, connection->handshakeKeys, *iv);
    } else {
      connection->handshakePacket = EncodeConnectRequest(
          connection->clientId, connection->connectSequence);
    }
    Send(*connection, connection->handshakePacket, now);
    connection->lastHeard = connection->idleSince = now;
    connections_[key] = connection;
    Wake();
  }
  milliseconds connectTime{1000};
  for (const milliseconds wait : config_.connectWaits)
    connectTime += wait;
  if (connection->encrypted)
    connectTime *= 2;  // Two round trips, each with its resends.
  if (!WaitUntil(lock, Clock::now() + connectTime, [&] {
        return closed_ || connection->state != Connection::State::kConnecting;
      })) {
    return fail(NABTO_CONNECT_FAILED);
  }
  if (closed_)
    return fail(NABTO_INVALID_SESSION);
  if (connection->state != Connection::State::kOpen) {
    if (!connection->failure.empty()) {
      std::fprintf(stderr, "Device %s: %s\n", deviceId.c_str(),
                   connection->failure.c_str());
    }
    return fail(NABTO_CONNECT_FAILED);
  }
  return connection;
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

StreamEngine::QueryResult StreamEngine::Query(
    const std::string& deviceId,
    const Endpoint& device,
    const std::optional<DeviceKey>& psk,
    std::string_view plaintext,
    const std::vector<milliseconds>& waits) {
  QueryResult result;
  if (waits.empty())
    return result;
  std::unique_lock lock(mutex_);
  int status = NABTO_OK;
  const std::shared_ptr<Connection> connection =
      Connect(deviceId, device, psk, lock, status);
  if (!connection) {
    result.outcome = QueryResult::Outcome::kConnectFailed;
    return result;
  }
  auto query = std::make_shared<PendingQuery>();
  query->sequence = connection->nextQuerySequence++;
  if (connection->nextQuerySequence == 0)
    connection->nextQuerySequence = 1;
  query->plaintext = plaintext;
  query->waits = waits;
  connection->queries.push_back(query);
  // The first copy leaves from this thread at once, without waiting for
  // the engine's to wake.
  const size_t queued = connection->queries.size();
  // Behind another query, whose caller must still be woken.
  connection->callerHandling = connection->queries.front() == query;
  RunQueries(*connection, Clock::now());
  connection->callerHandling = false;
  if (connection->queries.size() != queued)
    changed_.notify_all();  // One given up here has a caller waiting.
  // Its own bound, behind every query queued before it.
  milliseconds bound{1000};
  for (const milliseconds wait : waits)
    bound += wait;
  bound *= static_cast<int>(connection->queries.size());
  const auto endsBy = Clock::now() + bound;
  if (connection->answered < 0)
    connection->answered = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  const auto front = [&] {
    return !connection->queries.empty() &&
           connection->queries.front() == query &&
           connection->state == Connection::State::kOpen &&
           connection->answered >= 0;
  };
  while (!closed_ && !query->done && Clock::now() < endsBy && !GaveUp()) {
    if (!front()) {
      // Behind another query: told when it ends.
      WaitUntil(lock, endsBy,
                [&] { return closed_ || query->done || front(); });
      continue;
    }
    // The caller also runs its query's resends, so the engine's thread
    // need not wake for them.
    connection->callerReads = true;
    pollfd waiting[2] = {{connection->socket.descriptor(), POLLIN, 0},
                         {connection->answered, POLLIN, 0}};
    const auto now = Clock::now();
    // Sliced, so that a wake-up lost to a race costs at most a slice.
    const auto until = std::min({endsBy, now + kQueryPollSlice, query->due});
    const auto wait = std::chrono::ceil<milliseconds>(until - now).count();
    lock.unlock();
    poll(waiting, 2, static_cast<int>(std::max<int64_t>(wait, 0)));
    lock.lock();
    if (waiting[1].revents & POLLIN) {
      uint64_t count;
      [[maybe_unused]] const ssize_t read =
          ::read(connection->answered, &count, sizeof count);
    }
    connection->callerHandling = true;
    if (!closed_ && (waiting[0].revents & (POLLIN | POLLERR)) &&
        ReceiveBatch(*connection, Clock::now())) {
      changed_.notify_all();
    }
    if (!closed_ && !query->done && front()) {
      RunQueries(*connection, Clock::now());
      if (query->done)
        changed_.notify_all();
    }
    connection->callerHandling = false;
  }
  if (connection->callerReads) {
    connection->callerReads = false;
    // The engine's thread may sleep without this socket in its set.
    if (!connection->streams.empty() || !connection->queries.empty())
      Wake();
  }
  if (!query->done) {
    std::erase(connection->queries, query);
    query->result.outcome = QueryResult::Outcome::kNoReply;
    changed_.notify_all();  // The next query's caller takes over.
  }
  query->result.sends = query->sends;
  return query->result;
}

void StreamEngine::RunQueries(Connection& connection, Clock::time_point now) {
  if (connection.queries.empty())
    return;
  if (connection.state == Connection::State::kFailed) {
    for (const auto& query : connection.queries) {
      query->result.outcome = QueryResult::Outcome::kNoReply;
      query->done = true;
    }
    connection.queries.clear();
    WakeQueryCaller(connection.QueryCallerWake());
    return;
  }
  if (connection.state != Connection::State::kOpen)
    return;
  PendingQuery& query = *connection.queries.front();
  if (query.sends == 0) {
    milliseconds total{0};
    for (const milliseconds wait : query.waits)
      total += wait;
    query.deadline = now + total;
  } else if (now < query.due) {
    return;
  }
  if (now >= query.deadline ||
      (!query.acknowledged && query.sends >= query.waits.size())) {
    query.result.outcome = QueryResult::Outcome::kNoReply;
    query.done = true;
    WakeQueryCaller(connection.QueryCallerWake());
    connection.queries.pop_front();
    connection.idleSince = now;
    RunQueries(connection, now);
    return;
  }
  if (query.acknowledged) {
    query.due = query.deadline;
    return;
  }
  query.due = now + query.waits[query.sends++];
  SendData(connection, std::nullopt, {}, query.plaintext, now, query.sequence);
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
          std::string close;
          AppendUint32(close, kControlClose);
          SendData(*connection, kControlTag, {}, close, now);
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

size_t StreamEngine::ConnectionCount() {
  std::lock_guard lock(mutex_);
  return connections_.size();
}

bool StreamEngine::HandleDatagram(Connection& connection,
                                  std::string_view datagram,
                                  Clock::time_point now) {
  if (connection.state == Connection::State::kConnecting &&
      connection.encrypted) {
    HandleHandshake(connection, datagram, now);
    return true;  // Rare; what waits for the connection looks again.
  }
  if (connection.state == Connection::State::kConnecting) {
    const auto response = ParseConnectResponse(datagram);
    if (!response || response->clientId != connection.clientId ||
        response->sequence != connection.connectSequence) {
      return false;
    }
    if (response->status == kConnectAccepted &&
        response->connectionId >= kMinDeviceConnectionId &&
        response->connectionId <= kMaxDeviceConnectionId) {
      connection.connectionId = response->connectionId;
      connection.state = Connection::State::kOpen;
    } else {
      connection.state = Connection::State::kFailed;
    }
    connection.lastHeard = now;
    return true;
  }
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
  if ((!packet->header.tag || *packet->header.tag == 0) &&
      (packet->header.flags & kHeaderResponse) &&
      packet->header.clientId == connection.clientId &&
      !connection.queries.empty() &&
      connection.queries.front()->sequence == packet->header.sequence) {
    PendingQuery& query = *connection.queries.front();
    if (!packet->hasCipher) {
      if (packet->notify == kQueryAcknowledged)
        query.acknowledged = true;
      return false;
    }
    if (packet->header.flags & kHeaderException) {
      query.result.outcome = QueryResult::Outcome::kRefused;
      query.result.reason =
          packet->plaintext.size() >= 4 ? ReadUint32(packet->plaintext, 0) : 0;
    } else {
      query.result.outcome = QueryResult::Outcome::kAnswered;
      query.result.body = packet->plaintext;
    }
    query.done = true;
    WakeQueryCaller(connection.QueryCallerWake());
    connection.queries.pop_front();
    connection.idleSince = now;
    RunQueries(connection, now);
    return true;
  }
  if (!packet->window || !packet->header.tag)
    return false;  // Keep-alive echoes and control answers only prove life.
  const auto found = connection.streams.find(*packet->header.tag);
  if (found == connection.streams.end())
    return false;
  const std::shared_ptr<StreamEntry> keep = found->second;
  StreamEntry& entry = *keep;
  const Watched before(entry.machine);
  ClientStream::Output out;
  entry.machine.OnPacket(*packet->window, packet->sacks, packet->plaintext, now,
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

void StreamEngine::HandleHandshake(Connection& connection,
                                   std::string_view datagram,
                                   Clock::time_point now) {
  if (!connection.verifying) {
    const auto answer =
        ParsePskHelloAnswer(datagram, connection.handshakeKeys, connection.nc);
    if (!answer || answer->clientId != connection.clientId)
      return;
    if (answer->refusal) {
      connection.state = Connection::State::kFailed;
      connection.failure = RefusalText(*answer->refusal);
      return;
    }
    const auto rc = RandomBytes<kNonceSize>();
    const auto iv = RandomBytes<kIvSize>();
    if (!rc || !iv || answer->connectionId == 0)
      return;
    connection.connectionId = answer->connectionId;
    CipherKeys session =
        SessionKeys(connection.nc, answer->nd, *rc, answer->rd);
    connection.sealer = std::make_unique<DirectionCipher>(
        session.clientToDevice, DirectionCipher::Use::kSeal);
    connection.opener = std::make_unique<DirectionCipher>(
        session.deviceToClient, DirectionCipher::Use::kOpen);
    OPENSSL_cleanse(&session, sizeof session);
    if (!connection.sealer->ok() || !connection.opener->ok()) {
      connection.state = Connection::State::kFailed;
      connection.failure = "the cipher could not be set up";
      return;
    }
    connection.handshakePacket =
        EncodePskVerify(connection.clientId, connection.connectionId,
                        connection.connectSequence, *rc, answer->nd,
                        connection.handshakeKeys, *iv);
    connection.verifying = true;
    connection.connectSends = 1;
    connection.connectDue = now + config_.connectWaits.front();
    connection.lastHeard = now;
    Send(connection, connection.handshakePacket, now);
    return;
  }
  const auto answer = ParsePskVerifyAnswer(datagram);
  if (!answer || answer->clientId != connection.clientId)
    return;
  if (answer->refused) {
    connection.state = Connection::State::kFailed;
    connection.failure = RefusalText(answer->code);
    return;
  }
  if (answer->connectionId != connection.connectionId ||
      answer->code != kConnectAccepted) {
    return;
  }
  connection.state = Connection::State::kOpen;
  connection.lastHeard = now;
  connection.handshakePacket.clear();
  OPENSSL_cleanse(&connection.handshakeKeys, sizeof connection.handshakeKeys);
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
        std::string close;
        AppendUint32(close, kControlClose);
        SendData(connection, kControlTag, {}, close, now);
        connection.state = Connection::State::kFailed;
      } else if (now - connection.lastSent >= config_.keepAlive) {
        // Also while no stream is open: the connection stays usable until
        // it is closed as idle.
        std::string keepAlive;
        AppendUint32(keepAlive, kControlKeepAlive);
        AppendUint32(keepAlive, ++connection.keepAlives);
        SendData(connection, kControlTag, {}, keepAlive, now);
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
