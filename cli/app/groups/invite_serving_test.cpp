// The endpoint an application opened for its invites, over real loopback
// endpoints: up while one of the invited groups has an open invite, down once
// none is left, and an answer just given has time to leave first.
#include "cli/app/groups/invite_serving.hpp"

#include <gtest/gtest.h>
#include <sodium.h>

#include <boost/asio/ip/address.hpp>

#include "cli/app/groups/grove_service.hpp"
#include "network/net/peer_client.hpp"
#include "testing/groups/grove_test_support.hpp"

namespace tovrin::app::groups {
namespace {

namespace fs = std::filesystem;
using test_support::wall_ms;
using testing::TempDir;
using Steady = std::chrono::steady_clock;

// Sets the end of every invite of a group, or marks them used.
void is_invites_end(const fs::path& home, const std::string& group, std::optional<std::uint64_t> ends_at_ms) {
  GroveState state = grove_state_load(home, group).value();
  for (auto& invite : state.invites) {
    if (ends_at_ms) invite.expires_at_ms = *ends_at_ms;
    else invite.used = true;
  }
  ASSERT_TRUE(grove_state_save(home, group, state));
}

struct IsCase {
  const char* what;
  std::vector<std::pair<std::string, std::uint64_t>> invites;  // group, ms from the start until it runs out
  bool used_after_an_answer;  // fam's invite is used once a request got its answer
};

TEST(InviteServing, TheEndpointServesWhileAnInviteIsOpenAndClosesOnceNoneIs) {
  const std::vector<IsCase> cases = {
      {"an invite used", {{"fam", 600'000}}, true},
      {"an invite that runs out unused", {{"fam", 1'200}}, false},
      {"two groups' invites: the later end holds it up", {{"fam", 500}, {"pets", 1'800}}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir dir;
    const fs::path home = dir.path() / "h";
    test_support::home_with_keys(home, 1, 2);
    auto invites = std::make_shared<InvitesMade>();
    const std::uint64_t start = wall_ms();
    std::uint64_t last_end = 0;
    for (const auto& [group, ends] : c.invites) {
      if (!grove_state_load(home, group)) {
        ASSERT_TRUE(grove_create(home, group, "desk", start));
      }
      ASSERT_TRUE(grove_invite_make(home, group, std::nullopt, std::nullopt));
      is_invites_end(home, group, start + ends);
      last_end = std::max(last_end, start + ends);
      EXPECT_EQ(invites->opened(group), group == c.invites.front().first) << "one endpoint for every invite";
    }
    auto rt = std::move(*Runtime::create({2, 4}));
    bool stopped = false;
    std::optional<Steady::time_point> asked;
    bool answered = false;
    bool endpoint_closed = false, accepting_ended = false;
    auto ran = rt->block_on([&]() -> Task<Status> {
      // The endpoint and its accept loop live on the runtime and go before it does:
      // a handle dropped after the runtime has gone would reach into its freed strands.
      net::NetEndpoint endpoint;
      net::ServeTask serving;
      net::SecretKey key{};
      randombytes_buf(key.data(), key.size());
      const std::vector<std::string> alpns = {std::string(net::kGroveAlpn)};
      auto bound = co_await net::net_endpoint_start(key, alpns, net::RelayMode::off, false);
      endpoint = TOVRIN_CO_TRY(std::move(bound));
      GroveService service;
      service.home = home;
      auto served = std::make_shared<RequestsServed>();
      auto table = std::make_shared<std::vector<net::ServedProtocol>>();
      table->push_back({std::string(net::kGroveAlpn), routes_counted(grove_routes(std::move(service)), served),
                        nullptr, kGroveStreamBodyLimit});
      serving = net::net_serve(co_await boost::asio::this_coro::executor, endpoint, table);
      std::vector<Task<void>> both;
      both.push_back(invite_serve_while_open(home, invites, serving, served, endpoint, std::nullopt,
                                             [] { return false; }, [&] { stopped = true; }));
      // Named: a lambda coroutine's captures live in the lambda, which must outlive the task.
      auto ask_then_use = [&]() -> Task<void> {
        net::SecretKey other{};
        randombytes_buf(other.data(), other.size());
        std::vector<std::string> none;
        auto asker_bound = co_await net::net_endpoint_start(other, none, net::RelayMode::off, false);
        if (!asker_bound) co_return;
        auto asker = net::peer_client_grove(net::EndpointSlot(*asker_bound));
        net::PeerRequest request;
        request.target = "/v1/groves/fam/roster";
        asked = Steady::now();
        net::EndpointAddress to;
        to.id = endpoint.node_id();
        to.direct = {net::UdpAddr(boost::asio::ip::make_address("127.0.0.1"), endpoint.local_addrs().front().port())};
        auto answer = co_await net::net_host_http_send(*asker, to, std::move(request));
        if (answer) {
          (void)co_await answer->read_all();
          answered = true;
        }
        is_invites_end(home, "fam", std::nullopt);
        asker_bound->close();
      };
      if (c.used_after_an_answer) both.push_back(ask_then_use());
      co_await join_all(std::move(both));
      endpoint_closed = endpoint.is_closed();
      accepting_ended = serving.ended();
      co_return Status{};
    }());
    rt->shutdown();
    ASSERT_TRUE(ran) << ran.error().text();
    const std::uint64_t ended = wall_ms();
    EXPECT_TRUE(stopped);
    EXPECT_TRUE(endpoint_closed);
    EXPECT_TRUE(accepting_ended);
    if (c.used_after_an_answer) {
      ASSERT_TRUE(answered) << "the endpoint didn't answer while the invite was open";
      EXPECT_GE(Steady::now() - *asked, kAnswerLeaves) << "the answer was given no time to leave";
    } else {
      EXPECT_GE(ended, last_end) << "closed while an invite was open";
    }
    EXPECT_TRUE(invites->opened("fam")) << "the next invite brings an endpoint up again";
  }
}

}  // namespace
}  // namespace tovrin::app::groups
