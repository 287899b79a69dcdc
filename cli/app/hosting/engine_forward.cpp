// The engine's port outside its sandbox: each loopback connection is carried to
// the engine's Unix socket, once its first request shows it comes from a program
// on this computer and not from a web page.
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/as_tuple.hpp>
#include <boost/asio/generic/stream_protocol.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include <sys/un.h>

#include <cstddef>
#include <cstring>

#include "base/http_types.hpp"
#include "base/text.hpp"
#include "cli/app/hosting/engine_launch.hpp"

namespace tovrin::app::hosting {
namespace asio = boost::asio;
namespace {

using tcp = asio::ip::tcp;
using engine_socket = asio::generic::stream_protocol::socket;
constexpr auto kForwardTuple = asio::experimental::as_tuple(asio::use_awaitable);
constexpr std::size_t kHeadLimit = 64 * 1024;
constexpr auto kHeadWait = std::chrono::seconds(30);

// Reads until the first request's head is complete; what was read stays in `buffer`.
Task<Result<std::size_t>> read_head(tcp::socket& socket, std::string& buffer) {
  char chunk[8192];
  for (;;) {
    const std::size_t end = buffer.find("\r\n\r\n");
    if (end != std::string::npos) co_return end + 4;
    if (buffer.size() > kHeadLimit) co_return fail("the request's head is too long");
    auto [ec, n] = co_await socket.async_read_some(asio::buffer(chunk), kForwardTuple);
    if (ec) co_return fail(ec.message());
    buffer.append(chunk, n);
  }
}

// One direction of the exchange. Its end of stream is passed on as the end of the
// other side's writing; an error (a reset, the engine gone) closes both sides, which
// ends the other direction too. Both directions run on one strand.
template <class From, class To>
Task<void> copy_one_way(From& from, To& to) {
  char buf[8192];
  boost::system::error_code ignored;
  for (;;) {
    auto [ec, n] = co_await from.async_read_some(asio::buffer(buf), kForwardTuple);
    if (ec == asio::error::eof || (!ec && n == 0)) break;
    bool failed = static_cast<bool>(ec);
    if (!failed) {
      auto [wec, w] = co_await asio::async_write(to, asio::buffer(buf, n), kForwardTuple);
      failed = static_cast<bool>(wec);
    }
    if (failed) {
      from.close(ignored);
      to.close(ignored);
      co_return;
    }
  }
  to.shutdown(asio::socket_base::shutdown_send, ignored);
}

Task<void> engine_socket_forward(tcp::socket connection, std::string socket_path, std::uint16_t port) {
  std::string head;
  auto reading = read_head(connection, head);
  auto read = co_await with_timeout(std::move(reading), kHeadWait);
  if (!read || !engine_request_head_allowed(std::string_view(head).substr(0, *read), port)) co_return;
  const auto length = engine_socket_address_length(socket_path);
  if (!length) co_return;
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::memcpy(address.sun_path, socket_path.data(), socket_path.size());
  engine_socket engine(connection.get_executor());
  const asio::generic::stream_protocol::endpoint to(&address, *length, 0);
  auto [cec] = co_await engine.async_connect(to, kForwardTuple);
  if (cec) co_return;
  auto [wec, w] = co_await asio::async_write(engine, asio::buffer(head), kForwardTuple);
  if (wec) co_return;
  std::vector<Task<void>> ways;
  ways.push_back(copy_one_way(connection, engine));
  ways.push_back(copy_one_way(engine, connection));
  co_await join_all(std::move(ways));
}

}  // namespace

std::optional<std::size_t> engine_socket_address_length(std::string_view address) {
  constexpr std::size_t kRoom = sizeof(sockaddr_un{}.sun_path);
  const bool abstract = !address.empty() && address.front() == '\0';
  // A path needs its terminating zero byte in the room; an abstract name doesn't.
  if (address.empty() || address.size() > (abstract ? kRoom : kRoom - 1)) return std::nullopt;
  return offsetof(sockaddr_un, sun_path) + address.size() + (abstract ? 0 : 1);
}

bool engine_request_head_allowed(std::string_view head, std::uint16_t port) {
  const std::string with_port = ":" + std::to_string(port);
  int hosts = 0;
  bool host_ok = false;
  std::size_t start = head.find("\r\n");
  if (start == std::string_view::npos) return false;
  start += 2;
  while (start < head.size()) {
    std::size_t end = head.find("\r\n", start);
    if (end == std::string_view::npos) end = head.size();
    const std::string_view line = head.substr(start, end - start);
    start = end + 2;
    if (line.empty()) break;
    const std::size_t colon = line.find(':');
    if (colon == std::string_view::npos) return false;
    const std::string_view name = line.substr(0, colon);
    const std::string_view value = trim_white_space(line.substr(colon + 1));
    if (http::same_name(name, "origin")) return false;
    if (http::same_name(name, "host")) {
      ++hosts;
      const std::string lower = ascii_lower(value);
      host_ok = lower == "127.0.0.1" + with_port || lower == "localhost" + with_port;
    }
  }
  return hosts == 1 && host_ok;
}

struct PortForwarder::State {
  State(const Executor& ex, std::uint16_t port, std::filesystem::path socket)
      : executor(ex), strand(asio::make_strand(ex)), acceptor(strand), port(port), socket(std::move(socket)) {}
  Executor executor;
  asio::strand<Executor> strand;
  tcp::acceptor acceptor;
  std::uint16_t port;
  std::filesystem::path socket;
  bool stopped = false;  // on the strand
};

namespace {

Task<void> engine_port_forward(std::shared_ptr<PortForwarder::State> state) {
  for (;;) {
    auto [ec, connection] = co_await state->acceptor.async_accept(state->executor, kForwardTuple);
    if (state->stopped || ec == asio::error::operation_aborted || !state->acceptor.is_open()) co_return;
    if (ec) continue;  // a failed accept is dropped
    asio::co_spawn(state->executor, engine_socket_forward(std::move(connection), state->socket.string(), state->port),
                   asio::detached);
  }
}

}  // namespace

std::shared_ptr<PortForwarder> PortForwarder::start(const Executor& executor, int listener, std::uint16_t port,
                                                    std::filesystem::path socket) {
  auto forwarder = std::shared_ptr<PortForwarder>(new PortForwarder());
  forwarder->state_ = std::make_shared<State>(executor, port, std::move(socket));
  boost::system::error_code ec;
  forwarder->state_->acceptor.assign(tcp::v4(), listener, ec);
  asio::co_spawn(forwarder->state_->strand, engine_port_forward(forwarder->state_), asio::detached);
  return forwarder;
}

PortForwarder::~PortForwarder() { abort(); }

void PortForwarder::abort() {
  if (!state_) return;
  asio::post(state_->strand, [state = state_] {
    state->stopped = true;
    boost::system::error_code ec;
    state->acceptor.close(ec);
  });
}

}  // namespace tovrin::app::hosting
