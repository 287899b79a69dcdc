// What every run of the local proxy on the public network shares: the
// listening socket on 127.0.0.1, the spending key the account lends the run
// for a day (taken back when the run ends), and the proxy's state.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.hpp"
#include "base/runtime.hpp"
#include "cli/app/central/client.hpp"
#include "cli/app/commands/records.hpp"
#include "cli/app/proxy/state.hpp"
#include "cli/app/settings/account_config.hpp"

namespace tovrin::app::serve {

/// A TCP socket bound and listening on 127.0.0.1; closed when dropped unless taken.
class LoopbackListener {
 public:
  LoopbackListener() = default;
  explicit LoopbackListener(int fd, std::uint16_t port) : fd_(fd), port_(port) {}
  LoopbackListener(LoopbackListener&& other) noexcept;
  LoopbackListener& operator=(LoopbackListener&& other) noexcept;
  ~LoopbackListener();
  std::uint16_t port() const { return port_; }
  /// Hands the descriptor over; the listener then holds none.
  int take();

 private:
  int fd_ = -1;
  std::uint16_t port_ = 0;
};

/// Binds 127.0.0.1:`port` (0: the system picks); "port {port} is busy" over
/// the system's words when it can't.
Result<LoopbackListener> bind_loopback(std::uint16_t port);

/// The spending key's label: the device label of `computer_name` cut to 24
/// bytes, trailing "-" removed, then " session". Pure.
std::string proxy_session_label(std::string_view computer_name);

/// The client a run spends with, and the key lent to it when one was made.
struct ProxySession {
  std::shared_ptr<central::ServerClient> account_client;  // this computer's own
  std::shared_ptr<central::ServerClient> spending;
  std::optional<rings::Key32> delegated;
};

/// A client for the same server and account that signs with `key`.
std::shared_ptr<central::ServerClient> client_with_key(boost::asio::any_io_executor executor,
                                                       const central::ServerClient& client, rings::KeyPair key);

/// Where the warning of a refused spending key goes: one line, without its line
/// end. Empty: standard error.
using DelegationWarning = std::function<void(std::string)>;

/// The warning when the server won't let a fresh key spend for the account:
/// "(-_-)  {name} spends with your account's key this time: {why}", cleaned for
/// the terminal.
std::string own_key_this_time_words(std::string_view name, std::string_view why);

/// On the account's own computer, lends a fresh key to the account for 24 hours
/// within `cap_micro` and gives the client that spends with it; on a device, or
/// when the server refuses (the warning "(-_-)  {name} spends with your
/// account's key this time: {error}", to `warn`), the client unchanged.
Task<ProxySession> proxy_delegate_account_key(std::shared_ptr<central::ServerClient> client, std::string label,
                                              std::uint64_t cap_micro, std::string name, DelegationWarning warn);

/// On the account's own computer, lends a fresh key to the account for 24
/// hours within `daily_limit` credits and spends with it; on a device, or when
/// the server refuses, spends with this computer's key (the refusal is the
/// warning "(-_-)  {name} spends with your account's key this time: {error}").
Task<ProxySession> run_proxy_session(std::shared_ptr<central::ServerClient> client, double daily_limit,
                                     std::string name);

/// Takes the lent key back, when one was made; a failure is dropped.
Task<void> proxy_session_end(const ProxySession& session);

/// The proxy's history context: nothing when history isn't kept (a proxy
/// serving a private group keeps none); otherwise the key that seals kept
/// history is made ready first (its failure only warns, and the history goes
/// unsealed), and the context is what checking and keeping receipts needs:
/// the home folder as text and the log keys the account configuration pins.
/// Blocking (the key's file).
std::optional<proxy::ReceiptsSettings> proxy_history_context(const std::filesystem::path& home, const Config& config,
                                                             bool history_kept);

/// A public-network proxy ready to serve: its state, the key's text, the session.
struct PublicProxy {
  std::shared_ptr<proxy::ProxyState> state;
  std::string key;
  ProxySession session;
};

/// Everything of a public-network proxy after the bind: the spending key, the
/// receipts settings, the state with a fresh session key.
Task<PublicProxy> public_proxy_new(std::filesystem::path home, Config config,
                                   std::shared_ptr<central::ServerClient> client, std::uint16_t port,
                                   Limits limits, std::string name);

/// The proxy's state over a session and receipts settings already made (the
/// callers make them in the order their command takes): the spending client
/// keeps its loopback connections, and the state gets a fresh session key.
Task<PublicProxy> public_proxy_from(std::filesystem::path home, Config config, ProxySession session,
                                    std::optional<proxy::ReceiptsSettings> receipts, std::uint16_t port,
                                    Limits limits);

/// The day's limit the options give (the old `--daily-cap` when given).
double daily_limit_of(const Limits& limits);

}  // namespace tovrin::app::serve
