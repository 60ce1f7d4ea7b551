#include "bridge/worker.h"

#include <utility>

#include "platform/answer_texts.h"

namespace bridge {
namespace {

void RunWorker(const std::shared_ptr<QueryCallback>& callback,
               WorkerBody& body) noexcept {
  try {
    WorkerAnswer answer;
    try {
      answer = body();
    } catch (...) {
      answer = platform::kAnswerFailed;
    }
    // The body's copies and frame references go before the answer does, so
    // nothing of the request outlives its reply.
    body = nullptr;
    if (answer)
      callback->Success(*answer);
  } catch (...) {
    // An answer channel that throws has nobody left to tell.
  }
}

}  // namespace

bool StartWorker(std::shared_ptr<QueryCallback> callback,
                 WorkerBody body,
                 WorkerPool::Kind kind) {
  if (!callback || !body)
    return false;
  callback = AnswerOnce(std::move(callback));
  try {
    return WorkerPool::Shared().Post(
        kind, [callback = std::move(callback),
               body = std::move(body)]() mutable noexcept {
          RunWorker(callback, body);
        });
  } catch (...) {
    return false;
  }
}

}  // namespace bridge
