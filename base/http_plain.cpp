// Plain HTTP/1.1 to this computer on Asio sockets: a connection a request unless the
// client keeps them, the request in one write, the answer read by Beast's parser as it arrives.
#include "base/http_plain.hpp"

#include <curl/curl.h>  // the failure codes only: failures are classified as libcurl's are
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <utility>

#include <boost/asio/connect.hpp>
#include <boost/asio/experimental/as_tuple.hpp>
#include <boost/asio/generic/stream_protocol.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/http/basic_parser.hpp>
#include <boost/beast/http/error.hpp>

#include "base/runtime.hpp"
#include "base/text.hpp"

namespace tovrin::http::plain {

namespace asio = boost::asio;
namespace bhttp = boost::beast::http;
using boost::system::error_code;
using Socket = asio::generic::stream_protocol::socket;
using Clock = std::chrono::steady_clock;

namespace {

constexpr auto kTupled = asio::experimental::as_tuple(asio::use_awaitable);

// How socket work raced against the deadline's timer ended.
enum class Raced { Done, TimedOut, Cancelled };

// The socket's work against the timer, both through the runtime's race: on a strand,
// so the loser's cancellation never crosses the winner on another thread. `out`
// holds the work's outcome when it ended first; a side ended by a throw (the caller's
// cancellation) leaves its outcome empty.
template <class T>
Task<void> keep_outcome(Task<T> work, std::optional<T>& out) {
  out.emplace(co_await std::move(work));
}

template <class T>
Task<Raced> against_timer(Task<T> work, std::optional<T>& out, asio::steady_timer& timer) {
  std::optional<std::tuple<error_code>> rang;
  const auto first =
      co_await detail::first_of(keep_outcome(std::move(work), out), keep_outcome(timer.async_wait(kTupled), rang));
  if (!first) co_return Raced::Cancelled;
  if (*first == 0) co_return out ? Raced::Done : Raced::Cancelled;
  co_return rang && !std::get<0>(*rang) ? Raced::TimedOut : Raced::Cancelled;
}
// A stream that arrives faster than it is read (a whole answer written at once)
// is taken in a few large reads rather than many small ones: each read is a
// hand-off through the caller's coroutines and every reader of its piece.
constexpr std::size_t kReadSize = 64 * 1024;
// A head may be this long, as libcurl allows for one header line.
constexpr std::uint32_t kHeadLimit = 100 * 1024;
// The read buffer grows for a head or a chunk's size line; never past this.
constexpr std::size_t kBufferLimit = kHeadLimit + kReadSize;

std::optional<unsigned> port_of(std::string_view text) {
  if (text.empty() || text.size() > 5) return std::nullopt;
  unsigned port = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    port = port * 10 + unsigned(c - '0');
  }
  if (port == 0 || port > 65535) return std::nullopt;
  return port;
}

bool has_header(const Headers& headers, std::string_view name) { return find_header(headers, name).has_value(); }

std::string format_ms(std::chrono::milliseconds ms) { return std::to_string(ms.count()) + " ms"; }

}  // namespace

