#include "cli/agent/sandbox/proxy_connection.hpp"

#include <limits>
#include <string_view>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/write.hpp>

#include "base/text.hpp"
#include "cli/agent/sandbox/proxy_head.hpp"
#include "cli/agent/sandbox/site_names.hpp"

namespace tovrin::agent {
namespace asio = boost::asio;
using asio::ip::tcp;
namespace ip = boost::asio::ip;

bool ProxyCore::add(std::uint64_t& id, std::function<void()> closer) {
  std::lock_guard g(lock_);
  if (stopped_) return false;
  id = next_++;
  closers_.emplace(id, std::move(closer));
  return true;
}

void ProxyCore::remove(std::uint64_t id) {
  std::lock_guard g(lock_);
  closers_.erase(id);
}

void ProxyCore::on_stop(std::function<void()> closer) {
  std::lock_guard g(lock_);
  on_stop_.push_back(std::move(closer));
}

bool ProxyCore::is_stopped() {
  std::lock_guard g(lock_);
  return stopped_;
}

void ProxyCore::stop() {
  std::map<std::uint64_t, std::function<void()>> closers;
  std::vector<std::function<void()>> on_stop;
  {
    std::lock_guard g(lock_);
    stopped_ = true;
    closers.swap(closers_);
    on_stop.swap(on_stop_);
  }
  for (auto& f : on_stop) f();
  for (auto& [id, f] : closers) f();
}

namespace {

constexpr std::size_t kReadSize = 4096;
constexpr std::size_t kTunnelBuffer = 16384;

struct Head {
  std::string head;
  std::string early;
};

// Reads up to and including the blank line within the time limit; nothing when the
// client closes, errs, runs out of time or sends too much first.
template <class Stream>
Task<std::optional<Head>> internet_proxy_read_head(std::shared_ptr<Stream> client, std::chrono::steady_clock::duration limit) {
  asio::steady_timer timer(client->get_executor());
  timer.expires_after(limit);
  auto done = std::make_shared<bool>(false);
  timer.async_wait([client, done](boost::system::error_code ec) {
    if (!ec && !*done) client->close(ec);
  });
  std::string buffer;
  buffer.reserve(1024);
  std::vector<char> chunk(kReadSize);
  for (;;) {
    auto [ec, n] = co_await client->async_read_some(asio::buffer(chunk), kProxyTuple);
    if (ec || n == 0) break;
    buffer.append(chunk.data(), n);
    std::optional<std::size_t> end = proxy_head_end(buffer);
    if (end) {
      *done = true;
      timer.cancel();
      co_return Head{buffer.substr(0, *end), buffer.substr(*end)};
    }
    if (buffer.size() > kProxyHeadLimit) break;
  }
  *done = true;
  co_return std::nullopt;
}

// The caller keeps `bytes` alive across the await. No temporaries or declarations in
// an if's condition around a co_await here: GCC 12 destroys such objects twice.
template <class Stream>
Task<void> write_all(Stream& s, const std::string& bytes) {
  if (bytes.empty()) co_return;
  co_await asio::async_write(s, asio::buffer(bytes.data(), bytes.size()), kProxyTuple);
}

Task<std::optional<std::string>> connect_one(tcp::socket& site, tcp::endpoint where,
                                             std::chrono::steady_clock::duration limit) {
  asio::steady_timer timer(site.get_executor());
  timer.expires_after(limit);
  auto timed_out = std::make_shared<bool>(false);
  auto done = std::make_shared<bool>(false);
  timer.async_wait([&site, timed_out, done](boost::system::error_code ec) {
    if (ec || *done) return;
    *timed_out = true;
    site.cancel(ec);
  });
  auto [ec] = co_await site.async_connect(where, kProxyTuple);
  *done = true;
  timer.cancel();
  if (*timed_out) co_return std::string("it didn't answer within 10 s");
  if (ec) co_return ec.message();
  // What is forwarded goes on at once, as the command wrote it.
  site.set_option(tcp::no_delay(true), ec);
  co_return std::nullopt;
}

// Connects to the host by name, never to an address of this computer or its network
// unless the task pinned the name there. Gives the failure's text when it can't.
Task<std::optional<std::string>> internet_proxy_connect(tcp::socket& site, const InternetProxyShared& shared,
                                              const std::string& host, std::uint16_t port) {
  std::vector<tcp::endpoint> tries;
  for (const PinnedSite& p : *shared.pinned)
    if (normalize_host_name(p.name) == host) {
      tries.emplace_back(p.address, p.port == 0 ? port : p.port);
      break;
    }
  if (tries.empty()) {
    if (auto refused = host_refusal_before_lookup(host)) co_return *refused;
    if (auto literal = ip_literal(host)) {
      tries.emplace_back(*literal, port);
    } else {
      ProxyResolver resolve = shared.resolve;
      Result<std::vector<ip::address>> found = co_await run_blocking([&] { return resolve(host, port); });
      if (!found) co_return host + " couldn't be found: " + found.error().text();
      auto checked = host_addresses_checked(host, *found);
      if (auto* refused = std::get_if<std::string>(&checked)) co_return *refused;
      for (const auto& a : std::get<std::vector<ip::address>>(checked)) tries.emplace_back(a, port);
    }
  }
  std::string last = "it has no address";
  for (const tcp::endpoint& where : tries) {
    boost::system::error_code closed;
    site.close(closed);
    std::optional<std::string> attempt = co_await connect_one(site, where, shared.connect_limit);
    if (!attempt) co_return std::nullopt;
    last = *attempt;
  }
  boost::system::error_code ignored;
  site.close(ignored);
  co_return "tovrin couldn't reach " + host + ": " + last;
}

template <class Stream>
Task<void> internet_proxy_refuse(Stream& client, const InternetProxyShared& shared, const std::string& host, std::uint16_t port,
                  const SiteRefusalReason& reason) {
  std::string words = site_refusal_words(reason, host, port);
  bool failed = is_failed_refusal(reason);
  {
    std::lock_guard g(shared.record->lock);
    internet_proxy_note_refused(shared.record->record, SiteRefusal{host, port, reason});
  }
  std::string body = "tovrin refused " + host + ": " + words + ".\n";
  std::vector<std::pair<std::string, std::string>> extra;
  extra.emplace_back(std::string("x-tovrin-refused"), host);
  std::string answer = internet_proxy_response(failed ? 502u : 403u, failed ? std::string_view("Unreachable")
                                                                          : std::string_view("Forbidden"),
                                               body, extra);
  co_await write_all(client, answer);
}

void close_both(auto& a, auto& b) {
  boost::system::error_code ignored;
  a.close(ignored);
  b.close(ignored);
}

// Copies until `from` ends, then shuts the writing half of `to`; with a limit it
// stops after that many bytes. An error ends both directions.
template <class From, class To>
Task<void> pump(From& from, To& to, std::optional<std::uint64_t> limit, std::function<void()> end_both) {
  std::vector<char> buf(kTunnelBuffer);
  while (!limit || *limit > 0) {
    std::size_t want = limit ? std::size_t(std::min<std::uint64_t>(*limit, buf.size())) : buf.size();
    auto [ec, n] = co_await from.async_read_some(asio::buffer(buf.data(), want), kProxyTuple);
    if (ec == asio::error::eof || (!ec && n == 0)) break;
    if (ec) {
      end_both();
      co_return;
    }
    auto [wec, written] = co_await asio::async_write(to, asio::buffer(buf.data(), n), kProxyTuple);
    if (wec) {
      end_both();
      co_return;
    }
    if (limit) *limit -= n;
  }
  if (limit) co_return;  // one request's body: nothing more of the client goes to the site
  boost::system::error_code ignored;
  to.shutdown(asio::socket_base::shutdown_send, ignored);
}

template <class Stream>
Task<void> proxy_connection_join(std::shared_ptr<Stream> client, tcp::socket& site, std::optional<std::uint64_t> client_limit) {
  auto end_both = [client, &site] { close_both(*client, site); };
  // Both directions on one strand: an error in one closes the sockets the other is using.
  std::vector<Task<void>> both;
  both.push_back(pump(*client, site, client_limit, end_both));
  both.push_back(pump(site, *client, std::nullopt, end_both));
  co_await join_all(std::move(both));
}

// One Content-Length value: one or more ASCII digits with optional spaces or tabs
// around them, fitting 64 bits; nothing for anything else.
std::optional<std::uint64_t> content_length_number(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  if (s.empty()) return std::nullopt;
  std::uint64_t v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    const std::uint64_t digit = std::uint64_t(c - '0');
    if (v > (std::numeric_limits<std::uint64_t>::max() - digit) / 10) return std::nullopt;
    v = v * 10 + digit;
  }
  return v;
}

struct PlainBody {
  std::optional<std::uint64_t> length;  // none: the body runs to the end of the stream
};

// How many body bytes follow a plain request's head: its Content-Length, none when
// it has no body, and the whole stream for a chunked body. Nothing when a
// Content-Length can't be read or its values differ (several headers, or a comma
// list): the proxy and the site would see the request end in different places, so
// bytes the proxy never judged could reach the site as a request of their own.
std::optional<PlainBody> body_length(const ProxyRequestHead& head) {
  for (const auto& [name, value] : head.headers)
    if (normalize_host_name(name) == "transfer-encoding") return PlainBody{std::nullopt};
  std::optional<std::uint64_t> length;
  for (const auto& [name, value] : head.headers) {
    if (normalize_host_name(name) != "content-length") continue;
    std::string_view rest = value;
    for (;;) {
      const std::size_t comma = rest.find(',');
      std::optional<std::uint64_t> v = content_length_number(rest.substr(0, comma));
      if (!v || (length && *length != *v)) return std::nullopt;
      length = v;
      if (comma == std::string_view::npos) break;
      rest.remove_prefix(comma + 1);
    }
  }
  return PlainBody{length.value_or(0)};
}

template <class Stream>
Task<void> serve_tunnel(std::shared_ptr<Stream> client, tcp::socket& site, const InternetProxyShared& shared,
                        const ProxyRequestHead& head, const std::string& early) {
  auto authority = internet_proxy_parse_authority(head.target);
  if (!authority) {
    std::string answer = proxy_bad_request_answer();
    co_await write_all(*client, answer);
    co_return;
  }
  std::optional<SiteRefusalReason> refused = internet_proxy_decide(*shared.rules, authority->host, authority->port);
  if (!refused) {
    std::optional<std::string> failed = co_await internet_proxy_connect(site, shared, authority->host, authority->port);
    if (failed) refused = RefusedFailed{*failed};
  }
  if (refused) {
    co_await internet_proxy_refuse(*client, shared, authority->host, authority->port, *refused);
    co_return;
  }
  {
    std::lock_guard g(shared.record->lock);
    internet_proxy_note_reached(shared.record->record, authority->host);
  }
  auto [ec, n] = co_await asio::async_write(*client, asio::buffer("HTTP/1.1 200 Connection Established\r\n\r\n", 39),
                                            kProxyTuple);
  if (ec) co_return;
  auto [eec, en] = co_await asio::async_write(site, asio::buffer(early), kProxyTuple);
  if (eec) co_return;
  co_await proxy_connection_join(client, site, std::nullopt);
}

template <class Stream>
Task<void> serve_plain(std::shared_ptr<Stream> client, tcp::socket& site, const InternetProxyShared& shared,
                       const ProxyRequestHead& head, std::string early) {
  auto url = proxy_parse_http_url(head.target);
  if (!url) {
    std::string answer = proxy_bad_request_answer();
    co_await write_all(*client, answer);
    co_return;
  }
  std::optional<PlainBody> framing = body_length(head);
  if (!framing) {
    std::string answer = proxy_bad_request_answer();
    co_await write_all(*client, answer);
    co_return;
  }
  std::uint16_t port = url->port.value_or(80);
  std::optional<SiteRefusalReason> refused = internet_proxy_decide(*shared.rules, url->host, port);
  if (!refused) {
    std::optional<std::string> failed = co_await internet_proxy_connect(site, shared, url->host, port);
    if (failed) refused = RefusedFailed{*failed};
  }
  if (refused) {
    co_await internet_proxy_refuse(*client, shared, url->host, port, *refused);
    co_return;
  }
  {
    std::lock_guard g(shared.record->lock);
    internet_proxy_note_reached(shared.record->record, url->host);
  }
  std::optional<std::uint64_t> body = framing->length;
  if (body && early.size() > *body) early.resize(std::size_t(*body));  // a second request never goes on
  std::string out = proxy_forward_head(head, *url) + early;
  auto [ec, n] = co_await asio::async_write(site, asio::buffer(out), kProxyTuple);
  if (ec) co_return;
  if (body) *body -= early.size();
  co_await proxy_connection_join(client, site, body);
}

template <class Stream>
Task<void> internet_proxy_connection(std::shared_ptr<Stream> client, std::shared_ptr<InternetProxyShared> shared,
                 std::shared_ptr<ProxyCore> core) {
  auto site = std::make_shared<tcp::socket>(client->get_executor());
  std::uint64_t id = 0;
  auto ex = client->get_executor();
  bool registered = core->add(id, [client, site, ex] { asio::post(ex, [client, site] { close_both(*client, *site); }); });
  if (registered) {
    std::optional<Head> head = co_await internet_proxy_read_head(client, shared->head_limit);
    if (head) {
      auto parsed = internet_proxy_parse_head(head->head);
      std::string answer;
      if (!parsed) answer = proxy_bad_request_answer();
      else if (!internet_proxy_authorized(*parsed, proxy_expected_credentials(shared->key)))
        answer = proxy_auth_required_answer();
      if (!answer.empty()) {
        co_await write_all(*client, answer);
      } else if (ascii_lower(parsed->method) == "connect") {  // the method as sent, its case aside
        co_await serve_tunnel(client, *site, *shared, *parsed, head->early);
      } else {
        co_await serve_plain(client, *site, *shared, *parsed, std::move(head->early));
      }
    }
    core->remove(id);
  }
  close_both(*client, *site);
}

template <class Socket>
void spawn_any(Socket socket, std::shared_ptr<InternetProxyShared> shared, std::shared_ptr<ProxyCore> core) {
  auto client = std::make_shared<Socket>(std::move(socket));
  auto ex = client->get_executor();
  asio::co_spawn(ex, internet_proxy_connection(client, std::move(shared), std::move(core)), asio::detached);
}

}  // namespace

void spawn_proxy_connection(tcp::socket socket, std::shared_ptr<InternetProxyShared> shared,
                            std::shared_ptr<ProxyCore> core) {
  spawn_any(std::move(socket), std::move(shared), std::move(core));
}

void spawn_proxy_connection(asio::local::stream_protocol::socket socket, std::shared_ptr<InternetProxyShared> shared,
                            std::shared_ptr<ProxyCore> core) {
  spawn_any(std::move(socket), std::move(shared), std::move(core));
}

}  // namespace tovrin::agent
