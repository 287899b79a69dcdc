// The link join against an owner's computer in this process that runs the link
// exchange itself and answers the roster text each case gives.
#include "cli/app/groups/group_join.hpp"

#include <gtest/gtest.h>

#include <boost/asio/this_coro.hpp>

#include <memory>
#include <mutex>

#include "base/encodings.hpp"
#include "cli/app/groups/grove_file.hpp"
#include "network/net/gate.hpp"
#include "network/rings-core/group_wire.hpp"
#include "network/rings-core/pake.hpp"
#include "testing/groups/grove_test_support.hpp"

namespace tovrin::app::groups {
namespace {

namespace ip = boost::asio::ip;

// Proves the link as its owner would (sending `share` in place of its own when
// set), then finishes with `roster` under a valid proof.
struct LinkOwner {
  InviteLink link;
  std::string group;
  std::string roster;
  std::optional<std::string> share;
  std::mutex lock;
  std::optional<rings::PakeKeys> keys;

  std::shared_ptr<const net::PeerRouter> router(std::shared_ptr<LinkOwner> self) const {
    auto routes = std::make_shared<net::PeerRouter>();
    routes->add("POST", "/v1/groves/link",
                [self](http::ServerRequest request, net::RemotePeer peer) -> Task<http::ServerResponse> {
                  auto start = rings::group_message_read<rings::LinkStart>(request.body);
                  if (!start) co_return http::text_response(400, "{}", "application/json");
                  auto share = hex_decode_array<32>(start->share);
                  if (!share) co_return http::text_response(400, "{}", "application/json");
                  rings::PakeState own = rings::pake_start(rings::PakeRole::owner, hex_encode(self->link.secret),
                                                           rings::link_context(self->link.node, self->link.expires_at_ms));
                  auto keys = rings::pake_finish(own, *share, peer.id, self->link.node);
                  if (!keys) co_return http::text_response(400, "{}", "application/json");
                  {
                    std::lock_guard hold(self->lock);
                    self->keys = *keys;
                  }
                  std::string body;
                  rings::write(body, rings::LinkReply{"s1", self->share.value_or(hex_encode(own.share)),
                                                      hex_encode(rings::hmac_sha256(keys->owner, rings::link_confirm_message(self->group))),
                                                      self->group});
                  co_return http::text_response(200, std::move(body), "application/json");
                });
    routes->add("POST", "/v1/groves/link/finish",
                [self](http::ServerRequest, net::RemotePeer) -> Task<http::ServerResponse> {
                  std::lock_guard hold(self->lock);
                  std::string body;
                  rings::write(body, rings::PairDone{self->roster, hex_encode(rings::hmac_sha256(
                                                                       self->keys->owner,
                                                                       rings::roster_proof_message(self->roster)))});
                  co_return http::text_response(200, std::move(body), "application/json");
                });
    return routes;
  }
};

TEST(LinkJoin, ARosterTheOwnerProvedIsDecodedAndEachRefusalSaysWhyUnderItsStepsWords) {
  testing::TempDir dir;
  const std::filesystem::path owner_home = dir.path() / "owner";
  test_support::home_with_keys(owner_home, 1, 2);
  ASSERT_TRUE(grove_create(owner_home, "home", "desk", test_support::wall_ms()));
  test_support::admit(owner_home, "home", 6, "laptop", std::nullopt, test_support::wall_ms());
  const std::string signed_roster = grove_state_load(owner_home, "home").value().roster;

  struct Case {
    std::string roster;
    std::string error;  // empty: joined
    std::optional<std::string> share = std::nullopt;  // the owner's share, when not its own
    bool bad_node = false;                            // the link names bytes that are no key
  };
  const std::vector<Case> cases = {
      {"not a roster", "the list of members is damaged: it isn't URL-safe base64"},
      {signed_roster, ""},
      // 32 bytes of 0xff are no canonical element of the exchange's group.
      {signed_roster,
       "the owner's computer sent a share that isn't usable: it is no ristretto255 element the exchange can use",
       std::string(64, 'f')},
      {signed_roster, "the link names no computer tovrin can reach: ask for a new one: not an Ed25519 public key",
       std::nullopt, true},
  };
  auto rt = std::move(*Runtime::create({2, 2}));
  for (const auto& c : cases) {
    testing::TempDir j;
    const std::filesystem::path joiner = j.path() / "joiner";
    test_support::home_with_keys(joiner, 5, 6);
    auto got = rt->block_on([&]() -> Task<Result<std::string>> {
      net::SecretKey owner_key{}, joiner_key{};
      owner_key.fill(2);
      joiner_key.fill(6);
      std::vector<std::string> grove = {std::string(net::kGroveAlpn)}, none;
      auto owner_bound = co_await net::net_endpoint_start(owner_key, grove, net::RelayMode::off, false);
      net::NetEndpoint owner_ep = TOVRIN_CO_TRY(std::move(owner_bound));
      auto owner = std::make_shared<LinkOwner>();
      owner->link.node = owner_ep.node_id();
      owner->link.secret.fill(0x5a);
      owner->link.expires_at_ms = (test_support::wall_ms() / 60'000 + 10) * 60'000;
      owner->group = "home";
      owner->roster = c.roster;
      owner->share = c.share;
      auto table = std::make_shared<std::vector<net::ServedProtocol>>();
      table->push_back({std::string(net::kGroveAlpn), owner->router(owner), nullptr});
      net::ServeTask serving = net::net_serve(co_await boost::asio::this_coro::executor, owner_ep, table);
      auto joiner_bound = co_await net::net_endpoint_start(joiner_key, none, net::RelayMode::off, false);
      net::NetEndpoint joiner_ep = TOVRIN_CO_TRY(std::move(joiner_bound));
      net::PeerClient client{std::string(net::kGroveAlpn), net::EndpointSlot(joiner_ep)};
      net::EndpointAddress to;
      to.id = owner_ep.node_id();
      to.direct = {net::UdpAddr(ip::make_address_v4("127.0.0.1"), owner_ep.local_addrs().front().port())};
      InviteLink link = owner->link;
      if (c.bad_node) {
        link.node.fill(0xff);
        to.id = link.node;
      }
      auto joined = co_await link_join(joiner, link, to, "laptop", net::net_endpoint_addr_json(joiner_ep), client);
      serving.abort();
      owner_ep.close();
      joiner_ep.close();
      co_return joined ? std::string() : joined.error().text();
    }());
    ASSERT_TRUE(got) << got.error().text();
    EXPECT_EQ(*got, c.error) << c.error;
    EXPECT_EQ(std::filesystem::exists(joiner / "groves" / "home.json"), c.error.empty()) << c.error;
  }
}

}  // namespace
}  // namespace tovrin::app::groups