std::optional<Target> fits(const Request& r) {
  if (r.follow_redirects || r.pin) return std::nullopt;
  std::string_view url = r.url;
  if (url.size() < 7 || !same_name(url.substr(0, 7), "http://")) return std::nullopt;
  url.remove_prefix(7);
  for (unsigned char c : url)
    if (c <= 0x20 || c >= 0x7f) return std::nullopt;
  const std::size_t end = url.find_first_of("/?#");
  std::string_view authority = url.substr(0, end);
  std::string_view rest = end == std::string_view::npos ? std::string_view() : url.substr(end);
  if (authority.empty() || authority.find('@') != std::string_view::npos) return std::nullopt;

  Target t;
  std::string_view host = authority;
  if (host.front() == '[') {
    const std::size_t close = host.find(']');
    if (close == std::string_view::npos) return std::nullopt;
    if (close + 1 < host.size()) {
      if (host[close + 1] != ':') return std::nullopt;
      auto port = port_of(host.substr(close + 2));
      if (!port) return std::nullopt;
      t.port = *port;
    }
    host = host.substr(0, close + 1);
  } else if (const std::size_t colon = host.find(':'); colon != std::string_view::npos) {
    auto port = port_of(host.substr(colon + 1));
    if (!port) return std::nullopt;
    t.port = *port;
    host = host.substr(0, colon);
  }
  if (host.empty()) return std::nullopt;
  if (r.unix_socket) {
    if (r.unix_socket->empty() || r.unix_socket->size() >= sizeof(sockaddr_un::sun_path)) return std::nullopt;
  } else if (!same_name(host, "localhost") && host != "127.0.0.1" && host != "[::1]") {
    return std::nullopt;
  }
  t.host = std::string(host);

  if (const std::size_t hash = rest.find('#'); hash != std::string_view::npos) rest = rest.substr(0, hash);
  // Dot segments and escapes are libcurl's to normalise.
  if (rest.find("/.") != std::string_view::npos || rest.find('\\') != std::string_view::npos) return std::nullopt;
  t.path = rest.empty() || rest.front() == '?' ? "/" + std::string(rest) : std::string(rest);
  return t;
}

// Registry

namespace {

// Kept connections: at most this many for a client, none older than this. A server
// that closed one meanwhile is found out before it is used (`take_kept`).
constexpr std::size_t kKeptLimit = 256;
constexpr auto kKeptLife = std::chrono::seconds(30);

// Whether a connection kept idle still looks open: nothing to read and no end seen.
bool looks_open(int fd) {
  char byte;
  const ssize_t n = ::recv(fd, &byte, 1, MSG_PEEK | MSG_DONTWAIT);
  return n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK);
}

}  // namespace

Registry::~Registry() {
  for (const Kept& k : kept_) ::close(k.fd);
}

std::size_t Registry::running() const {
  std::lock_guard lock(mutex_);
  return running_.size();
}

std::size_t Registry::kept() const {
  std::lock_guard lock(mutex_);
  return kept_.size();
}

std::optional<Registry::Kept> Registry::take_kept(const std::string& place) {
  for (;;) {
    std::optional<Kept> found;
    {
      std::lock_guard lock(mutex_);
      if (closed_) return std::nullopt;
      const auto now = Clock::now();
      while (!kept_.empty() && now - kept_.front().since >= kKeptLife) {
        ::close(kept_.front().fd);
        kept_.erase(kept_.begin());
      }
      // The one kept last: the likeliest to be open still.
      for (auto it = kept_.rbegin(); it != kept_.rend(); ++it)
        if (it->place == place) {
          found = std::move(*it);
          kept_.erase(std::next(it).base());
          break;
        }
    }
    if (!found) return std::nullopt;
    if (looks_open(found->fd)) return found;
    ::close(found->fd);
  }
}

void Registry::keep_locked(std::string place, int fd, int family) {
  if (closed_) {
    ::close(fd);
    return;
  }
  if (kept_.size() >= kKeptLimit) {
    ::close(kept_.front().fd);
    kept_.erase(kept_.begin());
  }
  kept_.push_back(Kept{std::move(place), fd, family, Clock::now()});
}

bool Registry::add(Exchange* e) {
  std::lock_guard lock(mutex_);
  if (closed_) return false;
  running_.insert(e);
  return true;
}

void Registry::remove(Exchange* e) {
  std::lock_guard lock(mutex_);
  running_.erase(e);
}

struct Exchange::Io {
  explicit Io(const asio::any_io_executor& ex) : socket(ex), timer(ex) {}
  Socket socket;
  asio::steady_timer timer;
  std::optional<Clock::time_point> deadline;  // the whole exchange's
};

void Registry::close_all() {
  std::lock_guard lock(mutex_);
  closed_ = true;
  for (const Kept& k : kept_) ::close(k.fd);
  kept_.clear();
  // Shutting a socket down is safe from any thread: the exchange's own thread sees
  // its read end and finds the mark. Sockets are opened and closed under this lock.
  for (Exchange* e : running_) {
    e->shut_.store(true, std::memory_order_release);
    if (e->io_ && e->io_->socket.is_open()) ::shutdown(e->io_->socket.native_handle(), SHUT_RDWR);
  }
}

