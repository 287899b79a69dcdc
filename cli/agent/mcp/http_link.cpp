// MCP's streamable HTTP as a JSON-RPC link: the session id kept from the first
// answer, each answer's body (JSON or an event stream) read by a task of its own,
// and the session's own event stream for what the server says unasked.
#include "cli/agent/mcp/http_link.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <mutex>

#include "base/http_client.hpp"
#include "base/sse.hpp"
#include "base/text.hpp"
#include "cli/agent/mcp/oauth.hpp"
#include "cli/agent/mcp/signin_start.hpp"
#include "cli/agent/mcp/words.hpp"

namespace tovrin::agent::mcp {
namespace {

namespace asio = boost::asio;
using Incoming = asio::experimental::concurrent_channel<void(boost::system::error_code, std::optional<std::string>)>;

// Reads one answer's body into the incoming messages; ends with the body.
Task<void> body_pump(http::BodyStream body, std::shared_ptr<Incoming> incoming, bool events) {
  sse::Reader reader;
  std::string whole;
  auto take = [&](const std::vector<sse::Item>& items) {
    for (const sse::Item& item : items)
      if (const auto* e = std::get_if<sse::Event>(&item); e && !trim_white_space(e->data).empty())
        (void)incoming->try_send(boost::system::error_code{}, e->data);
  };
  for (;;) {
    Result<std::optional<std::string>> chunk = co_await body.next();
    if (!chunk || !*chunk) break;
    if (events) take(reader.feed(**chunk));
    else whole += **chunk;
  }
  if (events) take(reader.finish());
  else if (!trim_white_space(whole).empty()) (void)incoming->try_send(boost::system::error_code{}, std::move(whole));
}

// The server's own messages (its requests and notices that answer nothing of
// ours) on the event stream a GET opens once the session has its id. A server
// that keeps no such stream answers 405. Ends with the stream, which the server
// closes when the session ends, or with the client.
Task<void> server_stream(http::Client* client, http::Request r, std::shared_ptr<Incoming> incoming) {
  Result<http::BodyStream> opened = co_await client->open(std::move(r));
  if (!opened || opened->status() != 200) co_return;
  const std::string type = ascii_lower(http::find_header(opened->headers(), "content-type").value_or(""));
  if (!type.starts_with("text/event-stream")) co_return;
  co_await body_pump(std::move(*opened), std::move(incoming), true);
}

class HttpLink final : public jsonrpc::Link {
 public:
  HttpLink(const Executor& ex, std::string url, http::Headers headers, std::optional<LinkSignin> signin)
      : ex_(ex), client_(std::make_unique<http::Client>(ex)), url_(std::move(url)), headers_(std::move(headers)),
        signin_(std::move(signin)), incoming_(std::make_shared<Incoming>(ex, 1024)) {}

  Task<Status> send(std::string text) override {
    auto post = [&] {
      http::Request r = request("POST");
      r.headers.push_back({"Content-Type", "application/json"});
      r.headers.push_back({"Accept", "application/json, text/event-stream"});
      r.body = text;
      return r;
    };
    // A token that has run out, or is about to, is renewed before it is sent.
    if (token_running_out()) (void)co_await renewed(token());
    const std::optional<std::string> sent_with = token();
    Result<http::BodyStream> opened = co_await client_->open(post());
    if (!opened) co_return std::unexpected(std::move(opened).error());
    // A token that ran out is renewed once, and the message sent again with
    // the new one (or with one another request renewed meanwhile).
    if (opened->status() == 401 && signin_ && co_await renewed(sent_with)) {
      opened = co_await client_->open(post());
      if (!opened) co_return std::unexpected(std::move(opened).error());
    }
    http::BodyStream body = std::move(*opened);
    if (auto id = http::find_header(body.headers(), "mcp-session-id")) session_ = std::string(*id);
    const int status = body.status();
    if (status == 202) {
      listen_once();
      co_return Status{};
    }
    if (status == 401) co_return fail("HTTP 401 Unauthorized");
    if (status >= 300) co_return fail(fmt::format("HTTP {}", status));
    const std::string type = ascii_lower(http::find_header(body.headers(), "content-type").value_or(""));
    asio::co_spawn(ex_, body_pump(std::move(body), incoming_, type.starts_with("text/event-stream")), asio::detached);
    co_return Status{};
  }

  Task<Result<std::optional<std::string>>> receive() override {
    auto [ec, message] = co_await incoming_->async_receive(asio::as_tuple(asio::use_awaitable));
    if (ec) co_return std::optional<std::string>();
    co_return std::move(message);
  }

  Task<void> finish() override {
    if (session_) {
      http::Request r = request("DELETE");
      r.total_limit = std::chrono::milliseconds(2000);
      (void)co_await client_->fetch(std::move(r));
    }
    (void)incoming_->try_send(boost::system::error_code{}, std::nullopt);
  }

 private:
  // The first notice we send (the handshake's last word) is accepted with 202:
  // from then on the session may carry the server's own messages.
  void listen_once() {
    if (listening_ || !session_) return;
    listening_ = true;
    http::Request r = request("GET");
    r.headers.push_back({"Accept", "text/event-stream"});
    asio::co_spawn(ex_, server_stream(client_.get(), std::move(r), incoming_), asio::detached);
  }

