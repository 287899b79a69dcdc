// libcurl's multi interface on an Asio strand: socket and timer callbacks, transfers
// that pause while their reader falls behind, and the client's coroutine front.
#include "base/http_client.hpp"
#include "base/http_plain.hpp"
#include "base/runtime.hpp"

#include <arpa/inet.h>
#include <curl/curl.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>

#include <atomic>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/experimental/as_tuple.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cstdlib>
#include <deque>
#include <map>
#include <boost/asio/this_coro.hpp>
#include <limits>
#include <mutex>
#include <unordered_map>

namespace tovrin::http {

namespace asio = boost::asio;
using boost::system::error_code;

namespace {

// Chunks buffered between libcurl and a reader before the transfer pauses.
constexpr std::size_t kChannelSlots = 8;
// What one of libcurl's actions reads of a transfer's body goes to its reader as one
// piece (libcurl hands a chunked body over a chunk at a time), up to this much.
constexpr std::size_t kGatherLimit = 64 * 1024;
constexpr long kMaxRedirects = 10;

struct Piece {
  enum class Kind { Head, Data, End };
  Kind kind = Kind::End;
  std::string data;
  Head head;
  std::optional<Error> error;
};

using Channel = asio::experimental::concurrent_channel<void(error_code, Piece)>;

// Set once libcurl is loaded and set up; the first request does that on the blocking
// pool (loading maps libcurl and the libraries it needs from disk).
std::atomic<bool> g_curl_ready{false};

void curl_init_once() {
  static std::once_flag once;
  std::call_once(once, [] {
    curl_global_init(CURL_GLOBAL_DEFAULT);
    g_curl_ready.store(true, std::memory_order_release);
  });
}

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

bool has_control(std::string_view s) {
  for (unsigned char c : s)
    if ((c < 0x20 && c != '\t') || c == 0x7f) return true;
  return false;
}

// "HTTP/1.1 200 OK" or "HTTP/2 200" gives 200.
int status_of_line(std::string_view line) {
  size_t sp = line.find(' ');
  if (sp == std::string_view::npos) return 0;
  int status = 0;
  for (size_t i = sp + 1; i < line.size() && i <= sp + 3 && line[i] >= '0' && line[i] <= '9'; ++i)
    status = status * 10 + (line[i] - '0');
  return status;
}

// libcurl follows any 3xx answer that names a Location when following is on.
bool will_follow(int status, const Headers& headers) {
  return status >= 300 && status < 400 && find_header(headers, "location").has_value();
}

// A failure of our own making (a bad header, a cancelled request): no connection failed.
Error plain_failure(std::string_view url, std::string detail) {
  HttpFailure f;
  f.url = url_for_errors(url);
  f.detail = std::move(detail);
  return Error::from_http(std::move(f));
}

// What every request must be before anything is sent, whichever path takes it.
Status check_request(const Request& r) {
  if (r.method.empty() || has_control(r.method) || r.method.find(' ') != std::string::npos)
    return std::unexpected(plain_failure(r.url, "the method isn't an HTTP method"));
  for (const auto& h : r.headers)
    if (h.name.empty() || h.name.find(':') != std::string::npos || has_control(h.name) || has_control(h.value) ||
        h.name.find(' ') != std::string::npos)
      return std::unexpected(plain_failure(r.url, "a header holds a character that a header can't carry"));
  return {};
}

}  // namespace

// One request in flight. The reader owns it through its BodyStream; the Multi holds it
// while libcurl runs it.
struct Transfer {
  explicit Transfer(asio::any_io_executor ex) : channel(std::move(ex), kChannelSlots) {}
  ~Transfer() {
    if (easy) curl_easy_cleanup(easy);
    if (header_list) curl_slist_free_all(header_list);
    if (resolve_list) curl_slist_free_all(resolve_list);
  }
  Transfer(const Transfer&) = delete;
  Transfer& operator=(const Transfer&) = delete;

  // Set before the transfer starts, then only read.
  CURL* easy = nullptr;
  curl_slist* header_list = nullptr;
  curl_slist* resolve_list = nullptr;  // the pin's one entry
  Request request;
  char errbuf[CURL_ERROR_SIZE] = {};
  Channel channel;
  // Set on the strand when a piece did not fit; the reader clears it and asks to resume.
  std::atomic<bool> needs_resume{false};

  // From here on: only on the client's strand.
  bool in_multi = false;
  bool paused = false;
  bool connected = false;
  bool head_sent = false;
  bool body_limit_hit = false;
  std::uint64_t body_bytes = 0;
  int status = 0;
  Headers headers;
  std::deque<Piece> pending;  // a head or end that did not fit; sent before anything else
  // Body bytes of the current action, handed to the reader once the action is over;
  // the transfer is listed in `gather_list` (its Multi's) while it holds some.
  std::string gathered;
  std::vector<Transfer*>* gather_list = nullptr;

