#include "cli/app/serve/session.hpp"

#include <arpa/inet.h>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/this_coro.hpp>
#include <fmt/format.h>
#include <sodium.h>

#include "base/text.hpp"
#include "cli/app/account/account_command.hpp"
#include "cli/app/credits/commands.hpp"
#include "cli/app/serve/public_place.hpp"
#include "cli/app/settings/runner_helpers.hpp"
#include "cli/app/talk/talk_settings.hpp"
#include "cli/app/hosting/host_events.hpp"

namespace tovrin::app::serve {

LoopbackListener::LoopbackListener(LoopbackListener&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)), port_(other.port_) {}

LoopbackListener& LoopbackListener::operator=(LoopbackListener&& other) noexcept {
  if (this != &other) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = std::exchange(other.fd_, -1);
    port_ = other.port_;
  }
  return *this;
}

LoopbackListener::~LoopbackListener() {
  if (fd_ >= 0) ::close(fd_);
}

int LoopbackListener::take() { return std::exchange(fd_, -1); }

Result<LoopbackListener> bind_loopback(std::uint16_t port) {
  auto busy = [port](int err) {
    return add_context_line(Result<LoopbackListener>(fail(Error::from_errno(err))), fmt::format("port {} is busy", port));
  };
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return busy(errno);
  LoopbackListener listener(fd, port);
  const int one = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) return busy(errno);
  if (::listen(fd, SOMAXCONN) != 0) return busy(errno);
  socklen_t length = sizeof address;
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0) return busy(errno);
  listener = LoopbackListener(listener.take(), ntohs(address.sin_port));
  return listener;
}

std::string proxy_session_label(std::string_view computer_name) {
  return short_device_label(computer_name) + " session";
}

namespace {

void warn_stderr(const std::string& line) {
  std::fwrite(line.data(), 1, line.size(), stderr);
  std::fflush(stderr);
}

}  // namespace

std::shared_ptr<central::ServerClient> client_with_key(boost::asio::any_io_executor executor,
                                                       const central::ServerClient& client, rings::KeyPair key) {
  return central::server_client_new(std::move(executor), client.base(), std::move(key), client.account());
}

std::string own_key_this_time_words(std::string_view name, std::string_view why) {
  return outside_line(fmt::format("(-_-)  {} spends with your account's key this time: {}", name, why));
}

Task<ProxySession> proxy_delegate_account_key(std::shared_ptr<central::ServerClient> client, std::string label,
                                              std::uint64_t cap_micro, std::string name, DelegationWarning warn) {
  ProxySession session{client, client, std::nullopt};
  // A device spends within the cap its owner gave it; only the account's own key lends.
  if (!central::client_key_matches_account(*client)) co_return session;
  rings::Fixed<32> seed{};
  randombytes_buf(seed.data(), seed.size());
  rings::KeyPair key = rings::KeyPair::from_seed(seed);
  sodium_memzero(seed.data(), seed.size());
  auto made = co_await account::client_delegate_key(*client, label, key.public_key(), cap_micro, hosting::unix_now_ms() + 86'400'000);
  if (!made) {
    std::string line = own_key_this_time_words(name, made.error().text());
    if (warn) warn(std::move(line));
    else warn_stderr(line + "\n");
    co_return session;
  }
  auto executor = co_await boost::asio::this_coro::executor;
  session.delegated = key.public_key();
  session.spending = client_with_key(executor, *client, std::move(key));
  co_return session;
}

Task<ProxySession> run_proxy_session(std::shared_ptr<central::ServerClient> client, double daily_limit,
                                     std::string name) {
  if (!central::client_key_matches_account(*client)) co_return ProxySession{client, client, std::nullopt};
  std::string label = co_await run_blocking([] { return proxy_session_label(this_computer_name()); });
  DelegationWarning to_stderr;  // named: g++ 12 mishandles temporaries among an awaited call's arguments
  co_return co_await proxy_delegate_account_key(std::move(client), std::move(label),
                                                credits_to_micros(daily_limit), std::move(name),
                                                std::move(to_stderr));
}

Task<void> proxy_session_end(const ProxySession& session) {
  if (!session.delegated) co_return;
  (void)co_await account::client_revoke_key(*session.account_client, *session.delegated);
}

std::optional<proxy::ReceiptsSettings> proxy_history_context(const std::filesystem::path& home, const Config& config,
                                                             bool history_kept) {
  if (!history_kept) return std::nullopt;
  history_seal_key(home);
  return proxy::ReceiptsSettings{to_valid_utf8(home.string()), config.log_keys};
}

double daily_limit_of(const Limits& limits) { return limits.old_daily_cap.value_or(limits.daily_cap); }

Task<PublicProxy> public_proxy_new(std::filesystem::path home, Config config,
                                   std::shared_ptr<central::ServerClient> client, std::uint16_t port, Limits limits,
                                   std::string name) {
  ProxySession session = co_await run_proxy_session(client, daily_limit_of(limits), std::move(name));
  std::optional<proxy::ReceiptsSettings> receipts =
      co_await run_blocking([&] { return proxy_history_context(home, config, true); });
  co_return co_await public_proxy_from(std::move(home), std::move(config), std::move(session), std::move(receipts),
                                       port, std::move(limits));
}

Task<PublicProxy> public_proxy_from(std::filesystem::path home, Config config, ProxySession session,
                                    std::optional<proxy::ReceiptsSettings> receipts, std::uint16_t port,
                                    Limits limits) {
  central::LogKeys keys = credits::pinned_log_keys(config);
  auto executor = co_await boost::asio::this_coro::executor;
  // Every request the proxy relays goes to the server: each on a new connection
  // would cost a connect and an accept on both sides.
  session.spending->keep_loopback_connections();
  proxy::ProxyStateSetup setup;
  setup.place = std::make_shared<PublicNetworkPlace>(session.spending, home, keys);
  setup.server_http = std::make_shared<http::Client>(executor);
  setup.port = port;
  setup.budget = limits.budget;
  setup.daily_limit = daily_limit_of(limits);
  setup.no_scrub = limits.no_scrub;
  setup.receipts = std::move(receipts);
  auto [state, key] = co_await proxy::proxy_state_new(std::move(setup));
  co_return PublicProxy{std::move(state), std::move(key), std::move(session)};
}

}  // namespace tovrin::app::serve
