#ifndef BRIDGE_WORKER_H_
#define BRIDGE_WORKER_H_

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "bridge/query_callback.h"

namespace bridge {

// What a worker's body gives back: the answer, or nothing to leave the query
// pending (remote access not started).
using WorkerAnswer = std::optional<std::string>;
using WorkerBody = std::function<WorkerAnswer()>;

// The answer of a worker whose operation failed.
inline constexpr char kFailedAnswer[] = "Failed";

// Runs `body` on a new thread of its own and answers its result through
// `callback`, at most once. The body must own copies of everything it uses
// (and counted references to frames); it is released when it ends, the
// callback when the thread ends. The thread is never joined. A body that
// throws is answered kFailedAnswer. False when no thread could be started;
// nothing has run then.
bool StartWorker(std::shared_ptr<QueryCallback> callback, WorkerBody body);

}  // namespace bridge

#endif  // BRIDGE_WORKER_H_
