// The sign-in's way back: a listener on this computer that the browser comes
// back to from the sign-in page, answering each request with a small page,
// and the wait for the one callback that carries this sign-in's state.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "base/runtime.hpp"

namespace tovrin::agent::mcp {

/// A TCP listener on this computer for one sign-in. Closed when dropped.
class CallbackListener {
 public:
  struct State;
  explicit CallbackListener(std::unique_ptr<State> state);
  ~CallbackListener();
  CallbackListener(const CallbackListener&) = delete;
  CallbackListener& operator=(const CallbackListener&) = delete;
  std::uint16_t port() const;
  State& state() { return *state_; }

 private:
  std::unique_ptr<State> state_;
};

/// Listens on `host` ("127.0.0.1", "[::1]" or another loopback address as
/// written) and `port` (0: any free one). The error words of the last try.
Result<std::unique_ptr<CallbackListener>> callback_listen(const Executor& executor, std::string host,
                                                          std::uint16_t port);

/// What the code exchange gave: none on success, else the error's words and
/// whether it was "state not found" (a page of another sign-in).
struct ExchangeOutcome {
  std::optional<std::string> error;
  bool unknown_state = false;
};
using CodeExchange = std::function<Task<ExchangeOutcome>(std::string code, std::string state)>;

/// What a sign-in's wait came to: the sentence for the person.
struct SigninEnd {
  bool failed = true;
  std::string sentence;
};

/// One sign-in's wait on `listener`: requests from this computer only, each
/// head read within 5 s (at most 16,384 bytes), answered 404 off `path`, 400
/// without `expected_state`, then the sign-in page's no, or the code
/// exchanged through `exchange`. Ends at the first real answer, at `stop`, or
/// when `limit` has passed since it began. `kept_where` says where a sign-in
/// is kept, for the closing sentence. On the caller's flow.
Task<SigninEnd> callback_serve(CallbackListener& listener, std::string server, std::string path,
                                std::string expected_state, std::string kept_where, std::chrono::seconds limit,
                                StopSignal stop, CodeExchange exchange);

/// The answer the listener writes: status line, headers and the page with
/// `sentence` escaped for HTML.
std::string mcp_callback_page_text(int status, std::string_view sentence);

}  // namespace tovrin::agent::mcp