  std::optional<std::string> token() const {
    if (!signin_) return std::nullopt;
    std::lock_guard lock(token_mutex_);
    const std::optional<McpTokenResponse>& t = signin_->credentials.token_response;
    if (!t) return std::nullopt;
    return t->access_token;
  }

  // Whether the kept token's time ends within the next few seconds (or has
  // ended); a token without a time never runs out here.
  bool token_running_out() const {
    if (!signin_) return false;
    constexpr std::int64_t kAheadMs = 10'000;
    const auto now = std::chrono::system_clock::now().time_since_epoch();
    const std::int64_t now_ms = std::chrono::duration_cast<std::chrono::milliseconds>(now).count();
    std::lock_guard lock(token_mutex_);
    const std::optional<McpTokenResponse>& t = signin_->credentials.token_response;
    return t && t->expires_at_ms && now_ms + kAheadMs >= *t->expires_at_ms;
  }

  // New tokens for the kept refresh token, saved through the server's
  // credential store before they are used. False when there is nothing to
  // renew with or the renewal failed: the 401 then stands, and the server
  // wants a new sign-in.
  Task<bool> renewed(std::optional<std::string> sent_with) {
    McpCredentials kept;
    {
      std::lock_guard lock(token_mutex_);
      const std::optional<McpTokenResponse>& t = signin_->credentials.token_response;
      if ((t ? std::optional<std::string>(t->access_token) : std::nullopt) != sent_with) co_return true;
      kept = signin_->credentials;
    }
    if (!kept.token_response || !kept.token_response->refresh_token) co_return false;
    std::shared_ptr<SigninHttpClient> renewer = mcp_signin_http_client(ex_, std::nullopt);
    const auto now = std::chrono::system_clock::now().time_since_epoch();
    const std::int64_t now_ms = std::chrono::duration_cast<std::chrono::milliseconds>(now).count();
    Result<McpTokenResponse> fresh = co_await oauth_refresh(*renewer, signin_->store.metadata(), kept.client_id,
                                                            *kept.token_response->refresh_token, now_ms);
    if (!fresh) co_return false;
    kept.token_response = std::move(*fresh);
    kept.token_received_at = std::max<std::int64_t>(0, now_ms / 1000);
    if (kept.token_response->scope) kept.granted_scopes = *kept.token_response->scope;
    const Status saved = co_await signin_->store.save(kept);
    {
      std::lock_guard lock(token_mutex_);
      signin_->credentials = std::move(kept);
    }
    // A renewal that couldn't be kept still serves this connection; the next
    // task signs in again.
    (void)saved;
    co_return true;
  }

  http::Request request(std::string method) const {
    http::Request r;
    r.method = std::move(method);
    r.url = url_;
    r.headers = headers_;
    if (std::optional<std::string> t = token()) r.headers.push_back({"Authorization", "Bearer " + *t});
    if (session_) r.headers.push_back({"Mcp-Session-Id", *session_});
    r.follow_redirects = false;
    return r;
  }

  Executor ex_;
  std::unique_ptr<http::Client> client_;
  std::string url_;
  http::Headers headers_;
  std::optional<LinkSignin> signin_;  // its tokens guarded by token_mutex_
  mutable std::mutex token_mutex_;
  std::optional<std::string> session_;
  bool listening_ = false;
  std::shared_ptr<Incoming> incoming_;
};

}  // namespace

http::Headers mcp_headers_once(http::Headers headers) {
  http::Headers out;
  for (http::Header& h : headers) {
    auto same = std::find_if(out.begin(), out.end(),
                             [&](const http::Header& o) { return ascii_lower(o.name) == ascii_lower(h.name); });
    if (same == out.end()) out.push_back({ascii_lower(h.name), std::move(h.value)});
    else same->value = std::move(h.value);
  }
  return out;
}

std::unique_ptr<jsonrpc::Link> mcp_http_link(const Executor& ex, std::string url, http::Headers headers,
                                             std::optional<LinkSignin> signin) {
  return std::make_unique<HttpLink>(ex, std::move(url), mcp_headers_once(std::move(headers)), std::move(signin));
}

std::optional<std::uint16_t> mcp_own_service_port(std::string_view url) {
  const std::string authority = address_host(url);
  const std::size_t colon = authority.rfind(':');
  if (colon == std::string::npos) return std::nullopt;
  const std::string host = ascii_lower(std::string_view(authority).substr(0, colon));
  if (host != "localhost" && host != "127.0.0.1" && host != "[::1]" && host != "0.0.0.0") return std::nullopt;
  // The port is its digits alone: "+9663" names no port, here as in the HTTP clients.
  const std::string_view digits = std::string_view(authority).substr(colon + 1);
  if (digits.starts_with('+')) return std::nullopt;
  const std::optional<std::uint64_t> port = plus_decimal_u64(digits);
  if (!port || (*port != 9663 && *port != 9337)) return std::nullopt;
  return std::uint16_t(*port);
}

}  // namespace tovrin::agent::mcp
