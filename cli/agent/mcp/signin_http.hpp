// The HTTP client every request of a sign-in goes through (discovery,
// registration, the code exchange, renewal): it sends nothing to an address
// that is neither https nor on this computer, and checks that a registration
// answer names only ways back to this computer, among them this sign-in's.
// The first refusal is kept so the sign-in's words can say what was refused.
#pragma once

#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "base/http_client.hpp"
#include "base/runtime.hpp"

namespace tovrin::agent::mcp {

/// The words of the first request a sign-in's client refused.
struct SigninRefusal {
  mutable std::mutex mutex;
  std::optional<std::string> words;
};

/// Keeps `words` in the slot when it is still empty; the error carries them.
std::unexpected<Error> note_refusal(SigninRefusal& slot, std::string words);

class SigninHttpClient {
 public:
  /// `expected_redirect`: where this sign-in listens; none for a connection's renewal.
  SigninHttpClient(boost::asio::any_io_executor executor, std::optional<std::string> expected_redirect);

  /// One request, checked before it is sent and, for a registration, after.
  Task<Result<http::Response>> send(http::Request request);

  /// The first refusal's words, when there was one.
  std::optional<std::string> refusal() const;
  const std::shared_ptr<SigninRefusal>& signin_refusal() const { return refusal_; }

 private:
  std::optional<std::string> expected_redirect_;
  http::Client client_;
  std::shared_ptr<SigninRefusal> refusal_ = std::make_shared<SigninRefusal>();
};

/// The HTTP client of one sign-in (its redirect) or one connection's renewal
/// (none), with a new, empty refusal slot.
std::shared_ptr<SigninHttpClient> mcp_signin_http_client(boost::asio::any_io_executor executor,
                                                         std::optional<std::string> expected_redirect);

}  // namespace tovrin::agent::mcp
