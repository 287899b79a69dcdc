// The sign-in callback: one connection at a time on a loopback listener, each
// answered with a page, until this sign-in's callback comes, the person stops
// it, or its time runs out.
#include "cli/agent/mcp/signin_callback.hpp"

#include "cli/agent/mcp/signin_start.hpp"

#include <cerrno>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <fmt/format.h>

#include "base/text.hpp"
#include "cli/agent/mcp/oauth.hpp"
#include "cli/agent/mcp/words.hpp"

namespace tovrin::agent::mcp {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

struct CallbackListener::State {
  explicit State(const Executor& ex) : acceptor(ex) {}
  tcp::acceptor acceptor;
};

CallbackListener::CallbackListener(std::unique_ptr<State> state) : state_(std::move(state)) {}
CallbackListener::~CallbackListener() = default;
std::uint16_t CallbackListener::port() const {
  boost::system::error_code ec;
  return state_->acceptor.local_endpoint(ec).port();
}

namespace {

using namespace std::chrono_literals;
constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);
constexpr std::size_t kMostHead = 16384;

bool from_this_computer(const tcp::socket& socket) {
  boost::system::error_code ec;
  const tcp::endpoint peer = socket.remote_endpoint(ec);
  if (ec) return false;
  const asio::ip::address a = peer.address();
  if (a.is_v4()) return (a.to_v4().to_uint() >> 24) == 127;
  if (a.to_v6().is_v4_mapped()) return (asio::ip::make_address_v4(asio::ip::v4_mapped, a.to_v6()).to_uint() >> 24) == 127;
  return a.to_v6().is_loopback();
}

Task<Result<std::string>> callback_read_head(tcp::socket& socket) {
  std::string head;
  std::array<char, 2048> buf;
  while (head.find("\r\n\r\n") == std::string::npos && head.size() < kMostHead) {
    auto [ec, n] = co_await socket.async_read_some(asio::buffer(buf.data(), std::min(buf.size(), kMostHead - head.size())), kTuple);
    if (n > 0) head.append(buf.data(), n);
    if (ec == asio::error::eof) break;
    if (ec) co_return fail(ec.message());
  }
  co_return head;
}

Task<Status> mcp_callback_page(tcp::socket& socket, int status, std::string sentence) {
  const std::string text = mcp_callback_page_text(status, sentence);
  auto [written, n] = co_await asio::async_write(socket, asio::buffer(text), kTuple);
  (void)n;
  boost::system::error_code ec;
  socket.shutdown(tcp::socket::shutdown_send, ec);
  socket.close(ec);
  if (written) co_return fail(written.message());
  co_return Status{};
}

// The first line's method and target, when it is a GET of a path.
std::optional<std::string> get_target(std::string_view head) {
  std::string_view line = head.substr(0, head.find('\n'));
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  const std::vector<std::string_view> parts = split_white_space(line);
  if (parts.size() < 2 || parts[0] != "GET" || !parts[1].starts_with('/')) return std::nullopt;
  return std::string(parts[1]);
}

std::optional<std::string> first_pair(const std::vector<std::pair<std::string, std::string>>& pairs, std::string_view name) {
  for (const auto& [k, v] : pairs)
    if (k == name) return v;
  return std::nullopt;
}

std::optional<std::string> callback_error_description(const std::vector<std::pair<std::string, std::string>>& pairs) {
  return first_pair(pairs, "error_description");
}

// ": " and the description's first line, or nothing without one.
std::string callback_description_suffix(const std::vector<std::pair<std::string, std::string>>& pairs) {
  const std::optional<std::string> description = callback_error_description(pairs);
  return description ? ": " + signin_text_line(*description) : "";
}


enum class Waited : std::uint8_t { connection, stopped, deadline };

}  // namespace

std::string mcp_callback_page_text(int status, std::string_view sentence) {
  std::string escaped;
  for (char c : sentence) {
    if (c == '&') escaped += "&amp;";
    else if (c == '<') escaped += "&lt;";
    else if (c == '>') escaped += "&gt;";
    else escaped += c;
  }
  const std::string page = "<!doctype html><meta charset=\"utf-8\"><title>tovrin code</title><p style=\"font-family: "
                           "sans-serif\">" + escaped + "</p>";
  const char* reason = status == 200 ? "OK" : status == 404 ? "Not Found" : "Bad Request";
  return fmt::format("HTTP/1.1 {} {}\r\nContent-Type: text/html; charset=utf-8\r\nContent-Length: {}\r\n"
                     "Cache-Control: no-store\r\nConnection: close\r\n\r\n{}",
                     status, reason, page.size(), page);
}

Result<std::unique_ptr<CallbackListener>> callback_listen(const Executor& executor, std::string host, std::uint16_t port) {
  if (host.size() > 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  boost::system::error_code ec;
  const asio::ip::address address = asio::ip::make_address(host, ec);
  if (ec || !address.is_loopback()) return fail("could not resolve to any address");
  auto state = std::make_unique<CallbackListener::State>(executor);
  const tcp::endpoint where(address, port);
  state->acceptor.open(where.protocol(), ec);
  if (!ec) state->acceptor.bind(where, ec);
  if (!ec) state->acceptor.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) return fail(ec.message());
  return std::make_unique<CallbackListener>(std::move(state));
}

