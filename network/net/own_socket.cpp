// The socket's path, opening it, the peer credential check and the client.
#include "network/net/own_socket.hpp"

#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <optional>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>

#include <mutex>

#include "base/encodings.hpp"
#include "base/files.hpp"
#include "network/net/http_over.hpp"
#include "network/rings-core/crypto.hpp"

namespace tovrin::net {

namespace asio = boost::asio;
using Local = asio::local::stream_protocol;

std::optional<std::filesystem::path> host_socket_path(const std::filesystem::path& home) {
  std::filesystem::path plain = home / "host.sock";
  if (plain.native().size() <= 103) return plain;
  std::filesystem::path dir = "/tmp/tovrin-" + std::to_string(getuid());
  struct stat st{};
  if (lstat(dir.c_str(), &st) != 0) {
    // Both steps are tried whatever the first one gave: a folder another process made
    // meanwhile is set 0700 too, and the checks below judge what is there.
    (void)mkdir(dir.c_str(), 0777);
    (void)chmod(dir.c_str(), 0700);
  }
  if (lstat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != getuid() || (st.st_mode & 0077) != 0)
    return std::nullopt;
  auto digest = rings::sha256(std::string_view(home.native()));
  std::string hex = hex_encode(std::span<const std::uint8_t>(digest.data(), digest.size()));
  return dir / (hex.substr(0, 16) + ".sock");
}

struct OwnSocket::State {
  explicit State(Executor ex) : strand(asio::make_strand(ex)) {}
  asio::strand<Executor> strand;  // the acceptor and its loop live here
  asio::cancellation_signal cancel;
  Watch<bool> done{false};
  std::shared_ptr<Local::acceptor> acceptor;
};

void OwnSocket::stop() const {
  asio::post(state_->strand, [s = state_] {
    s->cancel.emit(asio::cancellation_type::terminal);
    boost::system::error_code ec;
    s->acceptor->close(ec);
  });
}

Task<void> OwnSocket::wait() const { co_await state_->done.wait_until([](bool d) { return d; }); }

namespace {

constexpr auto kSocketTuple = asio::experimental::as_tuple(asio::use_awaitable);

Task<void> serve_one(Local::socket socket, std::shared_ptr<const http::Router> router, std::uint64_t body_limit) {
  Answer answer = [router](http::ServerRequest req) { return answer_with(*router, std::move(req)); };
  co_await serve_http(socket, std::move(answer), body_limit);
  boost::system::error_code ec;
  socket.shutdown(Local::socket::shutdown_send, ec);
}

// The next connection from a process of user `uid`; nothing once the listener is closed. A failed
// accept is tried again after 50 ms, and a connection from anyone else is closed unanswered.
Task<std::optional<Local::socket>> own_socket_accept(Local::acceptor& acceptor, uid_t uid, Executor ex) {
  asio::steady_timer pause(co_await asio::this_coro::executor);
  while (acceptor.is_open()) {
    auto [ec, socket] = co_await acceptor.async_accept(ex, kSocketTuple);  // each connection off the strand
    if (ec == asio::error::operation_aborted || !acceptor.is_open()) co_return std::nullopt;
    if (ec) {
      pause.expires_after(std::chrono::milliseconds(50));  // out of descriptors and the like
      co_await pause.async_wait(kSocketTuple);
      continue;
    }
    // Checked before a byte is read: the kernel recorded the peer's user at connect time.
    ucred cred{};
    socklen_t len = sizeof cred;
    if (getsockopt(socket.native_handle(), SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0 || cred.uid != uid) {
      boost::system::error_code ignored;
      socket.close(ignored);
      continue;
    }
    co_return std::move(socket);
  }
  co_return std::nullopt;
}

Task<void> own_socket_serve(std::shared_ptr<Local::acceptor> acceptor, uid_t uid,
                            std::shared_ptr<const http::Router> router, Executor ex, std::uint64_t body_limit) {
  while (auto socket = co_await own_socket_accept(*acceptor, uid, ex))
    asio::co_spawn(ex, serve_one(std::move(*socket), router, body_limit), asio::detached);
}

}  // namespace

Result<OwnSocket> open_host_socket(Executor executor, const std::filesystem::path& path,
                                   std::shared_ptr<const http::Router> router, std::uint64_t body_limit) {
  struct stat st{};
  if (lstat(path.c_str(), &st) == 0) {
    if (!S_ISSOCK(st.st_mode))
      return fail(path.string() +
                  " is in the way of this computer's socket for its own requests, and it isn't one: move it, then start "
                  "hosting again");
    if (unlink(path.c_str()) != 0) return std::unexpected(Error::from_errno(errno).context("taking " + path.string() + " away"));
  }
  // Only its owner may open the socket's folder.
  TOVRIN_TRY_STATUS(files::ensure_private_dir(path.parent_path()));
  auto state = std::make_shared<OwnSocket::State>(executor);
  auto acceptor = std::make_shared<Local::acceptor>(state->strand);
  boost::system::error_code ec;
  acceptor->open(Local(), ec);
  if (!ec) acceptor->bind(Local::endpoint(path.string()), ec);
  if (!ec) acceptor->listen(asio::socket_base::max_listen_connections, ec);
  if (ec) return std::unexpected(Error::from_errno(ec.value()).context("opening this computer's socket at " + path.string()));
  if (chmod(path.c_str(), 0600) != 0) {
    int err = errno;
    acceptor->close(ec);
    return std::unexpected(Error::from_errno(err));
  }
  state->acceptor = acceptor;
  asio::co_spawn(state->strand, own_socket_serve(acceptor, getuid(), std::move(router), executor, body_limit),
                 asio::bind_cancellation_slot(state->cancel.slot(), [state](std::exception_ptr) { state->done.set(true); }));
  return OwnSocket(state);
}

Task<Result<http::Response>> OwnSocketClient::fetch(http::Request request) const {
  request.unix_socket = path_.string();
  co_return co_await client_->fetch(std::move(request));
}

Task<Result<http::BodyStream>> OwnSocketClient::open(http::Request request) const {
  request.unix_socket = path_.string();
  co_return co_await client_->open(std::move(request));
}

OwnSocketClient own_socket_client(Executor executor, std::filesystem::path path) {
  return OwnSocketClient(std::move(executor), std::move(path));
}

}  // namespace tovrin::net