// The answer's parser: the head into the exchange's Head, the body into its piece.
class Exchange::Reader : public bhttp::basic_parser<false> {
 public:
  Reader(Exchange& x, bool head_only) : x_(x) {
    eager(true);
    skip(head_only);
    body_limit(boost::none);  // the request's own limit is checked here
    header_limit(kHeadLimit);
  }

  int status = 0;
  Headers headers;
  bool length_over_limit = false;  // a Content-Length past the body limit
  bool body_over_limit = false;

 private:
  void on_request_impl(bhttp::verb, boost::beast::string_view, boost::beast::string_view, int,
                       error_code&) override {}
  void on_response_impl(int code, boost::beast::string_view, int, error_code&) override { status = code; }
  void on_field_impl(bhttp::field, boost::beast::string_view name, boost::beast::string_view value,
                     error_code&) override {
    if (!is_header_done()) headers.push_back(Header{std::string(name), std::string(value)});  // trailers are dropped
  }
  void on_header_impl(error_code&) override {}
  void on_body_init_impl(const boost::optional<std::uint64_t>& length, error_code& ec) override {
    const auto& limit = x_.request_.body_limit;
    if (length && limit && *length > *limit) {
      length_over_limit = true;
      ec = bhttp::error::body_limit;
    }
  }
  std::size_t on_body_impl(boost::beast::string_view body, error_code& ec) override { return take(body, ec); }
  void on_chunk_header_impl(std::uint64_t, boost::beast::string_view, error_code&) override {}
  std::size_t on_chunk_body_impl(std::uint64_t, boost::beast::string_view body, error_code& ec) override {
    return take(body, ec);
  }
  void on_finish_impl(error_code&) override {}

  std::size_t take(boost::beast::string_view body, error_code& ec) {
    const auto& limit = x_.request_.body_limit;
    if (limit && body.size() > *limit - std::min(x_.body_bytes_, *limit)) {
      body_over_limit = true;
      ec = bhttp::error::body_limit;
      return 0;
    }
    x_.body_bytes_ += body.size();
    x_.piece_.append(body.data(), body.size());
    return body.size();
  }

  Exchange& x_;
};

Exchange::Exchange(Request request, Target target, std::shared_ptr<Registry> registry)
    : request_(std::move(request)), target_(std::move(target)), registry_(std::move(registry)) {}

Exchange::~Exchange() {
  registry_->remove(this);
}

bool Exchange::client_closed() const { return shut_.load(std::memory_order_acquire); }

Error Exchange::failure(int code, int os_errno, std::string detail) const {
  return Error::from_http(http_failure_for(code, os_errno, connected_, request_.url, std::move(detail)));
}

namespace {

Error cancelled_failure(const Request& r) {
  HttpFailure f;
  f.url = url_for_errors(r.url);
  f.detail = "the request was cancelled";
  return Error::from_http(std::move(f));
}

Error closed_client_failure(const Request& r) {
  HttpFailure f;
  f.url = url_for_errors(r.url);
  f.detail = "the HTTP client was closed";
  return Error::from_http(std::move(f));
}

bool sends_body(const Request& r) {
  return r.method != "HEAD" && (!r.body.empty() || r.method == "POST" || r.method == "PUT" || r.method == "PATCH");
}

// The request line and headers; the body goes out after them from the request itself,
// so a large body isn't copied once more for the write.
std::string request_head_text(const Request& r, const Target& t) {
  const bool with_body = sends_body(r);
  std::string out;
  out.reserve(256);
  out.append(r.method).append(" ").append(t.path).append(" HTTP/1.1\r\n");
  if (!has_header(r.headers, "host")) {
    out.append("Host: ").append(t.host);
    if (t.port != 80) out.append(":").append(std::to_string(t.port));
    out.append("\r\n");
  }
  if (!has_header(r.headers, "accept")) out.append("Accept: */*\r\n");
  for (const auto& h : r.headers) {
    out.append(h.name).append(":");
    if (!h.value.empty()) out.append(" ").append(h.value);
    out.append("\r\n");
  }
  if (with_body && !has_header(r.headers, "content-length"))
    out.append("Content-Length: ").append(std::to_string(r.body.size())).append("\r\n");
  out.append("\r\n");
  return out;
}

}  // namespace

