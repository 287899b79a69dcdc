// Errors as values: a chain of context lines, outermost first, with optional
// typed causes (a failed network exchange, an operating-system error number).
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tovrin {

/// The kind of a failed connection, as the person is told about it.
enum class NetFailure { TimedOut, NothingListening, Closed, NameNotFound, Other };

/// A failed HTTP exchange: what was being reached and how it failed.
struct HttpFailure {
  NetFailure kind = NetFailure::Other;
  std::string url;          // the address being reached (no credentials)
  std::string detail;       // the transport's own words, for `Other`
  bool timed_out = false;   // the connection or the whole exchange ran out of time
  bool connect_failed = false;  // no connection was made at all
};

/// One link of an error chain.
struct Cause {
  std::string message;
  std::optional<HttpFailure> http;  // set when this link is an HTTP request failure
  int os_errno = 0;                 // set when this link is an operating-system error
};

/// An error value. Links are kept outermost first; `context` adds an outer link.
class Error {
 public:
  Error() = default;
  explicit Error(std::string message) { causes_.push_back(Cause{std::move(message), {}, 0}); }
  explicit Error(Cause cause) { causes_.push_back(std::move(cause)); }

  /// The system's words for `err` (strerror), typed so callers can test the number.
  static Error from_errno(int err);
  /// An HTTP request failure; its message is the transport's description.
  static Error from_http(HttpFailure failure);

  /// Adds an outer context line ("reading {path}") and returns the error.
  Error& context(std::string line) &;
  Error&& context(std::string line) &&;

  const std::vector<Cause>& causes() const { return causes_; }
  /// The outermost message ("" for an empty error).
  const std::string& message() const;
  /// The innermost message: the system's own words under every context line
  /// ("" for an empty error).
  const std::string& innermost() const;
  /// Every link's message joined with ": ", outermost first.
  std::string text() const;
  /// The first operating-system error number in the chain, or 0.
  int os_errno() const;
  /// The first HTTP request failure in the chain, outermost first.
  const HttpFailure* http_failure() const;

 private:
  std::vector<Cause> causes_;
};

template <class T>
using Result = std::expected<T, Error>;
using Status = std::expected<void, Error>;

/// Shorthand for returning an error from a function that returns a Result.
inline std::unexpected<Error> fail(std::string message) { return std::unexpected(Error(std::move(message))); }
inline std::unexpected<Error> fail(Error e) { return std::unexpected(std::move(e)); }
/// The current errno as an error, with one context line.
std::unexpected<Error> fail_errno(std::string context_line);

}  // namespace tovrin

// Unwraps a Result inside a function returning Result/Status, or returns its error.
// Uses a statement expression (g++ and clang both have them).
#define TOVRIN_TRY(...)                                                 \
  ({                                                                    \
    auto&& tovrin_try_r_ = (__VA_ARGS__);                               \
    if (!tovrin_try_r_) return std::unexpected(std::move(tovrin_try_r_).error()); \
    std::move(*tovrin_try_r_);                                          \
  })
// The same for a Status (no value).
#define TOVRIN_TRY_STATUS(...)                                          \
  do {                                                                  \
    auto&& tovrin_try_s_ = (__VA_ARGS__);                               \
    if (!tovrin_try_s_) return std::unexpected(std::move(tovrin_try_s_).error()); \
  } while (0)
// Coroutine forms (co_return). g++ 12 crashes on TOVRIN_CO_TRY(co_await ...): await
// into a local first, then TOVRIN_CO_TRY(std::move(local)).
#define TOVRIN_CO_TRY(...)                                              \
  ({                                                                    \
    auto&& tovrin_try_r_ = (__VA_ARGS__);                               \
    if (!tovrin_try_r_) co_return std::unexpected(std::move(tovrin_try_r_).error()); \
    std::move(*tovrin_try_r_);                                          \
  })
#define TOVRIN_CO_TRY_STATUS(...)                                       \
  do {                                                                  \
    auto&& tovrin_try_s_ = (__VA_ARGS__);                               \
    if (!tovrin_try_s_) co_return std::unexpected(std::move(tovrin_try_s_).error()); \
  } while (0)
