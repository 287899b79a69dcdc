// The connection's reader and writer tasks, the table of requests waiting for
// their answers, and the line link over a child's pipes.
#include "base/jsonrpc/peer.hpp"

#include <atomic>
#include <deque>
#include <map>
#include <mutex>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace tovrin::jsonrpc {
namespace asio = boost::asio;

namespace {

using Answer = std::expected<Json, CallError>;
using Slot = asio::experimental::concurrent_channel<void(boost::system::error_code, Answer)>;

struct Outgoing {
  std::string text;
  std::optional<std::int64_t> id;  // a request's, to answer it when it can't be sent
  bool end = false;                // no more sends
};
using OutChannel = asio::experimental::concurrent_channel<void(boost::system::error_code, Outgoing)>;

class PipeLineLink final : public Link {
 public:
  PipeLineLink(std::unique_ptr<Pipe> in, std::unique_ptr<Pipe> out, std::size_t limit)
      : in_(std::move(in)), out_(std::move(out)), frames_(limit) {}

  Task<Status> send(std::string text) override {
    text.push_back('\n');
    co_return co_await in_->write_all(text);
  }

  Task<Result<std::optional<std::string>>> receive() override {
    while (ready_.empty()) {
      if (eof_) co_return std::nullopt;
      std::array<char, 8192> buf;
      Result<std::size_t> n = co_await out_->read_some(buf);
      if (!n) co_return std::unexpected(std::move(n).error());
      if (*n == 0) {
        eof_ = true;
        if (auto last = frames_.finish()) ready_.push_back(std::move(*last));
        continue;
      }
      Result<std::vector<std::string>> got = frames_.feed(std::string_view(buf.data(), *n));
      if (!got) co_return std::unexpected(std::move(got).error());
      for (std::string& m : *got) ready_.push_back(std::move(m));
    }
    std::string m = std::move(ready_.front());
    ready_.pop_front();
    co_return m;
  }

  Task<void> finish() override {
    in_->close();
    co_return;
  }

 private:
  std::unique_ptr<Pipe> in_, out_;
  LineFrames frames_;
  std::deque<std::string> ready_;
  bool eof_ = false;
};

}  // namespace

struct Peer::State {
  State(const Executor& executor, std::unique_ptr<Link> l, PeerHandlers h)
      : ex(executor), link(std::move(l)), handlers(std::move(h)), out(executor, 256) {}
  Executor ex;
  std::unique_ptr<Link> link;
  PeerHandlers handlers;
  std::mutex mutex;
  std::map<std::int64_t, std::shared_ptr<Slot>> pending;  // guarded by mutex
  bool ended = false;                                     // guarded by mutex
  // What waits to be written, in order; `out` only wakes the writer, so a
  // slow peer makes the list longer and loses nothing.
  std::deque<Outgoing> outgoing;  // guarded by mutex
  std::atomic<std::int64_t> next_id{1};
  OutChannel out;
  Watch<int> loops_done{0};
};

