// The task's network proxy: the only way from a sandboxed command to the internet.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/ip/address.hpp>

#include "base/error.hpp"
#include "cli/agent/sandbox/site_names.hpp"
#include "base/runtime.hpp"
#include "cli/agent/sandbox/site_reach.hpp"

namespace tovrin::agent {

/// A name the task sends to a fixed address instead of looking it up; port 0 means
/// the port the request asked for.
struct PinnedSite {
  std::string name;
  boost::asio::ip::address address;
  std::uint16_t port = 0;
};

/// One refused site.
struct SiteRefusal {
  std::string site;
  std::uint16_t port = 0;
  SiteRefusalReason reason;
};

/// What commands reached and what was refused, until the turn takes it.
struct InternetProxyRecord {
  std::vector<std::string> reached;
  std::vector<SiteRefusal> refused;
};

struct SharedProxyRecord {
  std::mutex lock;
  InternetProxyRecord record;
};

/// Looks a name up (blocking); the system's resolver unless a test gives another.
using ProxyResolver =
    std::function<Result<std::vector<boost::asio::ip::address>>(const std::string& host, std::uint16_t port)>;

/// What every connection of one proxy shares.
struct InternetProxyShared {
  std::string key;
  std::shared_ptr<SharedSiteRules> rules;
  std::shared_ptr<const std::vector<PinnedSite>> pinned;
  std::shared_ptr<SharedProxyRecord> record;
  ProxyResolver resolve = system_resolve;
  std::chrono::steady_clock::duration head_limit = std::chrono::seconds(15);
  std::chrono::steady_clock::duration connect_limit = std::chrono::seconds(10);
};

struct ProxyCore;

/// A running proxy; dropping it stops the listener and every connection and removes
/// the socket file.
class InternetProxyHandle {
 public:
  InternetProxyHandle(std::shared_ptr<ProxyCore> listener, std::string key, std::optional<std::filesystem::path> socket,
                      std::optional<std::uint16_t> tcp_port);
  ~InternetProxyHandle();
  InternetProxyHandle(const InternetProxyHandle&) = delete;
  InternetProxyHandle& operator=(const InternetProxyHandle&) = delete;

  const std::string& key() const { return key_; }
  const std::optional<std::filesystem::path>& socket_path() const { return socket_; }
  std::optional<std::uint16_t> tcp_port() const { return tcp_port_; }

 private:
  // The listener task's handle: stopping it closes the listener and every
  // connection the listener accepted.
  std::shared_ptr<ProxyCore> listener_;
  std::string key_;
  std::optional<std::filesystem::path> socket_;
  std::optional<std::uint16_t> tcp_port_;
};

/// 16 bytes of /dev/urandom as 32 lowercase hexadecimal digits.
Result<std::string> internet_proxy_key();

/// Starts the proxy on `executor`: a Unix socket at `socket` (mode 0600, a stale file
/// removed first), or without one a TCP port of 127.0.0.1 chosen by the system.
Result<std::unique_ptr<InternetProxyHandle>> internet_proxy_start(Executor executor, InternetProxyShared shared,
                                                                  const std::optional<std::filesystem::path>& socket);

/// The address handed to one sandboxed command.
struct InternetProxyAddress {
  std::string url;
  std::optional<std::filesystem::path> socket_path;
  std::uint16_t forwarder_port = 3128;
};

/// A task's internet state: its site rules, pinned names, record and proxy slot.
struct TaskInternetState {
  std::shared_ptr<SharedSiteRules> rules = std::make_shared<SharedSiteRules>();
  std::shared_ptr<const std::vector<PinnedSite>> pinned = std::make_shared<const std::vector<PinnedSite>>();
  std::shared_ptr<SharedProxyRecord> record = std::make_shared<SharedProxyRecord>();
  std::mutex slot_lock;
  std::unique_ptr<InternetProxyHandle> slot;
  ProxyResolver resolve = system_resolve;
};

/// The proxy for one command, started on first use; nothing when no site could be
/// allowed or the proxy couldn't start (that failure is recorded as a refusal of
/// "every site"). `has_read` names what the task has read, which cuts it off.
std::optional<InternetProxyAddress> internet_proxy_for_command(TaskInternetState& state, Executor executor,
                                                               const std::optional<std::filesystem::path>& socket,
                                                               const std::optional<std::string>& has_read);

/// Adds to the record: a host once; a site's first refusal only.
void internet_proxy_note_reached(InternetProxyRecord& record, const std::string& host);
void internet_proxy_note_refused(InternetProxyRecord& record, SiteRefusal refusal);

}  // namespace tovrin::agent