  bool flush() {
    while (!pending.empty()) {
      if (!channel.try_send(error_code{}, std::move(pending.front()))) return false;
      pending.pop_front();
    }
    return true;
  }

  // The reader checks `needs_resume` after every receive, so the flag is set before the
  // second look: a reader that drained the channel in between is caught by that look.
  void flush_or_flag() {
    if (flush()) return;
    needs_resume = true;
    flush();
  }

  void deliver(Piece piece) {
    pending.push_back(std::move(piece));
    flush_or_flag();
  }

  // Offers a data piece; false means the channel is full and the transfer pauses.
  // A refused piece is left intact (try_send consumes only on success).
  bool offer(Piece& piece) {
    if (pending.empty() && channel.try_send(error_code{}, std::move(piece))) return true;
    needs_resume = true;
    if (flush() && channel.try_send(error_code{}, std::move(piece))) return true;
    paused = true;
    return false;
  }

  // Offers what the action gathered as one piece. When the channel is full the
  // piece waits in `pending`, the transfer is marked paused and false comes back:
  // the caller pauses libcurl.
  bool offer_gathered() {
    if (gathered.empty()) return true;
    Piece piece;
    piece.kind = Piece::Kind::Data;
    piece.data = std::move(gathered);
    gathered.clear();
    if (offer(piece)) return true;
    pending.push_back(std::move(piece));
    return false;
  }

  // Gathered bytes go on ahead of a head or end that follows them.
  void deliver_gathered() {
    if (gathered.empty()) return;
    Piece piece;
    piece.kind = Piece::Kind::Data;
    piece.data = std::move(gathered);
    gathered.clear();
    deliver(std::move(piece));
  }

  void send_head() {
    if (head_sent) return;
    head_sent = true;
    if (status == 0) {
      long code = 0;
      curl_easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &code);
      status = int(code);
    }
    Piece p;
    p.kind = Piece::Kind::Head;
    p.head = Head{status, std::move(headers)};
    deliver(std::move(p));
  }
};