std::unique_ptr<Exchange> Exchange::made(Request request, Target target, std::shared_ptr<Registry> registry,
                                         const asio::any_io_executor& executor,
                                         std::optional<Clock::time_point> deadline) {
  std::unique_ptr<Exchange> x(new Exchange(std::move(request), std::move(target), std::move(registry)));
  x->io_ = std::make_unique<Io>(executor);
  x->io_->deadline = deadline;
  x->reader_ = std::make_unique<Reader>(*x, x->request_.method == "HEAD");
  return x;
}

asio::awaitable<Result<std::unique_ptr<Exchange>>> Exchange::open(Request request, Target target,
                                                                   std::shared_ptr<Registry> registry) {
  std::optional<Clock::time_point> deadline;
  if (request.total_limit) deadline = Clock::now() + *request.total_limit;
  co_return co_await open_until(std::move(request), std::move(target), std::move(registry), true, deadline);
}

asio::awaitable<Result<std::unique_ptr<Exchange>>> Exchange::open_until(Request request, Target target,
                                                                         std::shared_ptr<Registry> registry,
                                                                         bool may_reuse,
                                                                         std::optional<Clock::time_point> deadline) {
  for (may_reuse = may_reuse && registry->keeps_alive();; may_reuse = false) {
    const auto executor = co_await asio::this_coro::executor;
    auto x = made(std::move(request), std::move(target), registry, executor, deadline);
    if (!x->registry_->add(x.get())) co_return std::unexpected(closed_client_failure(x->request_));
    Status started = co_await x->prepare(may_reuse);
    if (started) started = co_await x->finish_open();
    if (started) co_return x;
    // A kept connection the server had closed: the request goes again on a new one.
    if (!x->stale_) co_return std::unexpected(std::move(started).error());
    request = std::move(x->request_);
    target = std::move(x->target_);
  }
}

asio::awaitable<Result<std::unique_ptr<Exchange>>> Exchange::ready(Request request, Target target,
                                                                    std::shared_ptr<Registry> registry) {
  std::optional<Clock::time_point> deadline;
  if (request.total_limit) deadline = Clock::now() + *request.total_limit;
  const auto executor = co_await asio::this_coro::executor;
  const bool may_reuse = registry->keeps_alive();
  auto x = made(std::move(request), std::move(target), std::move(registry), executor, deadline);
  if (!x->registry_->add(x.get())) co_return std::unexpected(closed_client_failure(x->request_));
  Status prepared = co_await x->prepare(may_reuse);
  if (!prepared) co_return std::unexpected(std::move(prepared).error());
  co_return x;
}

asio::awaitable<Result<std::unique_ptr<Exchange>>> Exchange::go(std::unique_ptr<Exchange> x) {
  Status started = co_await x->finish_open();
  if (started) co_return x;
  if (!x->stale_) co_return std::unexpected(std::move(started).error());
  // A kept connection the server had closed (it looked open when it was taken): the
  // request goes again on a new one, within what is left of the whole limit.
  const auto deadline = x->io_->deadline;
  Request request = std::move(x->request_);
  Target target = std::move(x->target_);
  std::shared_ptr<Registry> registry = x->registry_;
  x.reset();
  co_return co_await open_until(std::move(request), std::move(target), std::move(registry), false, deadline);
}

bool Exchange::set_header(std::string_view name, std::string value) {
  if (out_sent_ > 0) return false;
  for (auto& h : request_.headers)
    if (same_name(h.name, name)) {
      h.value = std::move(value);
      out_head_ = request_head_text(request_, target_);
      return true;
    }
  return false;
}

