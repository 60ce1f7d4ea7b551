#include "bridge/worker.h"

#include <thread>
#include <utility>

namespace bridge {
namespace {

void RunWorker(const std::shared_ptr<QueryCallback>& callback,
               WorkerBody& body) noexcept {
  try {
    WorkerAnswer answer;
    try {
      answer = body();
    } catch (...) {
      answer = kFailedAnswer;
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

bool StartWorker(std::shared_ptr<QueryCallback> callback, WorkerBody body) {
  if (!callback || !body)
    return false;
  callback = AnswerOnce(std::move(callback));
  try {
    // std::thread moves the lambda into the new thread's own storage before
    // returning, so the caller may drop everything once this is done.
    std::thread([callback = std::move(callback),
                 body = std::move(body)]() mutable noexcept {
      RunWorker(callback, body);
    }).detach();
  } catch (...) {
    return false;
  }
  return true;
}

}  // namespace bridge