namespace {

size_t on_header(char* data, size_t size, size_t count, void* userp) {
  auto* t = static_cast<Transfer*>(userp);
  size_t len = size * count;
  if (t->head_sent) return len;  // trailers
  std::string_view line(data, len);
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
  if (line.starts_with("HTTP/")) {
    // A new status line starts a new head: an interim 1xx or a redirect being followed.
    t->status = status_of_line(line);
    t->headers.clear();
  } else if (line.empty()) {
    if (t->status >= 200 && !(t->request.follow_redirects && will_follow(t->status, t->headers)))
      t->send_head();
  } else if ((line.front() == ' ' || line.front() == '\t') && !t->headers.empty()) {
    t->headers.back().value += ' ';
    t->headers.back().value.append(trim(line));
  } else if (size_t colon = line.find(':'); colon != std::string_view::npos) {
    t->headers.push_back(
        Header{std::string(trim(line.substr(0, colon))), std::string(trim(line.substr(colon + 1)))});
  }
  return len;
}

size_t on_write(char* data, size_t size, size_t count, void* userp) {
  auto* t = static_cast<Transfer*>(userp);
  size_t len = size * count;
  t->send_head();
  if (t->request.body_limit && len > *t->request.body_limit - std::min(t->body_bytes, *t->request.body_limit)) {
    t->body_limit_hit = true;
    return 0;  // any count but `len` fails the transfer
  }
  // Past the gathering limit what is held goes now; a full channel pauses the transfer
  // with this call's bytes still libcurl's.
  if (!t->gathered.empty() && t->gathered.size() + len > kGatherLimit && !t->offer_gathered())
    return CURL_WRITEFUNC_PAUSE;
  if (t->gathered.empty() && t->gather_list) t->gather_list->push_back(t);
  t->gathered.append(data, len);
  t->body_bytes += len;
  return len;
}

int on_prereq(void* userp, char*, char*, int, int) {
  static_cast<Transfer*>(userp)->connected = true;
  return CURL_PREREQFUNC_OK;
}

Error failure_of(const Transfer& t, CURLcode code) {
  if (t.request.body_limit && (t.body_limit_hit || code == CURLE_FILESIZE_EXCEEDED))
    return Error::from_http(body_limit_failure(t.request.url, *t.request.body_limit));
  long os_errno = 0;
  curl_easy_getinfo(t.easy, CURLINFO_OS_ERRNO, &os_errno);
  std::string detail = t.errbuf[0] ? std::string(t.errbuf) : std::string(curl_easy_strerror(code));
  return Error::from_http(http_failure_for(code, int(os_errno), t.connected, t.request.url, std::move(detail)));
}

std::string no_proxy_list() {
  // Loopback never goes through a proxy; the person's own list is kept beside it.
  std::string list = "localhost,127.0.0.1,::1";
  for (const char* name : {"no_proxy", "NO_PROXY"})
    if (const char* v = std::getenv(name); v && *v) return list + "," + v;
  return list;
}

Status add_headers(Transfer& t) {
  const Request& r = t.request;
  bool has_type = false, has_expect = false;
  for (const auto& h : r.headers) {
    has_type = has_type || same_name(h.name, "content-type");
    has_expect = has_expect || same_name(h.name, "expect");
    std::string line = h.value.empty() ? h.name + ";" : h.name + ": " + h.value;
    t.header_list = curl_slist_append(t.header_list, line.c_str());
  }
  // No "Expect: 100-continue" pause before bodies, and no form Content-Type by default.
  if (!has_expect) t.header_list = curl_slist_append(t.header_list, "Expect:");
  if (!has_type) t.header_list = curl_slist_append(t.header_list, "Content-Type:");
  curl_easy_setopt(t.easy, CURLOPT_HTTPHEADER, t.header_list);
  return {};
}

void set_method(Transfer& t) {
  const Request& r = t.request;
  CURL* e = t.easy;
  if (r.method == "HEAD") {
    curl_easy_setopt(e, CURLOPT_NOBODY, 1L);
  } else if (r.method == "GET" && r.body.empty()) {
    curl_easy_setopt(e, CURLOPT_HTTPGET, 1L);
  } else {
    if (!r.body.empty() || r.method == "POST" || r.method == "PUT" || r.method == "PATCH") {
      curl_easy_setopt(e, CURLOPT_POSTFIELDSIZE_LARGE, curl_off_t(r.body.size()));
      curl_easy_setopt(e, CURLOPT_POSTFIELDS, r.body.data());
    }
    if (r.method != "POST") curl_easy_setopt(e, CURLOPT_CUSTOMREQUEST, r.method.c_str());
  }
}

// A pinned request's socket: opened only for one of the pin's addresses.
curl_socket_t open_pinned_socket(void* data, curlsocktype, curl_sockaddr* address) {
  const auto& pin = *static_cast<const Request::ConnectPin*>(data);
  char text[INET6_ADDRSTRLEN] = {};
  const void* raw = nullptr;
  if (address->family == AF_INET) raw = &reinterpret_cast<const sockaddr_in*>(&address->addr)->sin_addr;
  else if (address->family == AF_INET6) raw = &reinterpret_cast<const sockaddr_in6*>(&address->addr)->sin6_addr;
  if (!raw || !::inet_ntop(address->family, raw, text, sizeof text)) return CURL_SOCKET_BAD;
  if (std::find(pin.addresses.begin(), pin.addresses.end(), std::string_view(text)) == pin.addresses.end())
    return CURL_SOCKET_BAD;
  return ::socket(address->family, address->socktype | SOCK_CLOEXEC, address->protocol);
}

// The pin: libcurl's resolver gets the checked addresses for the host and port,
// and the socket callback refuses any other address.
void pin_connection(Transfer& t) {
  const Request::ConnectPin& pin = *t.request.pin;
  auto bracketed = [](const std::string& a) { return a.find(':') != std::string::npos ? "[" + a + "]" : a; };
  std::string entry = bracketed(pin.host) + ":" + std::to_string(pin.port) + ":";
  CURL* e = t.easy;
  if (pin.connect_port != 0 && pin.connect_port != pin.port && !pin.addresses.empty()) {
    entry += bracketed(pin.addresses.front()) + ":" + std::to_string(pin.connect_port);
    t.resolve_list = curl_slist_append(t.resolve_list, entry.c_str());
    curl_easy_setopt(e, CURLOPT_CONNECT_TO, t.resolve_list);
  } else {
    for (std::size_t i = 0; i < pin.addresses.size(); ++i) entry += (i ? "," : "") + bracketed(pin.addresses[i]);
    t.resolve_list = curl_slist_append(t.resolve_list, entry.c_str());
    curl_easy_setopt(e, CURLOPT_RESOLVE, t.resolve_list);
  }
  curl_easy_setopt(e, CURLOPT_PROXY, "");
  curl_easy_setopt(e, CURLOPT_FRESH_CONNECT, 1L);
  curl_easy_setopt(e, CURLOPT_FORBID_REUSE, 1L);
  curl_easy_setopt(e, CURLOPT_OPENSOCKETFUNCTION, open_pinned_socket);
  curl_easy_setopt(e, CURLOPT_OPENSOCKETDATA, &*t.request.pin);
}

Status configure(Transfer& t) {
  const Request& r = t.request;
  CURL* e = t.easy = curl_easy_init();
  if (!e) return std::unexpected(plain_failure(r.url, "libcurl couldn't make a transfer"));
  curl_easy_setopt(e, CURLOPT_URL, r.url.c_str());
  curl_easy_setopt(e, CURLOPT_ERRORBUFFER, t.errbuf);
  curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(e, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(e, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(e, CURLOPT_NOPROXY, no_proxy_list().c_str());
  curl_easy_setopt(e, CURLOPT_TCP_KEEPALIVE, 1L);
  // An idle connection is probed after 30 s, so a server that went away is noticed.
  curl_easy_setopt(e, CURLOPT_TCP_KEEPIDLE, 30L);
  // Streamed requests and answers are many small writes: none may wait for an acknowledgement.
  curl_easy_setopt(e, CURLOPT_TCP_NODELAY, 1L);
  // libcurl reads 0 as "its default"; the shortest limit we pass is 1 ms.
  curl_easy_setopt(e, CURLOPT_CONNECTTIMEOUT_MS, long(std::max<std::int64_t>(1, r.connect_limit.count())));
  if (r.total_limit)
    curl_easy_setopt(e, CURLOPT_TIMEOUT_MS, long(std::max<std::int64_t>(1, r.total_limit->count())));
  if (r.body_limit && *r.body_limit > 0)
    curl_easy_setopt(e, CURLOPT_MAXFILESIZE_LARGE,
                     curl_off_t(std::min<std::uint64_t>(*r.body_limit, std::numeric_limits<curl_off_t>::max())));
  curl_easy_setopt(e, CURLOPT_FOLLOWLOCATION, r.follow_redirects ? 1L : 0L);
  curl_easy_setopt(e, CURLOPT_MAXREDIRS, kMaxRedirects);
  if (r.unix_socket) curl_easy_setopt(e, CURLOPT_UNIX_SOCKET_PATH, r.unix_socket->c_str());
  curl_easy_setopt(e, CURLOPT_HEADERFUNCTION, on_header);
  curl_easy_setopt(e, CURLOPT_HEADERDATA, &t);
  curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, on_write);
  curl_easy_setopt(e, CURLOPT_WRITEDATA, &t);
  curl_easy_setopt(e, CURLOPT_PREREQFUNCTION, on_prereq);
  curl_easy_setopt(e, CURLOPT_PREREQDATA, &t);
  set_method(t);
  if (r.pin) pin_connection(t);
  return add_headers(t);
}

}  // namespace

// libcurl's multi handle and everything that drives it. Its state is touched only on
// `strand_`: the public functions post there, libcurl's callbacks run there.
class Multi : public std::enable_shared_from_this<Multi> {
 public:
  explicit Multi(asio::any_io_executor ex)
      : executor_(ex), strand_(asio::make_strand(ex)), timer_(strand_) {}
  // A runtime that has stopped runs nothing again: its readers' frames are being
  // destroyed with it, so the transfers' ends are not handed to them.
  ~Multi() { close_all(!runtime_stopped()); }

