// The pool of connections to other computers and one HTTP/1.1 exchange per stream.
#include "network/net/peer_client.hpp"

#include <sodium.h>

#include <boost/asio/experimental/as_tuple.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>

#include "base/encodings.hpp"

namespace tovrin::net {

namespace asio = boost::asio;
namespace bhttp = boost::beast::http;
constexpr auto kClientTuple = asio::experimental::as_tuple(asio::use_awaitable);

std::string net_host_error_display(const HostCallError& error) {
  return error.kind == HostCallError::Kind::Unreachable ? "host unreachable: " + error.text : error.text;
}

// ---- the answer ----

struct PeerResponse::State {
  // Room for 16 KiB from the start: a read takes what the room allows (at least
  // 512 bytes), and an answer streamed in small pieces would come 512 bytes a read.
  explicit State(Stream s) : stream(std::move(s)) { buffer.reserve(16384); }
  Stream stream;
  boost::beast::flat_buffer buffer;
  bhttp::response_parser<bhttp::buffer_body> parser;
  http::Headers headers;
  int status = 0;
};

PeerResponse::PeerResponse() = default;
PeerResponse::PeerResponse(std::unique_ptr<State> s) : state_(std::move(s)) {}
PeerResponse::PeerResponse(PeerResponse&&) noexcept = default;
PeerResponse& PeerResponse::operator=(PeerResponse&&) noexcept = default;
PeerResponse::~PeerResponse() = default;

int PeerResponse::status() const { return state_ ? state_->status : 0; }
const http::Headers& PeerResponse::headers() const {
  static const http::Headers none;
  return state_ ? state_->headers : none;
}

Task<Result<std::optional<std::string>>> PeerResponse::next() {
  if (!state_) co_return std::optional<std::string>();
  auto& st = *state_;
  for (;;) {
    if (st.parser.is_done()) co_return std::optional<std::string>();
    char piece[16384];
    st.parser.get().body().data = piece;
    st.parser.get().body().size = sizeof piece;
    std::size_t got = 0;
    if (st.buffer.size() > 0) {
      // What an earlier read brought past the last piece: taken here, without a trip
      // through the stream.
      boost::system::error_code ec;
      st.buffer.consume(st.parser.put(st.buffer.data(), ec));
      if (ec && ec != bhttp::error::need_buffer && ec != bhttp::error::need_more)
        co_return fail("reading the host's answer: " + ec.message());
      got = sizeof piece - st.parser.get().body().size;
      if (got > 0 || st.parser.is_done()) {
        if (got > 0) co_return std::optional<std::string>(std::string(piece, got));
        continue;
      }
    }
    auto [ec, n] = co_await bhttp::async_read_some(st.stream, st.buffer, st.parser, kClientTuple);
    if (ec && ec != bhttp::error::need_buffer) co_return fail("reading the host's answer: " + ec.message());
    got = sizeof piece - st.parser.get().body().size;
    if (got > 0) co_return std::optional<std::string>(std::string(piece, got));
  }
}

Task<Result<std::string>> PeerResponse::read_all(std::size_t limit) {
  std::string all;
  for (;;) {
    auto piece = co_await next();
    if (!piece) co_return std::unexpected(std::move(piece).error());
    if (!*piece) co_return all;
    if (all.size() + (*piece)->size() > limit) co_return fail("the host's answer is longer than " + std::to_string(limit) + " bytes");
    all += **piece;
  }
}

// ---- the client ----

std::size_t PeerClient::SeededHash::operator()(const std::string& id) const { return siphash13(key, id); }

PeerClient::PeerClient(std::string alpn, EndpointSlot slot)
    : alpn_(std::move(alpn)), slot_(std::move(slot)), seen_version_(slot_.version()) {
  SeededHash h;
  randombytes_buf(h.key.data(), h.key.size());
  connections_ = decltype(connections_)(16, h);
}

NetEndpoint net_current_endpoint(PeerClient& client) {
  NetEndpoint ep;
  bool changed = false;
  {
    std::lock_guard lock(client.place_mutex_);
    std::uint64_t v = client.slot_.version();
    ep = client.slot_.get();
    changed = v != client.seen_version_;
    client.seen_version_ = v;
  }
  if (changed) {
    std::lock_guard lock(client.connections_mutex_);
    client.connections_.clear();
  }
  return ep;
}

namespace {

// The dial's own result, failure included, as a value: the race's error can then
// only be its limit (or a cancel).
Task<Result<Result<Connection>>> dial_kept(Task<Result<Connection>> dial) { co_return co_await std::move(dial); }

}  // namespace

Task<std::expected<Connection, HostCallError>> net_dial_within(Task<Result<Connection>> dial,
                                                              std::chrono::steady_clock::duration limit) {
  auto raced = co_await with_timeout(dial_kept(std::move(dial)), limit);
  if (!raced) {
    // A dial that says "timed out" itself is not this limit running out.
    const bool limit_ran_out = raced.error().os_errno() == ETIMEDOUT;
    co_return std::unexpected(
        HostCallError{HostCallError::Kind::Unreachable, limit_ran_out ? "connection timed out" : raced.error().text()});
  }
  if (!*raced) co_return std::unexpected(HostCallError{HostCallError::Kind::Unreachable, raced->error().text()});
  co_return std::move(**raced);
}

namespace {
std::string id_key(const NodeId& id) { return std::string(reinterpret_cast<const char*>(id.data()), id.size()); }
}  // namespace

Task<std::expected<Connection, HostCallError>> net_pooled_connection(PeerClient& client, const EndpointAddress& to) {
  NetEndpoint ep = net_current_endpoint(client);
  {
    std::lock_guard lock(client.connections_mutex_);
    if (!client.connections_.empty()) {
      auto it = client.connections_.find(id_key(to.id));
      if (it != client.connections_.end() && !it->second.close_reason()) co_return it->second;
    }
  }
  if (!ep) co_return std::unexpected(HostCallError{HostCallError::Kind::Unreachable, "no peer-to-peer endpoint"});
  auto dialled = co_await net_dial_within(ep.dial(to, client.alpn_), client.connect_timeout);
  if (!dialled) co_return std::unexpected(std::move(dialled).error());
  {
    std::lock_guard lock(client.connections_mutex_);
    client.connections_.insert_or_assign(id_key(to.id), *dialled);
  }
  co_return std::move(*dialled);
}

void net_host_forget(PeerClient& client, const NodeId& id) {
  std::lock_guard lock(client.connections_mutex_);
  client.connections_.erase(id_key(id));
}

std::size_t PeerClient::pooled() const {
  std::lock_guard lock(connections_mutex_);
  return connections_.size();
}

Task<std::expected<PeerResponse, HostCallError>> net_host_http_send(PeerClient& client, const EndpointAddress& to,
                                                                    PeerRequest request) {
  using Fail = std::unexpected<HostCallError>;
  auto conn = co_await net_pooled_connection(client, to);
  if (!conn) co_return Fail(std::move(conn).error());
  auto stream = co_await conn->open_stream();
  if (!stream) {
    net_host_forget(client, to.id);
    conn = co_await net_pooled_connection(client, to);
    if (!conn) co_return Fail(std::move(conn).error());
    stream = co_await conn->open_stream();
    if (!stream) co_return Fail(HostCallError{HostCallError::Kind::Unreachable, stream.error().text()});
  }
  auto state = std::make_unique<PeerResponse::State>(std::move(*stream));
  bhttp::request<bhttp::string_body> req;
  req.method_string(request.method);
  req.target(request.target);
  req.version(11);
  for (const auto& h : request.headers) req.insert(h.name, h.value);
  req.body() = std::move(request.body);
  if (!req.body().empty() || request.method == "POST" || request.method == "PUT") req.prepare_payload();
  auto [wec, wn] = co_await bhttp::async_write(state->stream, req, kClientTuple);
  if (!wec) {
    state->stream.shutdown_write();  // one request per stream
    state->parser.body_limit(boost::none);
    // Every chunk that one read brought is taken at once (up to the piece's room), not
    // one chunk per call: pieces written together arrive together.
    state->parser.eager(true);
    auto [rec, rn] = co_await bhttp::async_read_header(state->stream, state->buffer, state->parser, kClientTuple);
    wec = rec;
  }
  if (wec) {
    net_host_forget(client, to.id);
    // A connection the other side closed says why (a refusal's reason, say).
    auto why = conn->close_reason();
    std::string words = why ? why->text() : wec.message();
    co_return Fail(HostCallError{HostCallError::Kind::Other, "sending the request to the host: " + words});
  }
  state->status = int(state->parser.get().result_int());
  for (const auto& f : state->parser.get())
    state->headers.push_back({std::string(f.name_string()), std::string(f.value())});
  co_return PeerResponse(std::move(state));
}

}  // namespace tovrin::net