bool Exchange::send_and_read_head(int stop_fd, const std::function<void()>& before_waiting) {
  if (!io_->socket.is_open() || client_closed() || send_errno_ || failed_) return false;
  const int fd = io_->socket.native_handle();
  // Waits for `events` on the socket: false at the whole limit, at the stop, or when
  // polling fails (the socket's own failures show in the send or read that follows).
  bool waited = false;
  const auto wait = [&](short events) {
    if (!std::exchange(waited, true) && before_waiting) before_waiting();
    for (;;) {
      int timeout = -1;
      if (io_->deadline) {
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(*io_->deadline - Clock::now()).count();
        if (left <= 0) return false;
        timeout = static_cast<int>(std::min<long long>(left, 1'000'000));
      }
      pollfd polled[2] = {{fd, events, 0}, {stop_fd, POLLIN, 0}};
      const int n = ::poll(polled, stop_fd >= 0 ? 2 : 1, timeout);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) return false;
      if (n == 0) continue;  // the limit is looked at again above
      return !(stop_fd >= 0 && polled[1].revents != 0);
    }
  };
  const bool with_body = sends_body(request_);
  const std::size_t total = out_head_.size() + (with_body ? request_.body.size() : 0);
  while (out_sent_ < total) {
    const std::size_t head_from = std::min(out_sent_, out_head_.size());
    const std::size_t body_from = out_sent_ - head_from;
    iovec parts[2] = {{out_head_.data() + head_from, out_head_.size() - head_from},
                      {with_body ? request_.body.data() + body_from : nullptr,
                       with_body ? request_.body.size() - body_from : 0}};
    msghdr message{};
    message.msg_iov = parts[0].iov_len ? parts : parts + 1;
    message.msg_iovlen = parts[0].iov_len ? (parts[1].iov_len ? 2 : 1) : 1;
    const ssize_t n = ::sendmsg(fd, &message, MSG_DONTWAIT | MSG_NOSIGNAL);
    if (n >= 0) {
      out_sent_ += static_cast<std::size_t>(n);
    } else if (errno == EAGAIN || errno == EWOULDBLOCK) {
      if (!wait(POLLOUT)) return false;
    } else if (errno != EINTR) {
      send_errno_ = errno;
      return false;
    }
  }
  if (in_from_ == in_to_) in_from_ = in_to_ = 0;
  if (in_.size() < kReadSize) in_.resize(kReadSize);
  while (!head_done_ && !failed_) {
    // A head longer than the buffer, or an answer that ended: `go`'s reads take it on.
    if (in_to_ == in_.size()) return false;
    const ssize_t n = ::recv(fd, in_.data() + in_to_, in_.size() - in_to_, MSG_DONTWAIT);
    if (n > 0) {
      in_to_ += static_cast<std::size_t>(n);
      received_ = true;
      parse();
    } else if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      if (!wait(POLLIN)) return false;
    } else if (n == 0 || errno != EINTR) {
      return false;
    }
  }
  return head_done_ && !failed_;
}

asio::awaitable<Status> Exchange::prepare(bool may_reuse) {
  if (!(may_reuse && take_kept())) {
    Status connected = co_await connect();
    if (!connected) co_return connected;
  }
  out_head_ = request_head_text(request_, target_);
  co_return Status{};
}

asio::awaitable<Status> Exchange::finish_open() {
  Status sent = co_await send();
  if (!sent) co_return sent;
  while (!head_done_) {
    if (failed_) co_return std::unexpected(std::move(*failed_));
    Status read = co_await read_more();
    if (!read) co_return read;
  }
  co_return Status{};
}

std::string Exchange::place() const {
  if (request_.unix_socket) return "unix " + *request_.unix_socket;
  return target_.host + " " + std::to_string(target_.port);
}

// Puts a kept connection to the same place under this exchange's socket.
bool Exchange::take_kept() {
  auto kept = registry_->take_kept(place());
  if (!kept) return false;
  const auto protocol = kept->family == AF_UNIX ? asio::generic::stream_protocol(AF_UNIX, 0)
                                                : asio::generic::stream_protocol(kept->family, IPPROTO_TCP);
  std::lock_guard lock(registry_->mutex_);
  error_code ec;
  if (!shut_) io_->socket.assign(protocol, kept->fd, ec);
  if (shut_ || ec) {
    ::close(kept->fd);
    return false;
  }
  connected_ = true;
  reused_ = true;
  family_ = kept->family;
  return true;
}