  const asio::any_io_executor& executor() const { return executor_; }

  void start(std::shared_ptr<Transfer> t) {
    asio::post(strand_, [self = shared_from_this(), t = std::move(t)] {
      if (self->closed_) return t->deliver(end_with(plain_failure(t->request.url, "the HTTP client was closed")));
      if (!self->multi_ready())
        return t->deliver(end_with(plain_failure(t->request.url, "libcurl couldn't make a transfer")));
      if (CURLMcode rc = curl_multi_add_handle(self->multi_, t->easy); rc != CURLM_OK)
        return t->deliver(end_with(plain_failure(t->request.url, curl_multi_strerror(rc))));
      t->in_multi = true;
      t->gather_list = &self->gathered_;
      self->transfers_.emplace(t->easy, t);
    });
  }

  void cancel(std::shared_ptr<Transfer> t) {
    asio::post(strand_, [self = shared_from_this(), t = std::move(t)] {
      if (!t->in_multi || self->closed_) return;
      self->transfers_.erase(t->easy);
      curl_multi_remove_handle(self->multi_, t->easy);
      t->in_multi = false;
    });
  }

  void resume(std::shared_ptr<Transfer> t) {
    asio::post(strand_, [self = shared_from_this(), t = std::move(t)] {
      t->flush_or_flag();
      if (!t->in_multi || self->closed_ || !t->paused) return;
      t->paused = false;
      // Unpausing may hand buffered data to on_write at once, which may pause again.
      curl_easy_pause(t->easy, CURLPAUSE_CONT);
      self->drain();
    });
  }

