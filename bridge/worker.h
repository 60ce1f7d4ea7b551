#ifndef BRIDGE_WORKER_H_
#define BRIDGE_WORKER_H_

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "bridge/query_callback.h"
#include "bridge/worker_pool.h"

namespace bridge {

// What a worker's body gives back: the answer, or nothing to leave the query
// pending (remote access not started).
using WorkerAnswer = std::optional<std::string>;
using WorkerBody = std::function<WorkerAnswer()>;

// Runs `body` on the shared worker pool and answers its result through
// `callback`, at most once. The body must own copies of everything it uses
// (and counted references to frames); it is released when it ends, before
// the answer goes. A body that throws is answered platform::kAnswerFailed.
// False when the pool could not take it; nothing has run then.
bool StartWorker(std::shared_ptr<QueryCallback> callback,
                 WorkerBody body,
                 WorkerPool::Kind kind = WorkerPool::Kind::kShort);

}  // namespace bridge

#endif  // BRIDGE_WORKER_H_
