// The endpoint keeper: the loop over ticks, network changes and the serving task, the
// loopback self-check with its private checker endpoint, and binding again.
#include "network/net/keeper.hpp"

#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <sodium.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/as_tuple.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <atomic>
#include <cmath>

namespace tovrin::net {

namespace asio = boost::asio;
using Clock = std::chrono::steady_clock;
using Duration = Clock::duration;
constexpr auto kKeeperTuple = asio::experimental::as_tuple(asio::use_awaitable);

// ---- events ----

void KeeperEvents::push(KeeperEvent e) {
  {
    std::lock_guard lock(mutex_);
    queue_.push_back(std::move(e));
  }
  pushed_.update([](std::uint64_t& n) { ++n; });
}

void KeeperEvents::close() {
  {
    std::lock_guard lock(mutex_);
    closed_ = true;
  }
  pushed_.update([](std::uint64_t& n) { ++n; });
}

std::optional<KeeperEvent> KeeperEvents::try_next() {
  std::lock_guard lock(mutex_);
  if (queue_.empty()) return std::nullopt;
  KeeperEvent e = std::move(queue_.front());
  queue_.pop_front();
  return e;
}

Task<Result<KeeperEvent>> KeeperEvents::next() {
  for (;;) {
    std::uint64_t seen = pushed_.version();
    bool ended = false;
    {
      // One look at the queue and the end: an event pushed just before the
      // close is still given first.
      std::lock_guard lock(mutex_);
      if (!queue_.empty()) {
        KeeperEvent e = std::move(queue_.front());
        queue_.pop_front();
        co_return std::move(e);
      }
      ended = closed_;
    }
    if (ended) co_return fail("the endpoint's keeper has ended");
    auto woke = co_await pushed_.changed(seen);
    if (!woke) co_return std::unexpected(std::move(woke).error());
  }
}

std::string no_answer_words(Duration limit) {
  double s = std::chrono::duration<double>(limit).count();
  char buf[32];
  if (std::fabs(s - std::round(s)) < 1e-9)
    std::snprintf(buf, sizeof buf, "%.0f", s);
  else
    std::snprintf(buf, sizeof buf, "%.1f", s);
  return std::string("no answer within ") + buf + " s";
}

// ---- the network monitor ----

namespace {

class NetlinkMonitor final : public NetworkMonitor {
 public:
  explicit NetlinkMonitor(asio::posix::stream_descriptor d) : fd_(std::move(d)) {}
  Task<bool> next() override {
    char buf[8192];
    auto [ec, n] = co_await fd_.async_read_some(asio::buffer(buf), kKeeperTuple);
    co_return !ec;
  }

 private:
  asio::posix::stream_descriptor fd_;
};

}  // namespace

Result<std::shared_ptr<NetworkMonitor>> system_network_monitor(Executor executor) {
  int fd = socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC | SOCK_NONBLOCK, NETLINK_ROUTE);
  if (fd < 0) return fail_errno("watching the network");
  sockaddr_nl sa{};
  sa.nl_family = AF_NETLINK;
  sa.nl_groups = RTMGRP_LINK | RTMGRP_IPV4_IFADDR | RTMGRP_IPV6_IFADDR | RTMGRP_IPV4_ROUTE | RTMGRP_IPV6_ROUTE;
  if (bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) {
    int err = errno;
    close(fd);
    return std::unexpected(Error::from_errno(err).context("watching the network"));
  }
  return std::shared_ptr<NetworkMonitor>(std::make_shared<NetlinkMonitor>(asio::posix::stream_descriptor(executor, fd)));
}

// ---- the keeper task's handle ----

struct KeeperTask : std::enable_shared_from_this<KeeperTask> {
  explicit KeeperTask(Executor ex) : strand(asio::make_strand(ex)) {}
  asio::strand<Executor> strand;  // the keeper runs here; cancellation is emitted here
  asio::cancellation_signal cancel;
  Watch<bool> done{false};
  // Set at once by `abort`, before the cancellation reaches the keeper: a check the
  // cancellation cut short must not report or act on its outcome.
  std::shared_ptr<std::atomic<bool>> aborted = std::make_shared<std::atomic<bool>>(false);
  void abort() {
    aborted->store(true);
    asio::post(strand, [self = shared_from_this()] { self->cancel.emit(asio::cancellation_type::terminal); });
  }
  Task<void> wait() { co_await done.wait_until([](bool d) { return d; }); }
};

