#ifndef BRIDGE_QUERY_CALLBACK_H_
#define BRIDGE_QUERY_CALLBACK_H_

#include <atomic>
#include <memory>
#include <string>

namespace bridge {

// The answer channel of one page query, implemented by the browser side and
// held by std::shared_ptr. Callable from any thread; an answer that arrives
// after the page has gone goes nowhere.
class QueryCallback {
 public:
  virtual ~QueryCallback() = default;

  // Delivers `response` (UTF-8) to the page's success function.
  virtual void Success(const std::string& response) = 0;

  // Delivers a failure to the page's failure function.
  virtual void Failure(int errorCode, const std::string& errorMessage) = 0;
};

// What the page's failure function gets for a declined query.
inline constexpr int kDeclinedCode = -1;
inline constexpr char kDeclinedMessage[] = "The query has been canceled";

// Declines a query after the handler has taken it (a worker's failure that
// the page must see as a decline).
void Decline(QueryCallback& callback);

// Passes on the first answer only; later ones, from whichever thread, are
// dropped. Every callback the bridge hands on is one of these, so no
// operation can answer a query twice.
class OnceQueryCallback final : public QueryCallback {
 public:
  explicit OnceQueryCallback(std::shared_ptr<QueryCallback> inner);

  void Success(const std::string& response) override;
  void Failure(int errorCode, const std::string& errorMessage) override;

  bool answered() const { return answered_.load(); }

 private:
  const std::shared_ptr<QueryCallback> inner_;
  std::atomic<bool> answered_{false};
};

// `callback` wrapped in a OnceQueryCallback, unless it already is one (or is
// null).
std::shared_ptr<QueryCallback> AnswerOnce(
    std::shared_ptr<QueryCallback> callback);

}  // namespace bridge

#endif  // BRIDGE_QUERY_CALLBACK_H_
