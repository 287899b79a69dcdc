// The keeper on loopback, with short timings: binding again after serving stops, one
// check after a burst of network changes, and the failure words.
#include "network/net/keeper.hpp"

#include "network/net/peer_client.hpp"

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
    NetEndpoint first = net::kept_current(kept);
    first.close();
    std::vector<KeeperEvent> got;
    for (int i = 0; i < 2; ++i) {
      auto e = co_await next_within(events, 10s);
      if (!e) co_return std::unexpected(e.error());
      got.push_back(*e);
    }
    EXPECT_FALSE(net::kept_current(kept).same_as(first));
    EXPECT_FALSE(net::kept_current(kept).is_closed());
    EXPECT_EQ(net::kept_current(kept).local_addrs().front().port(), first.local_addrs().front().port());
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
    net::kept_current(kept).quic().close();  // its checks can no longer dial out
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


TEST_F(KeeperTest, EventsNobodyReceivesAreDroppedAndTheKeeperStillBindsAgain) {
  auto r = rt->block_on([]() -> Task<Result<bool>> {
    auto started = co_await kept_endpoint_start(options(host_alpn(), RelayMode::off, false));
    if (!started) co_return std::unexpected(started.error());
    KeptEndpoint kept = std::move(*started);
    auto table = std::make_shared<std::vector<ServedProtocol>>();
    table->push_back(ServedProtocol{std::string(kHostAlpn), std::make_shared<PeerRouter>(), nullptr});
    std::weak_ptr<KeeperEvents> queue = kept_start_keeper(kept, table, quick(), std::make_shared<FakeMonitor>());
    // The receiving end was let go at once: nothing holds the queue any more.
    EXPECT_TRUE(queue.expired());
    NetEndpoint first = net::kept_current(kept);
    auto replaced = [](EndpointSlot slot, NetEndpoint old) -> Task<Result<NetEndpoint>> {
      // Named first: g++ 12 destroys a lambda temporary of a co_await twice.
      auto changed = [old](const NetEndpoint& e) { return !e.same_as(old); };
      co_return co_await slot.wait_until(changed);
    };
    first.close();
    auto next = co_await with_timeout(replaced(net::kept_subscribe(kept), first), 10s);
    if (!next) co_return std::unexpected(next.error());
    bool serving = !next->is_closed();
    co_await kept_close(kept);
    co_return serving;
  }());
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_TRUE(*r);
}

// What a served table answers at "/who".
ServedTable table_saying(std::string word) {
  auto routes = std::make_shared<PeerRouter>();
  routes->add("GET", "/who", [word](http::ServerRequest, RemotePeer) -> Task<http::ServerResponse> {
    co_return http::text_response(200, word);
  });
  auto table = std::make_shared<std::vector<ServedProtocol>>();
  table->push_back(ServedProtocol{std::string(kHostAlpn), routes, nullptr});
  return table;
}

TEST_F(KeeperTest, AKeeperStartedAgainServesOnlyItsOwnTable) {
  auto r = rt->block_on([]() -> Task<Result<std::vector<std::string>>> {
    auto started = co_await kept_endpoint_start(options(host_alpn(), RelayMode::off, false));
    if (!started) co_return std::unexpected(started.error());
    KeptEndpoint kept = std::move(*started);
    auto first_events = kept_start_keeper(kept, table_saying("first"), quick(), std::make_shared<FakeMonitor>());
    auto second_events = kept_start_keeper(kept, table_saying("second"), quick(), std::make_shared<FakeMonitor>());
    EndpointAddress to;
    to.id = net::kept_current(kept).node_id();
    to.direct.push_back(UdpAddr(boost::asio::ip::address_v4::loopback(), net::kept_current(kept).local_addrs().front().port()));
    std::vector<std::string> heard;
    // Each request on a connection of its own: every one goes through an accept loop.
    for (int i = 0; i < 12; ++i) {
      auto caller = co_await net_endpoint_start(options({}, RelayMode::off, false).secret_key, {}, RelayMode::off, false);
      if (!caller) co_return std::unexpected(caller.error());
      PeerClient client{std::string(kHostAlpn), EndpointSlot(*caller)};
      PeerRequest get;
      get.target = "/who";
      get.headers.push_back({"host", "tovrin-host"});
      auto sent = co_await net::net_host_http_send(client, to, get);
      if (!sent) co_return fail(net_host_error_display(sent.error()));
      auto body = co_await sent->read_all();
      if (!body) co_return std::unexpected(body.error());
      heard.push_back(*body);
      caller->close();
    }
    EXPECT_FALSE(first_events->try_next()) << "the first keeper's queue received an event";
    co_await kept_close(kept);
    co_return heard;
  }());
  ASSERT_TRUE(r) << r.error().text();
  for (const auto& word : *r) EXPECT_EQ(word, "second");
}

}  // namespace
}  // namespace tovrin::net