namespace {

// The keeper's private second endpoint.
struct CheckerEndpoint {
  QuicEndpoint endpoint;
  bool listening = false;
  ~CheckerEndpoint() {
    if (endpoint) endpoint.close();
  }
};

Task<void> checker_listen(QuicEndpoint ep) {
  for (;;) {
    auto c = co_await ep.accept();
    if (!c) co_return;  // the checker closed
    c->close(0, "heard");
  }
}

Result<std::unique_ptr<CheckerEndpoint>> make_checker(Executor ex, bool listening) {
  QuicOptions o;
  randombytes_buf(o.secret.data(), o.secret.size());
  if (listening) o.alpns = {std::string(kCheckAlpn)};
  o.ipv4 = UdpAddr(asio::ip::address_v4::loopback(), 0);
  o.ipv6.reset();
  auto ep = QuicEndpoint::bind(ex, std::move(o));
  sodium_memzero(o.secret.data(), o.secret.size());
  if (!ep) return fail("the checker couldn't bind: " + ep.error().text());
  auto c = std::make_unique<CheckerEndpoint>();
  c->endpoint = std::move(*ep);
  c->listening = listening;
  if (listening) asio::co_spawn(ex, checker_listen(c->endpoint), asio::detached);
  return c;
}

std::optional<UdpAddr> loopback_of(const std::vector<UdpAddr>& bound) {
  for (const auto& a : bound)
    if (a.address().is_v4()) return UdpAddr(asio::ip::address_v4::loopback(), a.port());
  for (const auto& a : bound)
    if (a.address().is_v6()) return UdpAddr(asio::ip::address_v6::loopback(), a.port());
  return std::nullopt;
}

std::optional<std::uint16_t> first_v4_port(const NetEndpoint& ep) {
  for (const auto& a : ep.local_addrs())
    if (a.address().is_v4()) return a.port();
  return std::nullopt;
}

// One dial of a check and what its outcome means: nothing when it passed.
Task<std::optional<std::string>> check_dial(QuicEndpoint from, NodeId id, UdpAddr at, std::string alpn,
                                            Duration within) {
  auto dialled = co_await with_timeout(from.dial(id, at, alpn), within);
  if (dialled) {
    dialled->close(0, "checked");
    co_return std::nullopt;
  }
  if (closed_by_peer(dialled.error())) co_return std::nullopt;  // something answered
  if (dialled.error().os_errno() == ETIMEDOUT) co_return no_answer_words(within);
  co_return dialled.error().text();
}

struct KeeperState {
  Executor ex;
  EndpointOptions options;
  EndpointSlot slot;
  std::shared_ptr<const ServedTableSlot> table;
  KeeperSettings settings;
  // Not kept alive here: once its receiving end is gone, events are dropped.
  std::weak_ptr<KeeperEvents> events;
  std::shared_ptr<std::atomic<bool>> aborted;
  std::shared_ptr<NetworkMonitor> monitor;
  Watch<std::uint64_t> changes{0};  // bumped by the monitor task
  ServeTask serving;
  std::unique_ptr<CheckerEndpoint> checker;
  std::optional<Clock::time_point> last_rebind_at;
  Duration backoff{};