Task<SigninEnd> callback_serve(CallbackListener& listener, std::string server, std::string path,
                                std::string expected_state, std::string kept_where, std::chrono::seconds limit,
                                StopSignal stop, CodeExchange exchange) {
  tcp::acceptor& acceptor = listener.state().acceptor;
  // However the wait ends, nothing more is listened for: a tab that comes back
  // later finds nothing on the port.
  struct CloseAtEnd {
    tcp::acceptor& a;
    ~CloseAtEnd() {
      boost::system::error_code ec;
      a.close(ec);
    }
  } close_at_end{acceptor};
  const auto deadline = std::chrono::steady_clock::now() + limit;
  const std::string other_sign_in = "This page is from another sign-in. Use the newest tab.";
  const std::string not_sign_in = "This isn't a sign-in.";
  for (;;) {
    // The connection, raced against the stop and what is left of the time.
    Waited why = Waited::connection;
    auto accept = [](tcp::acceptor& a) -> Task<Result<tcp::socket>> {
      auto [ec, socket] = co_await a.async_accept(kTuple);
      if (ec) co_return fail(ec.message());
      co_return std::move(socket);
    };
    auto alarms = [](StopSignal s, std::chrono::steady_clock::time_point until, Waited& which) -> Task<void> {
      auto stopped = [](StopSignal st) -> Task<Result<bool>> {
        Status w = co_await st.wait();
        co_return w.has_value();
      };
      const auto left = std::max(until - std::chrono::steady_clock::now(), std::chrono::steady_clock::duration::zero());
      Result<bool> r = co_await with_timeout(stopped(std::move(s)), left);
      // Only a stop that came or a time that ran out names the end: when the
      // accept ends first (a connection, or an accept that failed) this side
      // is cancelled, and that is neither.
      if (r && *r) which = Waited::stopped;
      else if (!r && r.error().os_errno() == ETIMEDOUT) which = Waited::deadline;
    };
    Error on_alarm("alarm");
    Result<tcp::socket> got = co_await race_with(accept(acceptor), alarms(stop, deadline, why), std::move(on_alarm));
    if (!got && (why == Waited::stopped || stop.stopped()))
      co_return SigninEnd{true, fmt::format("stopped: you're not signed in to {}", server)};
    if (!got && why == Waited::deadline)
      co_return SigninEnd{true, fmt::format("nothing came back from {}'s sign-in page within {} min, so you're not "
                                            "signed in; /mcp signin {} starts again",
                                            server, limit.count() / 60, server)};
    if (!got) continue;  // a failed accept: wait again
    tcp::socket socket = std::move(*got);
    if (!from_this_computer(socket)) continue;  // closed without a word
    Result<Result<std::string>> head = co_await with_timeout(callback_read_head(socket), 5s);
    // The head is read as text: invalid sequences become U+FFFD before the
    // request line is looked at.
    std::optional<std::string> target;
    if (head && *head) target = get_target(to_valid_utf8(**head));
    if (!target) {
      (void)co_await mcp_callback_page(socket, 400, not_sign_in);
      continue;
    }
    const std::size_t q = target->find('?');
    if (target->substr(0, q) != path) {
      (void)co_await mcp_callback_page(socket, 404, "Nothing here.");
      continue;
    }
    const auto pairs = form_decode(q == std::string::npos ? std::string_view() : std::string_view(*target).substr(q + 1));
    const std::optional<std::string> state = first_pair(pairs, "state");
    if (!state || *state != expected_state) {
      (void)co_await mcp_callback_page(socket, 400, other_sign_in);
      continue;
    }
    if (const std::optional<std::string> said = first_pair(pairs, "error")) {
      (void)co_await mcp_callback_page(socket, 200, fmt::format("You're not signed in to {}. You can close this tab.", server));
      co_return SigninEnd{true, fmt::format("{}'s sign-in page said no ({}{}), so you're not signed in", server,
                                            signin_text_line(*said), callback_description_suffix(pairs))};
    }
    const std::optional<std::string> code = first_pair(pairs, "code");
    if (!code) {
      (void)co_await mcp_callback_page(socket, 400, not_sign_in);
      continue;
    }
    ExchangeOutcome exchanged = co_await exchange(*code, *state);
    if (exchanged.unknown_state) {
      (void)co_await mcp_callback_page(socket, 400, other_sign_in);
      continue;
    }
    if (exchanged.error) {
      (void)co_await mcp_callback_page(socket, 200, fmt::format("You're not signed in to {}. You can close this tab.", server));
      co_return SigninEnd{true, fmt::format("{}'s sign-in didn't finish: {}", server, *exchanged.error)};
    }
    (void)co_await mcp_callback_page(socket, 200, fmt::format("You're signed in to {}. You can close this tab and go back to tovrin code.", server));
    co_return SigninEnd{false, fmt::format("signed in to {}: tovrin code keeps the sign-in {}, and renews it when it runs "
                                           "out; /mcp signout {} forgets it",
                                           server, kept_where, server)};
  }
}

}  // namespace tovrin::agent::mcp
