/*
 * Wraps a QueryCallback so that only the first Success or Failure reaches it, through an atomic
 * flag exchanged on each call. AnswerOnce avoids wrapping twice, and Decline fails a query with
 * the shared declined code and message.
 */
#include "bridge/query_callback.h"

#include <utility>

namespace bridge {

OnceQueryCallback::OnceQueryCallback(std::shared_ptr<QueryCallback> inner)
    : inner_(std::move(inner)) {}

void OnceQueryCallback::Success(const std::string& response) {
  if (inner_ && !answered_.exchange(true))
    inner_->Success(response);
}

void OnceQueryCallback::Failure(int errorCode,
                                const std::string& errorMessage) {
  if (inner_ && !answered_.exchange(true))
    inner_->Failure(errorCode, errorMessage);
}

void Decline(QueryCallback& callback) {
  callback.Failure(kDeclinedCode, kDeclinedMessage);
}

std::shared_ptr<QueryCallback> AnswerOnce(
    std::shared_ptr<QueryCallback> callback) {
  // A null callback and one already wrapped are returned as given.
  if (!callback || dynamic_cast<OnceQueryCallback*>(callback.get()))
    return callback;
  return std::make_shared<OnceQueryCallback>(std::move(callback));
}

}  // namespace bridge