  void shutdown() {
    asio::post(strand_, [self = shared_from_this()] { self->close_all(); });
  }

  // Closes everything here and now: only while no thread runs the context (its
  // services are shutting down, and the readers' frames go with it).
  void close_unrun() { close_all(false); }

  // Posted, not dispatched: a caller already running inside the strand must not overtake
  // work queued on it before this call (a cancel from a stream just dropped).
  asio::awaitable<std::size_t> count() {
    auto self = shared_from_this();
    // Named, not a temporary inside the co_await: g++ 12 destroys closure temporaries
    // of a co_await expression twice.
    auto initiation = [self](auto handler) {
      asio::post(self->strand_, [self, handler = std::move(handler)]() mutable {
        std::size_t n = self->transfers_.size();
        auto ex = asio::get_associated_executor(handler);
        asio::post(ex, [handler = std::move(handler), n]() mutable { std::move(handler)(n); });
      });
    };
    co_return co_await asio::async_initiate<decltype(asio::use_awaitable), void(std::size_t)>(
        std::move(initiation), asio::use_awaitable);
  }

 private:
  struct Watch {
    Watch(const asio::strand<asio::any_io_executor>& s, curl_socket_t fd) : desc(s), fd(fd) {}
    asio::posix::stream_descriptor desc;
    curl_socket_t fd;
    int wanted = 0;
    bool reading = false;
    bool writing = false;
    bool gone = false;
  };

  static Piece end_with(Error e) {
    Piece p;
    p.error = std::move(e);
    return p;
  }

  static int on_socket(CURL*, curl_socket_t s, int what, void* userp, void*) {
    auto* self = static_cast<Multi*>(userp);
    if (self->closed_) return 0;
    if (what == CURL_POLL_REMOVE) self->forget(s);
    else self->watch(s, what);
    return 0;
  }

  static int on_timer(CURLM*, long timeout_ms, void* userp) {
    auto* self = static_cast<Multi*>(userp);
    if (self->closed_) return 0;
    if (timeout_ms < 0) {
      self->timer_.cancel();
      self->timer_armed_ = false;
      return 0;
    }
    // libcurl asks not to be called back from inside its callback: "at once" runs
    // behind the current handler on the strand, a later time on the timer.
    // One such call already queued covers every later "at once" before it runs: libcurl
    // then deals with all that is due.
    if (timeout_ms == 0) {
      if (self->at_once_queued_) return 0;
      self->at_once_queued_ = true;
      asio::post(self->strand_, [self = self->shared_from_this()] {
        self->at_once_queued_ = false;
        if (!self->closed_) self->act(CURL_SOCKET_TIMEOUT, 0);
      });
      return 0;
    }
    // libcurl moves its deadline after nearly every action, and moving the timer is a
    // system call each time. A timer that is already due sooner stays: waking early
    // only makes libcurl look at its clocks and name its deadline again.
    const auto due = asio::steady_timer::clock_type::now() + std::chrono::milliseconds(timeout_ms);
    if (self->timer_armed_ && self->timer_.expiry() <= due) return 0;
    self->timer_armed_ = true;
    self->timer_.expires_at(due);
    self->timer_.async_wait([self = self->shared_from_this()](error_code ec) {
      if (ec || self->closed_) return;
      self->timer_armed_ = false;
      self->act(CURL_SOCKET_TIMEOUT, 0);
    });
    return 0;
  }

  void watch(curl_socket_t s, int what) {
    auto& w = watches_[s];
    if (!w) {
      w = std::make_shared<Watch>(strand_, s);
      error_code ec;
      w->desc.assign(s, ec);
      if (ec) {
        watches_.erase(s);
        return;
      }
    }
    w->wanted = what;
    arm(w);
  }

  // libcurl closes the socket itself after this; the descriptor lets go without closing.
  void forget(curl_socket_t s) {
    auto it = watches_.find(s);
    if (it == watches_.end()) return;
    it->second->gone = true;
    it->second->desc.release();
    watches_.erase(it);
  }

  void arm(const std::shared_ptr<Watch>& w) {
    if (w->wanted & CURL_POLL_IN) arm_one(w, true);
    if (w->wanted & CURL_POLL_OUT) arm_one(w, false);
  }

  void arm_one(const std::shared_ptr<Watch>& w, bool for_read) {
    bool& busy = for_read ? w->reading : w->writing;
    if (busy) return;
    busy = true;
    auto kind = for_read ? asio::posix::stream_descriptor::wait_read : asio::posix::stream_descriptor::wait_write;
    w->desc.async_wait(kind, [self = shared_from_this(), w, for_read](error_code ec) {
      (for_read ? w->reading : w->writing) = false;
      if (w->gone || self->closed_ || ec == asio::error::operation_aborted) return;
      self->act(w->fd, ec ? CURL_CSELECT_ERR : (for_read ? CURL_CSELECT_IN : CURL_CSELECT_OUT));
      // Waiting again is only right while libcurl still asks for it; after an error it
      // has been told and will ask afresh.
      if (!ec && !w->gone) self->arm(w);
    });
  }

