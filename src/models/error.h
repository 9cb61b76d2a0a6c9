// Error value with a chain of context messages, outermost first.
#pragma once

#include <expected>
#include <string>
#include <utility>
#include <vector>

namespace quor {

class Error {
 public:
  explicit Error(std::string message) { chain_.push_back(std::move(message)); }

  // The outermost message: what an HTTP client sees.
  const std::string& message() const { return chain_.front(); }
  // Everything beneath the outermost message, outermost first.
  std::vector<std::string> causes() const { return {chain_.begin() + 1, chain_.end()}; }
  const std::vector<std::string>& chain() const { return chain_; }

  // Wraps this error in a new outermost message.
  Error& context(std::string message) {
    chain_.insert(chain_.begin(), std::move(message));
    return *this;
  }

  // "msg", then when there are causes an empty line, "Caused by:" and the causes.
  std::string report() const;

 private:
  std::vector<std::string> chain_;
};

template <class T>
using Result = std::expected<T, Error>;
using Status = std::expected<void, Error>;

inline std::unexpected<Error> fail(std::string message) {
  return std::unexpected(Error(std::move(message)));
}

// Adds a context message to a failed result and passes a good one through.
template <class T>
Result<T> with_context(std::string message, Result<T> result) {
  if (!result) result.error().context(std::move(message));
  return result;
}

// The operating system's error text for errno value `err`.
Error os_error(int err);

}  // namespace quor

#define QUOR_CONCAT_INNER(a, b) a##b
#define QUOR_CONCAT(a, b) QUOR_CONCAT_INNER(a, b)

// QUOR_TRY(auto x, expr): evaluates a Result, returns its error, else binds its value.
#define QUOR_TRY(decl, expr) QUOR_TRY_IMPL(QUOR_CONCAT(quor_try_, __LINE__), decl, expr)
#define QUOR_TRY_IMPL(tmp, decl, expr)                        \
  auto tmp = (expr);                                          \
  if (!tmp) return std::unexpected(std::move(tmp).error());   \
  decl = std::move(tmp).value()

// QUOR_CHECK(expr): evaluates a Status-like result and returns its error.
#define QUOR_CHECK(expr)                                                        \
  do {                                                                          \
    auto quor_check_result = (expr);                                            \
    if (!quor_check_result) return std::unexpected(std::move(quor_check_result).error()); \
  } while (0)
