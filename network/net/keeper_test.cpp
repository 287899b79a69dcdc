// The keeper on loopback, with short timings: binding again after serving stops, one
// check after a burst of network changes, and the failure words.
#include "network/net/keeper.hpp"

#include <gtest/gtest.h>
#include <sodium.h>

namespace tovrin::net {
namespace {

using namespace std::chrono_literals;

KeeperSettings quick() {
  KeeperSettings s;
  s.tick_every = 60s;  // only what a test causes is checked
  s.settle_after_change = 100ms;
  s.check_within = 1s;
  s.wait_after_notify = 50ms;
  s.backoff_base = 200ms;
  return s;
}

EndpointOptions options(std::vector<std::string> alpns, RelayMode mode, bool lookup) {
  EndpointOptions o;
  randombytes_buf(o.secret_key.data(), o.secret_key.size());
  o.alpns = std::move(alpns);
  o.relay_mode = mode;
  o.address_lookup = lookup;
  return o;
}

// A monitor the test drives: each release of `pending` is one change.
class FakeMonitor final : public NetworkMonitor {
 public:
  Task<bool> next() override {
    auto seen = released_.version();
    co_await released_.changed(seen);
    co_return true;
  }
  void change() { released_.update([](int& n) { ++n; }); }

 private:
  Watch<int> released_{0};
};

std::vector<std::string> host_alpn() { return {std::string(kHostAlpn)}; }

Task<Result<KeeperEvent>> next_within(std::shared_ptr<KeeperEvents> events, std::chrono::milliseconds limit) {
  co_return co_await with_timeout(events->next(), limit);
}

TEST(NoAnswerWords, WholeSecondsWithoutDecimals) {
  EXPECT_EQ(no_answer_words(5s), "no answer within 5 s");
  EXPECT_EQ(no_answer_words(2500ms), "no answer within 2.5 s");
}

class KeeperTest : public ::testing::Test {
 protected:
  void SetUp() override { rt = std::move(*Runtime::create({2, 2})); }
  void TearDown() override { rt->shutdown(); }
  std::unique_ptr<Runtime> rt;
};

TEST_F(KeeperTest, AnEndpointThatStopsServingIsBoundAgainOnItsOldPort) {
  auto r = rt->block_on([]() -> Task<Result<std::vector<KeeperEvent>>> {
    auto started = co_await kept_endpoint_start(options(host_alpn(), RelayMode::off, false));
    if (!started) co_return std::unexpected(started.error());
    KeptEndpoint kept = std::move(*started);
    auto table = std::make_shared<std::vector<ServedProtocol>>();
    table->push_back(ServedProtocol{std::string(kHostAlpn), std::make_shared<PeerRouter>(), nullptr});
    auto events = kept_start_keeper(kept, table, quick(), std::make_shared<FakeMonitor>());
    NetEndpoint first = kept.current();
    first.close();
    std::vector<KeeperEvent> got;
    for (int i = 0; i < 2; ++i) {
      auto e = co_await next_within(events, 10s);
      if (!e) co_return std::unexpected(e.error());
      got.push_back(*e);
    }
    EXPECT_FALSE(kept.current().same_as(first));
    EXPECT_FALSE(kept.current().is_closed());
    EXPECT_EQ(kept.current().local_addrs().front().port(), first.local_addrs().front().port());
    co_await kept_close(kept);
    co_return got;
  }());
  ASSERT_TRUE(r) << r.error().text();
  ASSERT_EQ(r->size(), 2u);
  EXPECT_EQ((*r)[0].kind, KeeperEvent::Kind::StoppedServing);
  EXPECT_EQ((*r)[1].kind, KeeperEvent::Kind::ListeningAgain);
  EXPECT_FALSE((*r)[1].new_port);
  EXPECT_TRUE((*r)[1].port.has_value());
}

TEST_F(KeeperTest, ABurstOfChangesLeadsToOneCheckAfterItSettles) {
  auto monitor = std::make_shared<FakeMonitor>();
  auto r = rt->block_on([monitor]() -> Task<Result<std::vector<KeeperEvent>>> {
    // Dial-only with relays off: checked by dialling a listening checker.
    auto started = co_await kept_endpoint_start(options({}, RelayMode::off, false));
    if (!started) co_return std::unexpected(started.error());
    KeptEndpoint kept = std::move(*started);
    auto events = kept_start_keeper(kept, nullptr, quick(), monitor);
    for (int i = 0; i < 5; ++i) {
      monitor->change();
      co_await sleep_for(30ms);
    }
    // A healthy endpoint passes its one check: nothing is reported.
    auto quiet = co_await next_within(events, 500ms);
    EXPECT_FALSE(quiet) << "unexpected event";
    co_await kept_close(kept);
    co_return std::vector<KeeperEvent>{};
  }());
  ASSERT_TRUE(r) << r.error().text();
}

TEST_F(KeeperTest, ADialOnlyEndpointWhoseChecksFailIsBoundAgain) {
  auto monitor = std::make_shared<FakeMonitor>();
  auto r = rt->block_on([monitor]() -> Task<Result<std::vector<KeeperEvent>>> {
    auto started = co_await kept_endpoint_start(options({}, RelayMode::off, false));
    if (!started) co_return std::unexpected(started.error());
    KeptEndpoint kept = std::move(*started);
    auto events = kept_start_keeper(kept, nullptr, quick(), monitor);
    for (int i = 0; i < 5; ++i) monitor->change();
    kept.current().quic().close();  // its checks can no longer dial out
    std::vector<KeeperEvent> got;
    for (int i = 0; i < 4; ++i) {
      auto e = co_await next_within(events, 10s);
      if (!e) break;
      got.push_back(*e);
      if (e->kind == KeeperEvent::Kind::ListeningAgain) break;
    }
    co_await kept_close(kept);
    co_return got;
  }());
  ASSERT_TRUE(r) << r.error().text();
  ASSERT_FALSE(r->empty());
  // Serving (of nothing) ends with the endpoint, or the check fails first; either way
  // the keeper binds again and says so.
  bool listening_again = false;
  for (const auto& e : *r) listening_again |= e.kind == KeeperEvent::Kind::ListeningAgain;
  EXPECT_TRUE(listening_again);
}

}  // namespace
}  // namespace tovrin::net
