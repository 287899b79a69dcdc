// One connection to the task's network proxy.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <mutex>

#include <boost/asio/experimental/as_tuple.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "cli/agent/sandbox/proxy.hpp"

namespace tovrin::agent {

inline constexpr auto kProxyTuple = boost::asio::experimental::as_tuple(boost::asio::use_awaitable);

/// What stopping the proxy must close: its listener and every open connection.
struct ProxyCore {
  /// Registers a closer; false when the proxy has stopped already.
  bool add(std::uint64_t& id, std::function<void()> closer);
  void remove(std::uint64_t id);
  void on_stop(std::function<void()> closer);
  void stop();
  bool is_stopped();

 private:
  std::mutex lock_;
  bool stopped_ = false;
  std::uint64_t next_ = 1;
  std::map<std::uint64_t, std::function<void()>> closers_;
  std::vector<std::function<void()>> on_stop_;
};

/// Serves one accepted connection on its socket's own strand.
void spawn_proxy_connection(boost::asio::ip::tcp::socket socket, std::shared_ptr<InternetProxyShared> shared,
                            std::shared_ptr<ProxyCore> core);
void spawn_proxy_connection(boost::asio::local::stream_protocol::socket socket,
                            std::shared_ptr<InternetProxyShared> shared, std::shared_ptr<ProxyCore> core);

}  // namespace tovrin::agent