  void act(curl_socket_t s, int flags) {
    int running = 0;
    curl_multi_socket_action(multi_, s, flags, &running);
    drain();
  }

  // After every call into libcurl: each transfer's gathered bytes go to its reader as
  // one piece; one whose channel is full is paused until its reader catches up.
  void hand_over_gathered() {
    std::vector<Transfer*> listed;
    listed.swap(gathered_);
    for (Transfer* t : listed) {
      if (t->offer_gathered() || !t->in_multi) continue;
      curl_easy_pause(t->easy, CURLPAUSE_RECV);
    }
  }

  void drain() {
    hand_over_gathered();
    int left = 0;
    while (CURLMsg* msg = curl_multi_info_read(multi_, &left)) {
      if (msg->msg != CURLMSG_DONE) continue;
      CURL* easy = msg->easy_handle;
      CURLcode code = msg->data.result;
      auto it = transfers_.find(easy);
      if (it == transfers_.end()) continue;
      std::shared_ptr<Transfer> t = std::move(it->second);
      transfers_.erase(it);
      curl_multi_remove_handle(multi_, easy);
      t->in_multi = false;
      t->deliver_gathered();
      if (code != CURLE_OK || t->body_limit_hit) {
        t->deliver(end_with(failure_of(*t, code)));
      } else {
        t->send_head();
        t->deliver(Piece{});
      }
    }
  }

  // The multi handle, made with the first transfer: a client that never sends a
  // request never touches libcurl. On the strand.
  bool multi_ready() {
    if (multi_) return true;
    multi_ = curl_multi_init();
    if (!multi_) return false;
    curl_multi_setopt(multi_, CURLMOPT_SOCKETFUNCTION, &Multi::on_socket);
    curl_multi_setopt(multi_, CURLMOPT_SOCKETDATA, this);
    curl_multi_setopt(multi_, CURLMOPT_TIMERFUNCTION, &Multi::on_timer);
    curl_multi_setopt(multi_, CURLMOPT_TIMERDATA, this);
    return true;
  }

  bool runtime_stopped() const { return io_context_stopped(executor_); }
  // Through strands too: a client made inside a task on a strand (a worker's)
  // has one around its context's executor.
  static bool io_context_stopped(const asio::any_io_executor& ex) {
    using IoExecutor = asio::io_context::executor_type;
    if (const auto* e = ex.target<IoExecutor>()) return e->context().stopped();
    if (const auto* e = ex.target<asio::strand<IoExecutor>>()) return e->get_inner_executor().context().stopped();
    if (const auto* e = ex.target<asio::strand<asio::any_io_executor>>()) return io_context_stopped(e->get_inner_executor());
    return false;
  }

  void close_all(bool tell_readers = true) {
    if (closed_) return;
    closed_ = true;
    // Descriptors let go first, while libcurl's sockets are still open.
    for (auto& [fd, w] : watches_) {
      w->gone = true;
      w->desc.release();
    }
    watches_.clear();
    for (auto& [easy, t] : transfers_) {
      curl_multi_remove_handle(multi_, easy);
      t->in_multi = false;
      if (tell_readers) t->deliver(end_with(plain_failure(t->request.url, "the HTTP client was closed")));
    }
    transfers_.clear();
    timer_.cancel();
    if (multi_) curl_multi_cleanup(multi_);
    multi_ = nullptr;
  }

  asio::any_io_executor executor_;
  asio::strand<asio::any_io_executor> strand_;
  asio::steady_timer timer_;
  bool timer_armed_ = false;  // a wait on `timer_` is pending (or its end is queued)
  bool at_once_queued_ = false;  // a timeout action for libcurl's "at once" is queued
  CURLM* multi_ = nullptr;
  std::unordered_map<curl_socket_t, std::shared_ptr<Watch>> watches_;
  std::unordered_map<CURL*, std::shared_ptr<Transfer>> transfers_;
  std::vector<Transfer*> gathered_;  // transfers holding bytes of the current action
  bool closed_ = false;
};

namespace {

// A context's own libcurl state for each client used from it (see `client_lanes_on`).
// Kept as a service of the context, so that the lanes end with it, before anything
// they use of it.
class ClientLanes : public asio::execution_context::service {
 public:
  static inline asio::execution_context::id id;