asio::awaitable<Status> Exchange::connect() {
  std::vector<asio::generic::stream_protocol::endpoint> endpoints;
  std::string where;
  if (request_.unix_socket) {
    endpoints.emplace_back(asio::local::stream_protocol::endpoint(*request_.unix_socket));
    where = "the socket " + *request_.unix_socket;
  } else {
    const auto v4 = asio::ip::address_v4::loopback();
    const auto v6 = asio::ip::address_v6::loopback();
    const bool named = !target_.host.starts_with('[') && target_.host != "127.0.0.1";
    if (target_.host != "[::1]") endpoints.emplace_back(asio::ip::tcp::endpoint(v4, std::uint16_t(target_.port)));
    if (named || target_.host == "[::1]") endpoints.emplace_back(asio::ip::tcp::endpoint(v6, std::uint16_t(target_.port)));
    where = target_.host + " port " + std::to_string(target_.port);
  }
  auto until = Clock::now() + std::max(request_.connect_limit, std::chrono::milliseconds(1));
  if (io_->deadline && *io_->deadline < until) until = *io_->deadline;
  int last_errno = ECONNREFUSED;
  for (const auto& endpoint : endpoints) {
    {
      std::lock_guard lock(registry_->mutex_);
      if (shut_) co_return std::unexpected(closed_client_failure(request_));
      const int fd = ::socket(endpoint.protocol().family(), SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK,
                              endpoint.protocol().protocol());
      if (fd < 0) {
        last_errno = errno;
        continue;
      }
      error_code ec;
      io_->socket.assign(endpoint.protocol(), fd, ec);
      if (ec) {
        ::close(fd);
        last_errno = ec.value();
        continue;
      }
    }
    if (!request_.unix_socket) {
      const int one = 1;
      ::setsockopt(io_->socket.native_handle(), IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    }
    io_->timer.expires_at(until);
    std::optional<std::tuple<error_code>> connected;
    const Raced raced = co_await against_timer(io_->socket.async_connect(endpoint, kTupled), connected, io_->timer);
    if (raced == Raced::Cancelled) co_return std::unexpected(cancelled_failure(request_));
    if (raced == Raced::TimedOut) {
      co_return std::unexpected(failure(CURLE_OPERATION_TIMEDOUT, 0,
                                        "couldn't connect to " + where + " within " +
                                            format_ms(std::chrono::duration_cast<std::chrono::milliseconds>(
                                                std::min(request_.connect_limit,
                                                         request_.total_limit.value_or(request_.connect_limit))))));
    }
    const auto [ec] = *connected;
    if (!ec) {
      if (client_closed()) co_return std::unexpected(closed_client_failure(request_));
      connected_ = true;
      family_ = endpoint.protocol().family();
      co_return Status{};
    }
    if (ec == asio::error::operation_aborted) co_return std::unexpected(cancelled_failure(request_));
    last_errno = ec.value();
    std::lock_guard lock(registry_->mutex_);
    error_code ignored;
    io_->socket.close(ignored);
  }
  if (client_closed()) co_return std::unexpected(closed_client_failure(request_));
  co_return std::unexpected(
      failure(CURLE_COULDNT_CONNECT, last_errno, "couldn't connect to " + where + ": " + std::strerror(last_errno)));
}

asio::awaitable<Status> Exchange::send() {
  if (send_errno_) {
    if (client_closed()) co_return std::unexpected(closed_client_failure(request_));
    stale_ = reused_;
    const error_code ec(*send_errno_, boost::system::system_category());
    co_return std::unexpected(failure(CURLE_SEND_ERROR, ec.value(), "sending the request failed: " + ec.message()));
  }
  // What `send_and_read_head` sent is not sent again.
  const std::string& head = out_head_;
  const std::size_t body_size = sends_body(request_) ? request_.body.size() : 0;
  if (out_sent_ >= head.size() + body_size) co_return Status{};
  const std::size_t head_from = std::min(out_sent_, head.size());
  const std::size_t body_from = out_sent_ - head_from;
  const std::array<asio::const_buffer, 2> text = {
      asio::buffer(head.data() + head_from, head.size() - head_from),
      body_size ? asio::buffer(request_.body.data() + body_from, body_size - body_from) : asio::const_buffer()};
  std::optional<std::tuple<error_code, std::size_t>> wrote;
  if (!io_->deadline) {
    wrote = co_await asio::async_write(io_->socket, text, kTupled);
  } else {
    io_->timer.expires_at(*io_->deadline);
    const Raced raced = co_await against_timer(asio::async_write(io_->socket, text, kTupled), wrote, io_->timer);
    if (raced == Raced::Cancelled) co_return std::unexpected(cancelled_failure(request_));
    if (raced == Raced::TimedOut)
      co_return std::unexpected(failure(CURLE_OPERATION_TIMEDOUT, 0,
                                        "no whole answer within " + format_ms(*request_.total_limit)));
  }
  const auto [ec, n] = *wrote;
  if (!ec) co_return Status{};
  if (ec == asio::error::operation_aborted) co_return std::unexpected(cancelled_failure(request_));
  if (client_closed()) co_return std::unexpected(closed_client_failure(request_));
  stale_ = reused_;
  co_return std::unexpected(failure(CURLE_SEND_ERROR, ec.value(), "sending the request failed: " + ec.message()));
}

bool Exchange::make_room() {
  // Unparsed bytes stay in `in_` between `in_from_` and `in_to_`; the buffer keeps
  // its size, so a read costs no clearing of it.
  if (in_from_ == in_to_) {
    in_from_ = in_to_ = 0;
  } else if (in_to_ == in_.size() && in_from_ > 0) {
    std::memmove(in_.data(), in_.data() + in_from_, in_to_ - in_from_);
    in_to_ -= in_from_;
    in_from_ = 0;
  }
  if (in_to_ == in_.size()) {
    if (in_.size() >= kBufferLimit) {
      failed_ = failure(CURLE_WEIRD_SERVER_REPLY, 0, "the answer holds a line longer than the client reads");
      return false;
    }
    in_.resize(std::min(kBufferLimit, std::max(kReadSize, in_.size() * 2)));
  }
  return true;
}

void Exchange::took(error_code ec, std::size_t n) {
  in_to_ += n;
  if (client_closed()) {
    failed_ = closed_client_failure(request_);
    return;
  }
  if (ec && ec != asio::error::eof) {
    stale_ = reused_ && !received_;
    failed_ = failure(CURLE_RECV_ERROR, ec.value(), "reading the answer failed: " + ec.message());
    return;
  }
  if (n > 0) received_ = true;
  parse();
  if (ec == asio::error::eof && !failed_ && !reader_->is_done()) {
    error_code eof_ec;
    if (reader_->got_some()) reader_->put_eof(eof_ec);
    if (eof_ec || !reader_->is_done()) {
      stale_ = reused_ && !received_;
      failed_ = received_ ? failure(CURLE_PARTIAL_FILE, 0, "the connection closed before the answer was finished")
                          : failure(CURLE_GOT_NOTHING, 0, "the server closed the connection without answering");
    }
  }
}

// Reads once and parses what came. Failures of the answer are kept in `failed_` (a
// piece parsed before one still goes first); only a cancelled read is returned.
asio::awaitable<Status> Exchange::read_more() {
  if (client_closed()) {
    failed_ = closed_client_failure(request_);
    co_return Status{};
  }
  if (!make_room()) co_return Status{};
  const std::size_t have = in_to_;
  const std::size_t room = in_.size() - have;
  const auto buffer = asio::buffer(in_.data() + have, room);
  std::optional<std::tuple<error_code, std::size_t>> got;
  if (!io_->deadline) {
    got = co_await io_->socket.async_read_some(buffer, kTupled);
  } else {
    io_->timer.expires_at(*io_->deadline);
    const Raced raced = co_await against_timer(io_->socket.async_read_some(buffer, kTupled), got, io_->timer);
    if (raced == Raced::Cancelled) co_return std::unexpected(cancelled_failure(request_));
    if (raced == Raced::TimedOut) {
      failed_ = failure(CURLE_OPERATION_TIMEDOUT, 0, "no whole answer within " + format_ms(*request_.total_limit));
      co_return Status{};
    }
  }
  const auto [ec, n] = *got;
  if (ec == asio::error::operation_aborted) {
    in_to_ += n;
    co_return std::unexpected(cancelled_failure(request_));
  }
  took(ec, n);
  co_return Status{};
}

void Exchange::parse() {
  while (in_from_ < in_to_ && !failed_) {
    error_code ec;
    const std::size_t used = reader_->put(asio::const_buffer(in_.data() + in_from_, in_to_ - in_from_), ec);
    in_from_ += used;
    if (reader_->length_over_limit) {
      failed_ = Error::from_http(body_limit_failure(request_.url, *request_.body_limit));
      return;
    }
    if (!head_done_ && reader_->is_header_done()) {
      const int status = reader_->status;
      if (status >= 100 && status < 200 && status != 101) {
        // An interim answer: the final one follows on the same connection.
        reader_ = std::make_unique<Reader>(*this, request_.method == "HEAD");
        continue;
      }
      head_ = Head{status, std::move(reader_->headers)};
      head_done_ = true;
    }
    if (ec == bhttp::error::need_more) return;
    if (ec) {
      failed_ = reader_->body_over_limit
                    ? Error::from_http(body_limit_failure(request_.url, *request_.body_limit))
                    : failure(CURLE_WEIRD_SERVER_REPLY, 0, "the answer isn't HTTP the client can read: " + ec.message());
      return;
    }
    if (reader_->is_done() || used == 0) return;
  }
}

// The answer was read to its end, nothing after it, and both sides may keep the
// connection: the server by its answer, the caller by not asking it closed.
bool Exchange::reusable() const {
  if (!registry_->keeps_alive() || failed_ || !reader_->is_done() || !reader_->keep_alive()) return false;
  if (in_from_ != in_to_ || head_.status == 101 || request_.method == "CONNECT") return false;
  const auto asked = find_header(request_.headers, "connection");
  if (!asked) return true;
  return ascii_lower(*asked).find("close") == std::string::npos;
}

void Exchange::finish(bool clean) {
  finished_ = true;
  {
    std::lock_guard lock(registry_->mutex_);
    error_code ec;
    if (clean && !shut_ && reusable()) {
      const int fd = io_->socket.release(ec);
      if (!ec && fd >= 0) registry_->keep_locked(place(), fd, family_);
    }
    io_->socket.close(ec);
  }
  registry_->remove(this);
}

std::optional<Result<std::optional<std::string>>> Exchange::handed() {
  if (!piece_.empty()) {
    std::optional<std::string> out(std::move(piece_));
    piece_.clear();
    return out;
  }
  if (finished_) return std::optional<std::string>();
  if (failed_) {
    Error e = std::move(*failed_);
    failed_.reset();
    finish(false);
    return std::unexpected(std::move(e));
  }
  if (reader_->is_done()) {
    finish(true);
    return std::optional<std::string>();
  }
  return std::nullopt;
}

asio::awaitable<Result<std::optional<std::string>>> Exchange::next() {
  for (;;) {
    if (auto out = handed()) co_return std::move(*out);
    Status read = co_await read_more();
    if (!read) co_return std::unexpected(std::move(read).error());
  }
}

std::optional<Result<std::optional<std::string>>> Exchange::next_now() {
  for (;;) {
    if (auto out = handed()) return out;
    if (client_closed()) {
      failed_ = closed_client_failure(request_);
      continue;
    }
    // Past the whole limit the waiting read says what became of the answer.
    if (io_->deadline && Clock::now() >= *io_->deadline) return std::nullopt;
    if (!make_room()) continue;
    const ssize_t n = ::recv(io_->socket.native_handle(), in_.data() + in_to_, in_.size() - in_to_, MSG_DONTWAIT);
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return std::nullopt;
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) took(error_code(errno, boost::system::system_category()), 0);
    else if (n == 0) took(asio::error::eof, 0);
    else took(error_code(), static_cast<std::size_t>(n));
  }
}

}  // namespace tovrin::http::plain
