/*
 * Runs queries over a device connection, one on the wire at a time. Query connects, queues a
 * PendingQuery and, while that query is first in line, reads the socket and runs resends on the
 * caller's own thread. It polls the socket together with an eventfd that WakeQueryCaller writes to
 * when a query ends. RunQueries sends or resends the front query on the schedule of its waits and
 * gives it up when they run out. IsQueryAnswer and HandleQueryAnswer match a reply to the front
 * query, finish it and start the next; all of this shares the connection's state under the
 * engine's mutex.
 */
#include "nabto/connection_query.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>

#include "nabto/device_connection.h"
#include "nabto/nabto_client_api.h"
#include "nabto/rpc_codec.h"

namespace nabto {
namespace {

using std::chrono::milliseconds;

// A query's caller looks at its wait at least this often.
constexpr milliseconds kQueryPollSlice{50};

}  // namespace

// A negative descriptor means no eventfd exists; adding 1 to the counter makes it readable, so the
// poll in Query returns.
void WakeQueryCaller(int answered) {
  if (answered >= 0) {
    const uint64_t one = 1;
    [[maybe_unused]] const ssize_t written = write(answered, &one, sizeof one);
  }
}

StreamEngine::QueryResult StreamEngine::Query(
    const std::string& deviceId,
    const Endpoint& device,
    const std::optional<DeviceKey>& psk,
    std::string_view plaintext,
    const std::vector<milliseconds>& waits) {
  QueryResult result;
  // With no waits nothing could be sent, so the default result comes back without connecting.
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
  // Sequence 0 marks packets that are not queries, so the counter skips it when it wraps past
  // 65535.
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
  const milliseconds bound =
      CallerWait(waits) * static_cast<int>(connection->queries.size());
  const auto endsBy = Clock::now() + bound;
  // Made once per connection and kept; if eventfd fails, front() stays false and the caller only
  // waits for other threads to finish its query.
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
    // Rounded up so that a sub-millisecond remainder does not become a zero timeout that spins; a
    // negative wait is clamped to 0 below.
    lock.unlock();
    // The lock is dropped around poll so that the engine's thread and other callers can run
    // meanwhile.
    poll(waiting, 2, static_cast<int>(std::max<int64_t>(wait, 0)));
    lock.lock();
    // Drains the eventfd's counter so that the next poll blocks again.
    if (waiting[1].revents & POLLIN) {
      uint64_t count;
      [[maybe_unused]] const ssize_t read =
          ::read(connection->answered, &count, sizeof count);
    }
    connection->callerHandling = true;
    if (!closed_ && (waiting[0].revents & (POLLIN | POLLERR)) &&
        ReceiveBatch(*connection, Clock::now())) {
      // Received packets may finish queries or feed streams, so every waiter looks again.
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
  // Timed out, closed or given up: the query leaves the queue so that the queries behind it can be
  // sent.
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
  // A failed connection ends every queued query at once, with no reply.
  if (connection.state == Connection::State::kFailed) {
    for (const auto& query : connection.queries) {
      query->result.outcome = QueryResult::Outcome::kNoReply;
      query->done = true;
    }
    connection.queries.clear();
    WakeQueryCaller(connection.QueryCallerWake());
    return;
  }
  // While still connecting nothing is sent; the query simply stays queued.
  if (connection.state != Connection::State::kOpen)
    return;
  PendingQuery& query = *connection.queries.front();
  // The first send fixes the overall deadline at the sum of the waits; later calls before the
  // query is due do nothing.
  if (query.sends == 0) {
    query.deadline = now + SumOfWaits(query.waits);
  } else if (now < query.due) {
    return;
  }
  // Example with waits {100, 200, 400} ms: sends at 0, 100 and 300, deadline 700; at 700 the query
  // is given up. An acknowledged query is bounded only by the deadline.
  if (now >= query.deadline ||
      (!query.acknowledged && query.sends >= query.waits.size())) {
    query.result.outcome = QueryResult::Outcome::kNoReply;
    query.done = true;
    WakeQueryCaller(connection.QueryCallerWake());
    connection.queries.pop_front();
    connection.idleSince = now;
    // Starts the next queued query in the same call; each pass removes one query, so the recursion
    // ends.
    RunQueries(connection, now);
    return;
  }
  // An acknowledged query is not resent; it waits for its answer until the deadline.
  if (query.acknowledged) {
    query.due = query.deadline;
    return;
  }
  query.due = now + query.waits[query.sends++];
  SendData(connection, std::nullopt, {}, query.plaintext, now, query.sequence);
}

bool StreamEngine::IsQueryAnswer(const Connection& connection,
                                 const DataPacket& packet) {
  // Only responses for this client that are untagged or carry tag 0, and whose sequence is the
  // front query's; replies to queries already given up no longer match.
  return (!packet.header.tag || *packet.header.tag == 0) &&
         (packet.header.flags & kHeaderResponse) &&
         packet.header.clientId == connection.clientId &&
         !connection.queries.empty() &&
         connection.queries.front()->sequence == packet.header.sequence;
}

bool StreamEngine::HandleQueryAnswer(Connection& connection,
                                     const DataPacket& packet,
                                     Clock::time_point now) {
  PendingQuery& query = *connection.queries.front();
  // Without a cipher payload there is no answer; an acknowledgement only stops the resends, and
  // false says nothing was finished.
  if (!packet.hasCipher) {
    if (packet.notify == kQueryAcknowledged)
      query.acknowledged = true;
    return false;
  }
  if (packet.header.flags & kHeaderException) {
    query.result.outcome = QueryResult::Outcome::kRefused;
    // The refusal reason is the first four plaintext bytes, or 0 when there are fewer.
    query.result.reason =
        packet.plaintext.size() >= 4 ? ReadUint32(packet.plaintext, 0) : 0;
  } else {
    query.result.outcome = QueryResult::Outcome::kAnswered;
    query.result.body = packet.plaintext;
  }
  query.done = true;
  WakeQueryCaller(connection.QueryCallerWake());
  connection.queries.pop_front();
  connection.idleSince = now;
  RunQueries(connection, now);
  return true;
}

}  // namespace nabto