  explicit ClientLanes(asio::execution_context& ctx) : asio::execution_context::service(ctx) {}

  void set_executor(asio::any_io_executor ex) {
    std::lock_guard lock(mutex_);
    if (!executor_) executor_ = std::move(ex);
  }

  // The lane of the client whose own state is `owner`; made on first use. Lanes of
  // clients that are gone are dropped then, their connections closed.
  std::shared_ptr<Multi> lane(const std::shared_ptr<Multi>& owner) {
    std::lock_guard lock(mutex_);
    if (closed_ || !executor_) return nullptr;
    if (auto it = lanes_.find(owner); it != lanes_.end()) return it->second;
    std::erase_if(lanes_, [](const auto& entry) {
      if (!entry.first.expired()) return false;
      entry.second->shutdown();
      return true;
    });
    auto made = std::make_shared<Multi>(executor_);
    lanes_.emplace(owner, made);
    return made;
  }

 private:
  void shutdown() override {
    std::map<std::weak_ptr<Multi>, std::shared_ptr<Multi>, std::owner_less<>> going;
    {
      std::lock_guard lock(mutex_);
      closed_ = true;
      going.swap(lanes_);
    }
    for (auto& [owner, lane] : going) lane->close_unrun();
  }

  std::mutex mutex_;
  asio::any_io_executor executor_;
  bool closed_ = false;
  // Keyed by the owner's identity, not its address: a new client at a freed
  // client's address gets a lane of its own.
  std::map<std::weak_ptr<Multi>, std::shared_ptr<Multi>, std::owner_less<>> lanes_;
};

}  // namespace

void client_lanes_on(asio::any_io_executor executor) {
  auto& ctx = asio::query(executor, asio::execution::context);
  asio::use_service<ClientLanes>(ctx).set_executor(std::move(executor));
}

struct BodyStream::State {
  std::shared_ptr<Multi> multi;
  std::shared_ptr<Transfer> transfer;
  std::unique_ptr<plain::Exchange> plain;  // set instead of the two above on the lean path
  Head head;
  bool ended = false;
  ~State() {
    if (!ended && multi) multi->cancel(transfer);
  }
};

namespace {

asio::awaitable<Result<Piece>> receive(const std::shared_ptr<Multi>& multi, const std::shared_ptr<Transfer>& t) {
  auto [ec, piece] = co_await t->channel.async_receive(asio::experimental::as_tuple(asio::use_awaitable));
  if (t->needs_resume.exchange(false)) multi->resume(t);
  if (ec) co_return std::unexpected(plain_failure(t->request.url, "the request was cancelled"));
  co_return std::move(piece);
}

}  // namespace

BodyStream::BodyStream() = default;
BodyStream::BodyStream(std::unique_ptr<State> state) : state_(std::move(state)) {}
BodyStream::BodyStream(BodyStream&&) noexcept = default;
BodyStream& BodyStream::operator=(BodyStream&&) noexcept = default;
BodyStream::~BodyStream() = default;

const Head& BodyStream::head() const {
  static const Head none;
  return state_ ? state_->head : none;
}

asio::awaitable<Result<std::optional<std::string>>> BodyStream::next() {
  if (!state_ || state_->ended) co_return std::optional<std::string>();
  if (state_->plain) co_return co_await state_->plain->next();
  auto piece = co_await receive(state_->multi, state_->transfer);
  if (!piece) co_return std::unexpected(std::move(piece).error());
  if (piece->kind == Piece::Kind::Data) co_return std::optional<std::string>(std::move(piece->data));
  state_->ended = true;
  if (piece->error) co_return std::unexpected(std::move(*piece->error));
  co_return std::optional<std::string>();
}

std::optional<Result<std::optional<std::string>>> BodyStream::next_now() {
  if (!state_ || state_->ended) return std::optional<std::string>();
  if (state_->plain) return state_->plain->next_now();
  return std::nullopt;
}

asio::awaitable<Result<Response>> BodyStream::read_whole() {
  Response answer{status(), headers(), {}};
  for (;;) {
    auto chunk = co_await next();
    if (!chunk) co_return std::unexpected(std::move(chunk).error());
    if (!*chunk) co_return answer;
    answer.body += **chunk;
  }
}

Client::Client(asio::any_io_executor executor)
    : multi_(std::make_shared<Multi>(std::move(executor))), plain_(std::make_shared<plain::Registry>()) {}

Client::~Client() {
  plain_->close_all();
  multi_->shutdown();
}

void Client::set_loopback_keep_alive(bool on) { plain_->set_keep_alive(on); }

std::shared_ptr<Multi> Client::multi_here(const asio::any_io_executor& caller) const {
  auto& ctx = asio::query(caller, asio::execution::context);
  if (&ctx == &asio::query(multi_->executor(), asio::execution::context) || !asio::has_service<ClientLanes>(ctx))
    return multi_;
  auto lane = asio::use_service<ClientLanes>(ctx).lane(multi_);
  return lane ? lane : multi_;
}

asio::awaitable<Result<BodyStream>> Client::open(Request request) {
  if (auto ok = check_request(request); !ok) co_return std::unexpected(std::move(ok).error());
  if (auto target = lean_loopback_ ? plain::fits(request) : std::nullopt) {
    auto exchange = co_await plain::Exchange::open(std::move(request), std::move(*target), plain_);
    if (!exchange) co_return std::unexpected(std::move(exchange).error());
    auto state = std::make_unique<BodyStream::State>();
    state->head = (*exchange)->head();
    state->plain = std::move(*exchange);
    co_return BodyStream(std::move(state));
  }
  if (!g_curl_ready.load(std::memory_order_acquire)) co_await run_blocking([] { curl_init_once(); });
  const std::shared_ptr<Multi> multi = multi_here(co_await asio::this_coro::executor);
  auto t = std::make_shared<Transfer>(multi->executor());
  t->request = std::move(request);
  if (auto ok = configure(*t); !ok) co_return std::unexpected(std::move(ok).error());
  auto state = std::make_unique<BodyStream::State>();
  state->multi = multi;
  state->transfer = t;
  multi->start(t);
  auto first = co_await receive(multi, t);
  if (!first) co_return std::unexpected(std::move(first).error());
  if (first->kind == Piece::Kind::End) {
    state->ended = true;
    if (first->error) co_return std::unexpected(std::move(*first->error));
    co_return std::unexpected(plain_failure(t->request.url, "the answer ended before its head"));
  }
  state->head = std::move(first->head);
  co_return BodyStream(std::move(state));
}

asio::awaitable<Result<PreparedOpen>> Client::prepare(Request request) {
  if (auto ok = check_request(request); !ok) co_return std::unexpected(std::move(ok).error());
  PreparedOpen out;
  out.client_ = this;
  if (auto target = lean_loopback_ ? plain::fits(request) : std::nullopt) {
    auto exchange = co_await plain::Exchange::ready(std::move(request), std::move(*target), plain_);
    if (!exchange) co_return std::unexpected(std::move(exchange).error());
    out.exchange_ = std::move(*exchange);
  } else {
    out.request_ = std::move(request);
  }
  co_return out;
}

PreparedOpen::PreparedOpen() = default;
PreparedOpen::PreparedOpen(PreparedOpen&&) noexcept = default;
PreparedOpen& PreparedOpen::operator=(PreparedOpen&&) noexcept = default;
PreparedOpen::~PreparedOpen() = default;

bool PreparedOpen::set_header(std::string_view name, std::string value) {
  if (has_control(value)) return false;
  if (exchange_) return exchange_->set_header(name, std::move(value));
  if (!request_) return false;
  for (auto& h : request_->headers)
    if (same_name(h.name, name)) {
      h.value = std::move(value);
      return true;
    }
  return false;
}

bool PreparedOpen::send_and_read_head(int stop_fd, const std::function<void()>& before_waiting) {
  return exchange_ && exchange_->send_and_read_head(stop_fd, before_waiting);
}
int PreparedOpen::status() const { return exchange_ && exchange_->head_is_in() ? exchange_->head().status : 0; }

asio::awaitable<Result<BodyStream>> PreparedOpen::open() {
  if (request_) {
    Request request = std::move(*request_);
    request_.reset();
    co_return co_await client_->open(std::move(request));
  }
  if (!exchange_) co_return std::unexpected(plain_failure("", "the request was opened already"));
  auto exchange = co_await plain::Exchange::go(std::move(exchange_));
  if (!exchange) co_return std::unexpected(std::move(exchange).error());
  auto state = std::make_unique<BodyStream::State>();
  state->head = (*exchange)->head();
  state->plain = std::move(*exchange);
  co_return BodyStream(std::move(state));
}

asio::awaitable<Result<Response>> Client::fetch(Request request) {
  auto stream = co_await open(std::move(request));
  if (!stream) co_return std::unexpected(std::move(stream).error());
  Response out{stream->status(), stream->headers(), {}};
  for (;;) {
    auto chunk = co_await stream->next();
    if (!chunk) co_return std::unexpected(std::move(chunk).error());
    if (!*chunk) break;
    out.body += **chunk;
  }
  co_return out;
}

asio::awaitable<std::size_t> Client::transfers_in_flight() {
  const std::size_t libcurl = co_await multi_->count();
  co_return libcurl + plain_->running();
}

}  // namespace tovrin::http
