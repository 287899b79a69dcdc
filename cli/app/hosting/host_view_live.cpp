// The host view kept current: the refresher and the view's actions.
#include "cli/app/hosting/host_view_live.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include "cli/app/hosting/host_control.hpp"

namespace tovrin::app::hosting {
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

constexpr auto kLiveEvery = std::chrono::seconds(2);
constexpr auto kRecordEvery = std::chrono::seconds(30);

Task<void> live_act(fs::path home, HostAct act, std::function<void(const Status&)> done) {
  const Status outcome = co_await run_blocking([&] { return host_control_act(home, act); });
  if (done) done(outcome);
}

}  // namespace

Task<void> host_view_refresher(fs::path home, std::shared_ptr<HostViewFeed> feed, HostViewRefreshHooks hooks) {
  Result<central::HostRecordView> record = co_await hooks.record(home);
  Clock::time_point record_at = hooks.now();
  for (;;) {
    if (hooks.now() - record_at >= kRecordEvery) {
      record = co_await hooks.record(home);
      record_at = hooks.now();
    }
    const std::uint64_t now = unix_now_ms();
    auto view = co_await run_blocking([&] { return host_status_command(home, now); });
    host_view_set_record(view, record);
    if (feed->closed.load()) co_return;
    auto shared = std::make_shared<const HostView>(std::move(view));
    feed->content.set(shared);
    if (feed->sink) feed->sink(*shared);
    if (!co_await hooks.sleep(kLiveEvery)) co_return;
    // A view closed during the sleep ends here, before another 3 s lookup.
    if (feed->closed.load()) co_return;
  }
}

Task<HostViewLive> HostViewLive::open(fs::path home, Executor ex, std::function<void(const HostView&)> sink) {
  const std::uint64_t now = unix_now_ms();
  auto first = co_await run_blocking([&] { return host_status_command(home, now); });
  auto feed = std::make_shared<HostViewFeed>();
  feed->sink = std::move(sink);
  feed->content.set(std::make_shared<const HostView>(std::move(first)));
  boost::asio::co_spawn(ex, host_view_refresher(home, feed), boost::asio::detached);
  co_return HostViewLive(std::move(home), std::move(ex), std::move(feed));
}

HostViewLive::~HostViewLive() { close(); }

void HostViewLive::close() {
  if (feed_) feed_->closed.store(true);
}

void HostViewLive::pause(std::optional<std::chrono::nanoseconds> length) const {
  boost::asio::co_spawn(ex_, live_act(home_, PauseAct{length}, {}), boost::asio::detached);
}

void HostViewLive::resume() const { boost::asio::co_spawn(ex_, live_act(home_, ResumeAct{}, {}), boost::asio::detached); }

void HostViewLive::act(HostAct act, std::function<void(const Status&)> done) const {
  boost::asio::co_spawn(ex_, live_act(home_, std::move(act), std::move(done)), boost::asio::detached);
}

}  // namespace tovrin::app::hosting