  bool stopping() const { return aborted->load(); }
  void tell(KeeperEvent e) {
    if (stopping()) return;  // a stopped keeper's queue receives nothing more
    if (auto q = events.lock()) q->push(std::move(e));
  }
};

Task<std::optional<std::string>> kept_checker(KeeperState& k) {
  NetEndpoint ep = k.slot.get();
  if (!k.options.alpns.empty()) {
    auto at = loopback_of(ep.local_addrs());
    if (!at) co_return std::string("it has no socket to check");
    if (!k.checker || k.checker->listening) {
      k.checker.reset();
      auto made = make_checker(k.ex, false);
      if (!made) co_return made.error().text();
      k.checker = std::move(*made);
    }
    co_return co_await check_dial(k.checker->endpoint, ep.node_id(), *at, k.options.alpns.front(),
                                  k.settings.check_within);
  }
  if (k.options.address_lookup) co_return std::nullopt;
  if (!k.checker || !k.checker->listening) {
    k.checker.reset();
    auto made = make_checker(k.ex, true);
    if (!made) co_return made.error().text();
    k.checker = std::move(*made);
  }
  auto at = loopback_of(k.checker->endpoint.local_addrs());
  if (!at) co_return std::string("the checker has no socket");
  co_return co_await check_dial(ep.quic(), k.checker->endpoint.node_id(), *at, std::string(kCheckAlpn),
                                k.settings.check_within);
}

Task<void> close_within(NetEndpoint ep, Duration limit) {
  ep.close();
  auto closing = [](NetEndpoint e) -> Task<Status> {
    co_await e.quic().closed();
    co_return Status{};
  };
  co_await with_timeout(closing(ep), limit);
}

Task<Result<NetEndpoint>> bind_with(EndpointOptions o, std::optional<std::uint16_t> port) {
  o.ipv4_port = port;
  co_return co_await net_endpoint_bind(std::move(o));
}

Task<void> keeper_rebind(KeeperState& k) {
  if (k.last_rebind_at) {
    auto until = *k.last_rebind_at + k.backoff;
    if (until > Clock::now()) co_await sleep_for(until - Clock::now());
    k.backoff = std::min(2 * k.backoff, 16 * k.settings.backoff_base);
  }
  if (k.stopping()) co_return;
  NetEndpoint old = k.slot.get();
  std::optional<std::uint16_t> old_port = first_v4_port(old);
  if (k.serving) k.serving.abort();
  k.serving = ServeTask();
  co_await close_within(old, std::chrono::seconds(3));
  for (;;) {
    Result<NetEndpoint> bound = fail("not bound");
    if (old_port && *old_port != 0) {
      for (int i = 0; i < 3 && !bound; ++i) {
        bound = co_await bind_with(k.options, old_port);
        if (!bound) co_await sleep_for(std::chrono::milliseconds(300));
      }
    }
    if (!bound) bound = co_await bind_with(k.options, std::nullopt);
    if (bound && k.stopping()) {
      bound->close();  // the keeper was stopped while it bound: the slot stays as it is
      co_return;
    }
    if (bound) {
      k.serving = net_serve(k.ex, *bound, k.table);
      k.slot.set(*bound);
      k.last_rebind_at = Clock::now();
      auto port = first_v4_port(*bound);
      k.tell({KeeperEvent::Kind::ListeningAgain, "", false, port, port != old_port, {}});
      co_return;
    }
    k.tell({KeeperEvent::Kind::ListenFailed, bound.error().text(), false, std::nullopt, false, k.backoff});
    co_await sleep_for(k.backoff);
    k.backoff = std::min(2 * k.backoff, 16 * k.settings.backoff_base);
  }
}

Task<void> check_and_follow(KeeperState& k, bool after_change) {
  auto failed = co_await kept_checker(k);
  if (!failed) {
    if (!k.last_rebind_at || Clock::now() - *k.last_rebind_at > 2 * k.backoff) k.backoff = k.settings.backoff_base;
    co_return;
  }
  k.checker.reset();
  if (k.stopping()) co_return;
  k.tell({KeeperEvent::Kind::CheckFailed, *failed, after_change, std::nullopt, false, {}});
  NetEndpoint ep = k.slot.get();
  if (!ep.is_closed()) ep.network_changed();
  co_await sleep_for(k.settings.wait_after_notify);
  if (!co_await kept_checker(k)) {
    k.tell({KeeperEvent::Kind::AnsweringAgain, "", false, first_v4_port(k.slot.get()), false, {}});
    co_return;
  }
  k.checker.reset();
  if (k.stopping()) co_return;
  co_await keeper_rebind(k);
}

Task<Result<std::uint64_t>> change_after(Watch<std::uint64_t> changes, std::uint64_t seen) {
  co_return co_await changes.changed(seen);
}

Task<void> serving_done(ServeTask serving) { co_await serving.wait(); }

Task<Result<std::uint64_t>> change_or_serving_end(Watch<std::uint64_t> changes, std::uint64_t seen,
                                                   ServeTask serving) {
  co_return co_await race_with(change_after(changes, seen), serving_done(serving), Error("serving ended"));
}

Task<void> alarm_at(Clock::time_point t) {
  auto now = Clock::now();
  if (t > now) co_await sleep_for(t - now);
}

// Waits until the serving task ends, the monitor reports, or `until` passes.
Task<void> wait_for_something(KeeperState& k, std::uint64_t changes_seen, Clock::time_point until) {
  if (k.serving && !k.serving.ended())
    co_await race_with(change_or_serving_end(k.changes, changes_seen, k.serving), alarm_at(until), Error("time"));
  else
    co_await race_with(change_after(k.changes, changes_seen), alarm_at(until), Error("time"));
}

// A change, or the monitor's end (network watching stops for good), bumps `changes`.
Task<void> monitor_task(std::shared_ptr<NetworkMonitor> monitor, Watch<std::uint64_t> changes) {
  for (;;) {
    bool more = co_await monitor->next();
    changes.update([](std::uint64_t& n) { ++n; });
    if (!more) co_return;
  }
}

Task<void> keeper_loop(std::shared_ptr<KeeperState> kp) {
  KeeperState& k = *kp;
  k.serving = net_serve(k.ex, k.slot.get(), k.table);
  k.backoff = k.settings.backoff_base;
  auto next_tick = Clock::now() + k.settings.tick_every;
  std::optional<Clock::time_point> settle;
  std::uint64_t changes_seen = k.changes.version();
  for (;;) {
    if (k.stopping()) co_return;
    if (k.serving && k.serving.ended()) {
      k.serving = ServeTask();
      k.tell({KeeperEvent::Kind::StoppedServing, "", false, std::nullopt, false, {}});
      co_await keeper_rebind(k);
      continue;
    }
    if (k.changes.version() != changes_seen) {
      changes_seen = k.changes.version();
      settle = Clock::now() + k.settings.settle_after_change;
    }
    auto now = Clock::now();
    if (settle && now >= *settle) {
      settle.reset();
      co_await check_and_follow(k, true);
      continue;
    }
    if (now >= next_tick) {
      // A missed tick is not made up: the next comes a full period after this one was
      // taken, however late that was.
      next_tick = now + k.settings.tick_every;
      settle.reset();
      co_await check_and_follow(k, false);
      continue;
    }
    auto until = settle ? std::min(*settle, next_tick) : next_tick;
    co_await wait_for_something(k, changes_seen, until);
    auto st = co_await asio::this_coro::cancellation_state;
    if (st.cancelled() != asio::cancellation_type::none) co_return;
  }
}

Task<void> keeper_main(std::shared_ptr<KeeperState> k) {
  std::vector<Task<void>> parts;
  parts.push_back(keeper_loop(k));
  if (k->monitor) parts.push_back(monitor_task(k->monitor, k->changes));
  co_await join_all(std::move(parts));
  // A keeper that was stopped takes its accept loop with it: a keeper started again on
  // the same endpoint serves its own table alone.
  if (k->serving) k->serving.abort();
}

}  // namespace