namespace {

void deliver(Peer::State& s, std::int64_t id, Answer answer) {
  std::shared_ptr<Slot> slot;
  {
    std::lock_guard lock(s.mutex);
    auto it = s.pending.find(id);
    if (it == s.pending.end()) return;
    slot = std::move(it->second);
    s.pending.erase(it);
  }
  (void)slot->try_send(boost::system::error_code{}, std::move(answer));
}

void end_all(Peer::State& s, const CallError& why) {
  std::map<std::int64_t, std::shared_ptr<Slot>> waiting;
  {
    std::lock_guard lock(s.mutex);
    s.ended = true;
    waiting.swap(s.pending);
  }
  for (auto& [id, slot] : waiting) (void)slot->try_send(boost::system::error_code{}, Answer(std::unexpected(why)));
}

std::optional<std::int64_t> our_id(const Json& id) {
  if (id.is_number_integer()) return id.get<std::int64_t>();
  if (id.is_number_unsigned() && id.get<std::uint64_t>() <= std::uint64_t(INT64_MAX)) return std::int64_t(id.get<std::uint64_t>());
  return std::nullopt;
}

bool queue(Peer::State& s, Outgoing item);

void take_message(Peer::State& s, Message m) {
  using K = Message::Kind;
  switch (m.kind) {
    case K::result:
      if (auto id = our_id(m.id)) deliver(s, *id, Answer(std::move(m.result)));
      return;
    case K::error:
      if (auto id = our_id(m.id)) deliver(s, *id, Answer(std::unexpected(CallError{CallError::Kind::answer, std::move(m.error), {}})));
      return;
    case K::request: {
      if (s.handlers.deferred) {
        s.handlers.deferred(m.id, m.method, m.params);
        return;
      }
      std::optional<Json> result;
      if (s.handlers.request) result = s.handlers.request(m.method, m.params);
      std::string text =
          result ? result_text(m.id, *result)
                 : error_text(m.id, kMethodNotFound,
                              s.handlers.unanswered.empty() ? "Method not found: " + m.method : s.handlers.unanswered);
      (void)queue(s, Outgoing{std::move(text), std::nullopt, false});
      return;
    }
    case K::notification:
      if (s.handlers.notification) s.handlers.notification(m.method, m.params);
      return;
  }
}

Task<void> read_loop(std::shared_ptr<Peer::State> s) {
  CallError why{CallError::Kind::closed, {}, {}};
  for (;;) {
    Result<std::optional<std::string>> got = co_await s->link->receive();
    if (!got) {
      why = CallError{CallError::Kind::other, {}, got.error().text()};
      break;
    }
    if (!*got) break;
    Result<Message> m = message_read(**got);
    // Something that isn't a message (a server's stray log line) answers nothing,
    // unless the peer is owed the standard's error for it.
    if (m) {
      take_message(*s, std::move(*m));
    } else if (s->handlers.answer_unreadable) {
      const bool is_json = json::parse_or_none(**got).has_value();
      std::string text = error_text(Json(), is_json ? kInvalidRequest : kParseError,
                                    is_json ? "Invalid Request" : "Parse error");
      (void)queue(*s, Outgoing{std::move(text), std::nullopt, false});
    }
  }
  end_all(*s, why);
}

Task<void> write_loop(std::shared_ptr<Peer::State> s) {
  for (bool done = false; !done;) {
    auto [ec, wake] = co_await s->out.async_receive(asio::as_tuple(asio::use_awaitable));
    if (ec) break;
    std::deque<Outgoing> batch;
    {
      std::lock_guard lock(s->mutex);
      batch.swap(s->outgoing);
    }
    for (Outgoing& item : batch) {
      if (item.end) {
        done = true;
        break;
      }
      Status sent = co_await s->link->send(std::move(item.text));
      if (!sent && item.id)
        deliver(*s, *item.id, Answer(std::unexpected(CallError{CallError::Kind::unreachable, {}, sent.error().text()})));
    }
  }
  {
    std::lock_guard lock(s->mutex);
    s->ended = true;
  }
  co_await s->link->finish();
}

void loop_ended(const std::shared_ptr<Peer::State>& s) {
  s->loops_done.update([](int& n) { ++n; });
}

// Wakes the writer; a full channel already holds a wake it will come to.
void wake_writer(Peer::State& s) { (void)s.out.try_send(boost::system::error_code{}, Outgoing{}); }

bool queue(Peer::State& s, Outgoing item) {
  {
    std::lock_guard lock(s.mutex);
    if (s.ended) return false;
    s.outgoing.push_back(std::move(item));
  }
  wake_writer(s);
  return true;
}

// The writer's end, behind everything queued before it.
void queue_end(Peer::State& s) {
  {
    std::lock_guard lock(s.mutex);
    s.outgoing.push_back(Outgoing{{}, std::nullopt, true});
  }
  wake_writer(s);
}

}  // namespace

std::unique_ptr<Link> pipe_line_link(std::unique_ptr<Pipe> to_child, std::unique_ptr<Pipe> from_child,
                                     std::size_t limit) {
  return std::make_unique<PipeLineLink>(std::move(to_child), std::move(from_child), limit);
}

