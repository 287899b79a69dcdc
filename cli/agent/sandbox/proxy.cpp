#include "cli/agent/sandbox/proxy.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <type_traits>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>

#include "base/encodings.hpp"
#include "cli/agent/sandbox/proxy_connection.hpp"

namespace tovrin::agent {
namespace asio = boost::asio;
namespace fs = std::filesystem;

namespace {

constexpr std::uint16_t kForwarderPort = 3128;

template <class Acceptor>
Task<void> proxy_accept_loop(std::shared_ptr<Acceptor> acceptor, std::shared_ptr<InternetProxyShared> shared,
                       std::shared_ptr<ProxyCore> core, Executor executor) {
  asio::steady_timer backoff(acceptor->get_executor());
  for (;;) {
    auto strand = asio::make_strand(executor);
    auto [ec, socket] = co_await acceptor->async_accept(Executor(strand), kProxyTuple);
    if (ec == asio::error::operation_aborted || core->is_stopped()) co_return;
    if (ec) {
      backoff.expires_after(std::chrono::milliseconds(50));
      co_await backoff.async_wait(kProxyTuple);
      continue;
    }
    if constexpr (std::is_same_v<typename Acceptor::protocol_type, asio::ip::tcp>) {
      boost::system::error_code nodelay_ec;
      socket.set_option(asio::ip::tcp::no_delay(true), nodelay_ec);
    }
    spawn_proxy_connection(std::move(socket), shared, core);
  }
}

// The listener tasks, one for each kind of listener.
Task<void> internet_proxy_accept_tcp(std::shared_ptr<asio::ip::tcp::acceptor> acceptor,
                                     std::shared_ptr<InternetProxyShared> shared, std::shared_ptr<ProxyCore> core,
                                     Executor executor) {
  return proxy_accept_loop(std::move(acceptor), std::move(shared), std::move(core), std::move(executor));
}

Task<void> internet_proxy_accept_unix(std::shared_ptr<asio::local::stream_protocol::acceptor> acceptor,
                                      std::shared_ptr<InternetProxyShared> shared, std::shared_ptr<ProxyCore> core,
                                      Executor executor) {
  return proxy_accept_loop(std::move(acceptor), std::move(shared), std::move(core), std::move(executor));
}

Result<std::unique_ptr<InternetProxyHandle>> start_tcp(Executor executor, std::shared_ptr<InternetProxyShared> shared,
                                                       std::shared_ptr<ProxyCore> core) {
  auto strand = asio::make_strand(executor);
  auto acceptor = std::make_shared<asio::ip::tcp::acceptor>(strand);
  boost::system::error_code ec;
  asio::ip::tcp::endpoint where(asio::ip::address_v4::loopback(), 0);
  acceptor->open(where.protocol(), ec);
  if (!ec) acceptor->bind(where, ec);
  if (!ec) acceptor->listen(asio::socket_base::max_listen_connections, ec);
  std::uint16_t port = 0;
  if (!ec) port = acceptor->local_endpoint(ec).port();
  if (ec) return fail(ec.message());
  core->on_stop([acceptor, strand] { asio::post(strand, [acceptor] { acceptor->close(); }); });
  asio::co_spawn(strand, internet_proxy_accept_tcp(acceptor, shared, core, executor), asio::detached);
  return std::make_unique<InternetProxyHandle>(core, shared->key, std::nullopt, port);
}

Result<std::unique_ptr<InternetProxyHandle>> start_unix(Executor executor, std::shared_ptr<InternetProxyShared> shared,
                                                        std::shared_ptr<ProxyCore> core, const fs::path& path) {
  ::unlink(path.c_str());  // a stale socket of an earlier run
  // A socket's address holds at most sizeof(sun_path) - 1 bytes of path; a longer
  // one can't be bound (the endpoint would throw rather than answer).
  if (path.native().size() >= sizeof(sockaddr_un::sun_path))
    return fail(boost::system::error_code(asio::error::name_too_long).message());
  auto strand = asio::make_strand(executor);
  auto acceptor = std::make_shared<asio::local::stream_protocol::acceptor>(strand);
  boost::system::error_code ec;
  asio::local::stream_protocol::endpoint where(path.string());
  acceptor->open(where.protocol(), ec);
  if (!ec) acceptor->bind(where, ec);
  if (!ec) acceptor->listen(asio::socket_base::max_listen_connections, ec);
  if (ec) return fail(ec.message());
  if (::chmod(path.c_str(), 0600) != 0) {
    int err = errno;
    acceptor->close();
    ::unlink(path.c_str());
    return fail(Error::from_errno(err));
  }
  core->on_stop([acceptor, strand] { asio::post(strand, [acceptor] { acceptor->close(); }); });
  asio::co_spawn(strand, internet_proxy_accept_unix(acceptor, shared, core, executor), asio::detached);
  return std::make_unique<InternetProxyHandle>(core, shared->key, path, std::nullopt);
}

std::string proxy_url(const std::string& key, std::uint16_t port) {
  return "http://tovrin:" + key + "@127.0.0.1:" + std::to_string(port);
}

}  // namespace

InternetProxyHandle::InternetProxyHandle(std::shared_ptr<ProxyCore> listener, std::string key,
                                         std::optional<fs::path> socket, std::optional<std::uint16_t> tcp_port)
    : listener_(std::move(listener)), key_(std::move(key)), socket_(std::move(socket)), tcp_port_(tcp_port) {}

InternetProxyHandle::~InternetProxyHandle() {
  listener_->stop();
  if (socket_) ::unlink(socket_->c_str());
}

Result<std::string> internet_proxy_key() {
  int fd = ::open("/dev/urandom", O_RDONLY | O_CLOEXEC);
  if (fd < 0) return fail(Error::from_errno(errno));
  std::uint8_t bytes[16];
  std::size_t got = 0;
  while (got < sizeof bytes) {
    ssize_t n = ::read(fd, bytes + got, sizeof bytes - got);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      int err = n < 0 ? errno : EIO;
      ::close(fd);
      return fail(Error::from_errno(err));
    }
    got += std::size_t(n);
  }
  ::close(fd);
  return hex_encode(std::span<const std::uint8_t>(bytes, sizeof bytes));
}