Task<Result<KeptEndpoint>> kept_endpoint_start(EndpointOptions options) {
  auto bound = co_await net_endpoint_bind(options);
  if (!bound) co_return std::unexpected(std::move(bound).error());
  KeptEndpoint kept;
  kept.options = std::move(options);
  kept.current = EndpointSlot(std::move(*bound));
  co_return kept;
}

std::shared_ptr<KeeperEvents> kept_start_keeper(KeptEndpoint& kept, ServedTable table, KeeperSettings settings,
                                                std::shared_ptr<NetworkMonitor> monitor) {
  // The table first: from here every connection accepted on the endpoint is served
  // from it, also by the accept loop of the keeper being stopped.
  kept.served->set(table ? std::move(table) : std::make_shared<const std::vector<ServedProtocol>>());
  if (kept.keeper) kept.keeper->abort();
  NetEndpoint ep = net::kept_current(kept);
  Executor ex = ep.quic().executor();  // the runtime's, not the endpoint's strand
  auto events = std::make_shared<KeeperEvents>();
  if (!monitor) {
    auto sys = system_network_monitor(ex);
    if (sys) monitor = *sys;  // without it only the ticks remain
  }
  auto state = std::make_shared<KeeperState>();
  state->ex = ex;
  state->options = kept.options;
  state->slot = kept.current;
  state->table = kept.served;
  state->settings = settings;
  state->events = events;
  state->monitor = std::move(monitor);
  auto task = std::make_shared<KeeperTask>(ex);
  state->aborted = task->aborted;
  // However the keeper ends, its receiving end hears of it at once.
  std::weak_ptr<KeeperEvents> receiver = events;
  asio::co_spawn(task->strand, keeper_main(state),
                 asio::bind_cancellation_slot(task->cancel.slot(), [task, receiver](std::exception_ptr) {
                   if (auto q = receiver.lock()) q->close();
                   task->done.set(true);
                 }));
  kept.keeper = task;
  return events;
}

void kept_drop(const KeptEndpoint& kept) {
  if (kept.keeper) kept.keeper->abort();
  if (NetEndpoint ep = kept_current(kept)) ep.close();
}

Task<void> kept_close(KeptEndpoint kept) {
  if (kept.keeper) {
    kept.keeper->abort();
    co_await kept.keeper->wait();
  }
  co_await close_within(net::kept_current(kept), std::chrono::seconds(3));
}

}  // namespace tovrin::net