std::shared_ptr<Peer> Peer::start(const Executor& ex, std::unique_ptr<Link> link, RequestHandler handler) {
  return start(ex, std::move(link), PeerHandlers{std::move(handler), {}, {}});
}

std::shared_ptr<Peer> Peer::start(const Executor& ex, std::unique_ptr<Link> link, PeerHandlers handlers) {
  auto s = std::make_shared<State>(ex, std::move(link), std::move(handlers));
  asio::co_spawn(ex, read_loop(s), [s](std::exception_ptr) { loop_ended(s); });
  asio::co_spawn(ex, write_loop(s), [s](std::exception_ptr) { loop_ended(s); });
  return std::make_shared<Peer>(std::move(s));
}

Peer::~Peer() {
  if (state_) queue_end(*state_);
}

std::int64_t Peer::reserve_id() { return state_->next_id.fetch_add(1); }

Task<std::expected<Json, CallError>> Peer::request(std::string method, Json params) {
  co_return co_await request(reserve_id(), std::move(method), std::move(params));
}

Task<std::expected<Json, CallError>> Peer::request(std::int64_t id, std::string method, Json params) {
  std::shared_ptr<State> s = state_;
  auto slot = std::make_shared<Slot>(s->ex, 1);
  {
    std::lock_guard lock(s->mutex);
    if (s->ended) co_return std::unexpected(CallError{CallError::Kind::closed, {}, {}});
    s->pending[id] = slot;
  }
  // However the wait ends, the request leaves the table.
  struct Forget {
    State& s;
    std::int64_t id;
    ~Forget() {
      std::lock_guard lock(s.mutex);
      s.pending.erase(id);
    }
  } forget{*s, id};
  if (!queue(*s, Outgoing{request_text(Json(id), method, params), id, false}))
    co_return std::unexpected(CallError{CallError::Kind::closed, {}, {}});
  auto [ec, answer] = co_await slot->async_receive(asio::as_tuple(asio::use_awaitable));
  if (ec) co_return std::unexpected(CallError{CallError::Kind::other, {}, "cancelled"});
  co_return std::move(answer);
}

Task<Status> Peer::notify(std::string method, Json params) {
  if (!queue(*state_, Outgoing{notification_text(method, params), std::nullopt, false}))
    co_return fail("the connection has ended");
  co_return Status{};
}

Task<Status> Peer::cancel(std::int64_t id, std::string reason) {
  Json params = Json::object();
  params["requestId"] = id;
  params["reason"] = std::move(reason);
  std::string method = "notifications/cancelled";
  Status sent = co_await notify(std::move(method), std::move(params));
  co_return sent;
}

Status Peer::answer(const Json& id, const Json& result) {
  if (!queue(*state_, Outgoing{result_text(id, result), std::nullopt, false})) return fail("the connection has ended");
  return {};
}

Status Peer::answer_error(const Json& id, std::int64_t code, std::string_view message) {
  if (!queue(*state_, Outgoing{error_text(id, code, message), std::nullopt, false}))
    return fail("the connection has ended");
  return {};
}

Status Peer::notify_now(std::string_view method, const Json& params) {
  if (!queue(*state_, Outgoing{notification_text(method, params), std::nullopt, false}))
    return fail("the connection has ended");
  return {};
}

bool Peer::ended() const {
  std::lock_guard lock(state_->mutex);
  return state_->ended;
}

Task<void> Peer::close(std::chrono::steady_clock::duration bound) {
  std::shared_ptr<State> s = state_;
  queue_end(*s);
  end_all(*s, CallError{CallError::Kind::closed, {}, {}});
  auto both = [](std::shared_ptr<State> st) -> Task<Result<int>> {
    co_return co_await st->loops_done.wait_until([](const int& n) { return n >= 2; });
  };
  (void)co_await with_timeout(both(s), bound);
}

}  // namespace tovrin::jsonrpc