Result<std::unique_ptr<InternetProxyHandle>> internet_proxy_start(Executor executor, InternetProxyShared shared,
                                                                  const std::optional<fs::path>& socket) {
  // The listeners and their connections are tasks of the caller's runtime.
  if (!executor) return fail("there's no runtime to run it in");
  auto s = std::make_shared<InternetProxyShared>(std::move(shared));
  auto core = std::make_shared<ProxyCore>();
  if (socket) return start_unix(executor, s, core, *socket);
  return start_tcp(executor, s, core);
}

void internet_proxy_note_reached(InternetProxyRecord& record, const std::string& host) {
  for (const std::string& h : record.reached)
    if (h == host) return;
  record.reached.push_back(host);
}

void internet_proxy_note_refused(InternetProxyRecord& record, SiteRefusal refusal) {
  for (const SiteRefusal& r : record.refused)
    if (r.site == refusal.site) return;
  record.refused.push_back(std::move(refusal));
}

std::optional<InternetProxyAddress> internet_proxy_for_command(TaskInternetState& state, Executor executor,
                                                               const std::optional<fs::path>& socket,
                                                               const std::optional<std::string>& has_read) {
  if (has_read) task_read_note_cached(*state.rules, *has_read);
  {
    std::shared_lock rules(state.rules->lock);
    if (state.rules->rules.allowed.empty() && !state.rules->rules.packages) return std::nullopt;
  }
  std::lock_guard slot(state.slot_lock);
  if (!state.slot) {
    Result<std::unique_ptr<InternetProxyHandle>> started = fail("");
    auto key = internet_proxy_key();
    if (key)
      started = internet_proxy_start(
          executor, InternetProxyShared{*key, state.rules, state.pinned, state.record, state.resolve}, socket);
    else
      started = std::unexpected(key.error());
    if (!started) {
      std::lock_guard record(state.record->lock);
      internet_proxy_note_refused(state.record->record,
                                  SiteRefusal{"every site", 0,
                                              RefusedFailed{"tovrin' proxy couldn't start: " + started.error().text()}});
      return std::nullopt;
    }
    state.slot = std::move(*started);
  }
  const InternetProxyHandle& h = *state.slot;
  if (!socket) {
    if (!h.tcp_port()) return std::nullopt;
    return InternetProxyAddress{proxy_url(h.key(), *h.tcp_port()), std::nullopt, kForwarderPort};
  }
  if (!h.socket_path()) return std::nullopt;
  return InternetProxyAddress{proxy_url(h.key(), kForwarderPort), h.socket_path(), kForwarderPort};
}

}  // namespace tovrin::agent
