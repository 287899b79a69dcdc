// The gate: the protocol and allowlist checks of every incoming connection, the accept
// loop, and HTTP/1.1 served on each stream with the asking computer attached.
#include "network/net/gate.hpp"

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>

#include <algorithm>
#include <mutex>

#include "network/net/http_over.hpp"

namespace tovrin::net {

namespace asio = boost::asio;

void PeerRouter::add(std::string method, std::string path, PeerHandler handler) {
  routes_.push_back(Route{std::move(method), std::move(path), false, std::move(handler)});
}

void PeerRouter::add_prefix(std::string method, std::string prefix, PeerHandler handler) {
  routes_.push_back(Route{std::move(method), std::move(prefix), true, std::move(handler)});
}

Task<http::ServerResponse> PeerRouter::answer(http::ServerRequest request, RemotePeer peer) const {
  const Route* best = nullptr;
  int status = 404;
  std::string_view path = request.path();
  for (const auto& r : routes_) {
    bool hit = r.prefix ? path.starts_with(r.path) : path == r.path;
    if (!hit) continue;
    if (r.method != "*" && r.method != request.method) {
      if (!best) status = 405;
      continue;
    }
    bool better = !best || (!r.prefix && best->prefix) || (r.prefix && best->prefix && r.path.size() > best->path.size());
    if (better) best = &r;
  }
  if (!best) co_return http::text_response(status, std::string(http::reason_phrase(status)) + "\n");
  try {
    co_return co_await best->handler(std::move(request), peer);
  } catch (...) {
    // A handler's exception stays here: the asking computer gets a 500.
  }
  co_return http::text_response(500, "Internal Server Error\n");
}

bool Allowlist::contains(const NodeId& id) const {
  std::shared_lock lock(mutex_);
  return std::binary_search(ids_.begin(), ids_.end(), id);
}

void Allowlist::replace(std::vector<NodeId> ids) {
  std::sort(ids.begin(), ids.end());
  ids.erase(std::unique(ids.begin(), ids.end()), ids.end());
  std::unique_lock lock(mutex_);
  ids_ = std::move(ids);
}

bool net_allowlist_contains(const ServedProtocol& entry, const NodeId& peer) {
  return !entry.allowlist || entry.allowlist->contains(peer);
}

namespace {

Task<void> net_stream_serve(Stream stream, std::shared_ptr<const PeerRouter> routes, RemotePeer peer,
                        std::uint64_t body_limit) {
  Answer answer = [routes, peer](http::ServerRequest req) { return routes->answer(std::move(req), peer); };
  co_await serve_http(stream, std::move(answer), body_limit, kPeerRequestWait);
  stream.shutdown_write();
}

}  // namespace

Task<void> net_accept_check(Connection connection, ServedTable table) {
  auto entry = std::find_if(table->begin(), table->end(),
                            [&](const ServedProtocol& p) { return p.alpn == connection.alpn(); });
  if (entry == table->end()) {
    connection.close(kRefusedCode, "unknown protocol");
    co_return;
  }
  const NodeId peer = connection.peer();
  if (!net_allowlist_contains(*entry, peer)) {
    connection.close(kRefusedCode, kNotAllowedReason);
    co_return;
  }
  auto ex = co_await asio::this_coro::executor;
  for (;;) {
    auto stream = co_await connection.accept_stream();
    if (!stream) co_return;
    // The list may have changed while the connection was open.
    if (!net_allowlist_contains(*entry, peer)) {
      connection.close(kRefusedCode, kNotAllowedReason);
      co_return;
    }
    asio::co_spawn(ex, net_stream_serve(std::move(*stream), entry->routes, RemotePeer{peer}, entry->body_limit), asio::detached);
  }
}

Task<void> net_accept_loop(NetEndpoint endpoint, std::shared_ptr<const ServedTableSlot> served, Executor ex) {
  for (;;) {
    auto conn = co_await endpoint.quic().accept();
    if (!conn) co_return;
    ServedTable table = served->get();
    if (!table || table->empty()) {
      conn->close(0, "");  // nothing is served here
      continue;
    }
    // Each connection's gate and streams live on a task of their own; they end with it.
    asio::co_spawn(ex, net_accept_check(std::move(*conn), table), asio::detached);
  }
}

struct ServeTask::State {
  explicit State(Executor ex) : strand(asio::make_strand(ex)) {}
  asio::strand<Executor> strand;  // the accept loop runs here; cancellation is emitted here
  asio::cancellation_signal cancel;
  Watch<bool> done{false};
};

void ServeTask::abort() const {
  asio::post(state_->strand, [s = state_] { s->cancel.emit(asio::cancellation_type::terminal); });
}

bool ServeTask::ended() const { return state_->done.get(); }

Task<void> ServeTask::wait() const {
  co_await state_->done.wait_until([](bool d) { return d; });
}

ServeTask net_serve(Executor executor, NetEndpoint endpoint, ServedTable table) {
  return net_serve(executor, std::move(endpoint), std::make_shared<const ServedTableSlot>(std::move(table)));
}

ServeTask net_serve(Executor executor, NetEndpoint endpoint, std::shared_ptr<const ServedTableSlot> table) {
  auto state = std::make_shared<ServeTask::State>(executor);
  asio::co_spawn(state->strand, net_accept_loop(std::move(endpoint), std::move(table), executor),
                 asio::bind_cancellation_slot(state->cancel.slot(), [state](std::exception_ptr) { state->done.set(true); }));
  return ServeTask(state);
}

}  // namespace tovrin::net
