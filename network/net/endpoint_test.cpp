// The relay choice, the node key file, address JSON and binding an endpoint.
#include "network/net/endpoint.hpp"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <sys/stat.h>

#include <boost/asio/this_coro.hpp>

#include "network/net/node_key.hpp"
#include "testing/run.hpp"

namespace tovrin::net {
namespace {

namespace asio = boost::asio;

TEST(RelayWord, OnlyTheThreeWordsAsTheyStand) {
  struct Case {
    std::string word;
    std::optional<RelayMode> mode;
    std::string error;
  };
  std::vector<Case> cases = {
      {"tovrin", RelayMode::tovrin, ""},
      {"n0", RelayMode::n0, ""},
      {"off", RelayMode::off, ""},
      {"Tovrin", std::nullopt, "relays must be tovrin, n0 or off, not \"Tovrin\""},
      {" off", std::nullopt, "relays must be tovrin, n0 or off, not \" off\""},
      {"on", std::nullopt, "relays must be tovrin, n0 or off, not \"on\""},
      {"a\"b\\c\x1b", std::nullopt, "relays must be tovrin, n0 or off, not \"a\\\"b\\\\c\\u{1b}\""},
  };
  for (const auto& c : cases) {
    auto r = net_relays_option_parse(c.word);
    if (c.mode) {
      ASSERT_TRUE(r) << c.word;
      EXPECT_EQ(*r, *c.mode);
    } else {
      ASSERT_FALSE(r) << c.word;
      EXPECT_EQ(r.error().text(), c.error);
    }
  }
}

TEST(RelayMap, TheVariableNamesTheRelaysOnlyForTovrin) {
  testing::ScopedEnv env;
  env.set("TOVRIN_RELAYS", std::nullopt);
  auto unset = net_relay_map(RelayMode::tovrin);
  ASSERT_TRUE(unset);
  EXPECT_EQ(unset->kind, RelaySetting::Kind::defaults);
  ASSERT_FALSE(unset->urls.empty());
  EXPECT_EQ(unset->urls.front(), kBuiltInRelay);

  env.set("TOVRIN_RELAYS", " , ,, ");
  auto blanks = net_relay_map(RelayMode::tovrin);
  ASSERT_TRUE(blanks);
  EXPECT_EQ(*blanks, *unset);

  // A value that isn't valid text counts as no value at all.
  env.set("TOVRIN_RELAYS", "https://a.example/\xff");
  auto not_text = net_relay_map(RelayMode::tovrin);
  ASSERT_TRUE(not_text);
  EXPECT_EQ(*not_text, *unset);

  env.set("TOVRIN_RELAYS", "https://a.example/, http://b.example:3340");
  auto two = net_relay_map(RelayMode::tovrin);
  ASSERT_TRUE(two);
  EXPECT_EQ(two->kind, RelaySetting::Kind::custom);
  EXPECT_EQ(two->urls, (std::vector<std::string>{"https://a.example/", "http://b.example:3340"}));

  env.set("TOVRIN_RELAYS", "not a url");
  auto bad = net_relay_map(RelayMode::tovrin);
  ASSERT_FALSE(bad);
  EXPECT_TRUE(bad.error().text().starts_with("TOVRIN_RELAYS: ")) << bad.error().text();
  EXPECT_TRUE(net_relay_map(RelayMode::n0));
  auto off = net_relay_map(RelayMode::off);
  ASSERT_TRUE(off);
  EXPECT_TRUE(off->urls.empty());
}

TEST(RelayMap, AnAddressTheRelayClientCouldNotReachStopsTheBind) {
  testing::ScopedEnv env;
  for (std::string value : {"https://relay.example:99999", "https://relay.example:x", "https://[::1",
                            "https://[::1]x", "https://a.example/, https://b.example:70000"}) {
    env.set("TOVRIN_RELAYS", value);
    auto bad = net_relay_map(RelayMode::tovrin);
    ASSERT_FALSE(bad) << value;
    EXPECT_TRUE(bad.error().text().starts_with("TOVRIN_RELAYS: the relay's address ")) << bad.error().text();
  }
}

TEST(NodeKey, MadeOnceWithPrivateModesThenReadBack) {
  testing::TempDir dir;
  auto home = dir.path() / "new" / "home";
  auto first = key_file_load_or_create(home, kNodeKeyFile);
  ASSERT_TRUE(first) << first.error().text();
  struct stat st{};
  ASSERT_EQ(stat(home.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  ASSERT_EQ(stat((home / "node.key").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(st.st_size, 32);
  auto second = key_file_load_or_create(home, kNodeKeyFile);
  ASSERT_TRUE(second);
  EXPECT_EQ(first->public_key, second->public_key);
  EXPECT_EQ(first->public_key, node_id_of(first->secret));
}

TEST(NodeKey, AFolderThatCantBeMadeIsTheSystemsError) {
  testing::TempDir dir;
  // A dangling link as the home folder: the key isn't there, and the folder can't be made.
  std::filesystem::create_symlink(dir.path() / "nowhere" / "home", dir.path() / "home");
  auto r = key_file_load_or_create(dir.path() / "home", kNodeKeyFile);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), std::strerror(ENOENT));
  EXPECT_FALSE(std::filesystem::exists(dir.path() / "nowhere"));
}

TEST(NodeKey, AKeyFileOfAnotherSizeIsRefusedAndLeftAlone) {
  for (std::size_t size : {0u, 31u, 33u, 5000u}) {
    testing::TempDir dir;
    std::string bytes(size, 'k');
    dir.write("node.key", bytes);
    auto r = key_file_load_or_create(dir.path(), kNodeKeyFile);
    ASSERT_FALSE(r) << size;
    EXPECT_EQ(r.error().text(), "node.key is not 32 bytes");
    EXPECT_EQ(testing::read_file(dir.path() / "node.key"), bytes);
  }
}

TEST(NodeKey, ALinkInTheKeysPlaceIsNeitherFollowedNorReplaced) {
  testing::TempDir dir;
  auto target = dir.write("elsewhere", std::string(32, 'x'));
  std::filesystem::create_symlink(target, dir.path() / "node.key");
  EXPECT_FALSE(key_file_load_or_create(dir.path(), kNodeKeyFile));
  EXPECT_EQ(testing::read_file(target), std::string(32, 'x'));
}

TEST(EndpointAddrJson, WritesEachAddressOnceInOrderAndReadsItBack) {
  EndpointAddress a;
  a.id.fill(0xab);
  a.relays = {"https://relay.example/", "https://relay.example/"};
  a.direct = {UdpAddr(asio::ip::make_address("192.168.1.20"), 4000), UdpAddr(asio::ip::make_address("::1"), 5),
              UdpAddr(asio::ip::make_address("10.0.0.1"), 7), UdpAddr(asio::ip::make_address("192.168.1.20"), 4000)};
  std::string text = address_text(a);
  EXPECT_EQ(text, "{\"id\":\"" + node_id_hex(a.id) +
                      "\",\"addrs\":[{\"Relay\":\"https://relay.example/\"},{\"Ip\":\"10.0.0.1:7\"},"
                      "{\"Ip\":\"192.168.1.20:4000\"},{\"Ip\":\"[::1]:5\"}]}");
  auto back = net_endpoint_addr_parse(text);
  ASSERT_TRUE(back);
  EXPECT_EQ(address_text(*back), text);
  // An address of another kind of transport is read and written back as it came.
  const std::string custom = "{\"id\":\"" + node_id_hex(a.id) +
                             "\",\"addrs\":[{\"Relay\":\"https://relay.example/\"},{\"Custom\":{\"id\":7,\"data\":[0,255,3]}}]}";
  auto kept = net_endpoint_addr_parse(custom);
  ASSERT_TRUE(kept);
  EXPECT_EQ(kept->custom, (std::vector<CustomAddr>{{7, {0, 255, 3}}}));
  EXPECT_EQ(address_text(*kept), custom);
  for (std::string bad : std::vector<std::string>{"", "{}", "[]", "{\"id\":\"ab\",\"addrs\":[]}",
                          "{\"id\":\"" + node_id_hex(a.id) + "\",\"addrs\":[{\"Custom\":{\"id\":7,\"data\":[256]}}]}",
                          "{\"id\":\"" + node_id_hex(a.id) + "\",\"addrs\":[{\"Custom\":{\"id\":-1,\"data\":[]}}]}",
                          "{\"id\":\"" + node_id_hex(a.id) + "\",\"addrs\":[{\"Ip\":\"::1:5\"}]}",
                          "{\"id\":\"" + node_id_hex(a.id) + "\",\"addrs\":[{\"Web\":\"x\"}]}"})
    EXPECT_FALSE(net_endpoint_addr_parse(bad)) << bad;
}

TEST(EndpointBind, RelaysOffGivesOnlyDirectAddressesAndNoWait) {
  auto rt = std::move(*Runtime::create({2, 2}));
  auto r = rt->block_on([]() -> Task<Result<std::string>> {
    SecretKey k{};
    k.fill(7);
    auto bound = co_await net_endpoint_start(k, {}, RelayMode::off, false);
    auto ep = TOVRIN_CO_TRY(std::move(bound));
    co_await net_endpoint_online_wait(ep);
    EXPECT_EQ(ep.node_id(), node_id_of(k));
    co_return net_endpoint_addr_json(ep);
  }());
  ASSERT_TRUE(r) << r.error().text();
  auto addr = net_endpoint_addr_parse(*r);
  ASSERT_TRUE(addr) << *r;
  EXPECT_TRUE(addr->relays.empty());
  EXPECT_FALSE(addr->direct.empty());
  EXPECT_NE(r->find("\"Ip\":\"127.0.0.1:"), std::string::npos) << *r;
}

TEST(EndpointBind, ABadRelaysVariableStopsTheBind) {
  testing::ScopedEnv env;
  env.set("TOVRIN_RELAYS", "ftp://nope");
  auto rt = std::move(*Runtime::create({2, 2}));
  auto r = rt->block_on([]() -> Task<Result<NetEndpoint>> {
    co_return co_await net_endpoint_start(SecretKey{}, {}, RelayMode::tovrin, true);
  }());
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().text().starts_with("TOVRIN_RELAYS: "));
}

}  // namespace
}  // namespace tovrin::net

namespace tovrin::net {
namespace {

TEST(EndpointBind, WithRelaysOnTheOnlineWaitEndsAtItsLimitAndTheEndpointStaysUsable) {
  testing::ScopedEnv env;
  env.set("TOVRIN_RELAYS", std::nullopt);
  auto rt = std::move(*Runtime::create({2, 2}));
  auto r = rt->block_on([]() -> Task<Result<bool>> {
    SecretKey k{};
    k.fill(9);
    auto bound = co_await net_endpoint_start(k, {}, RelayMode::tovrin, true);
    auto ep = TOVRIN_CO_TRY(std::move(bound));
    auto started = std::chrono::steady_clock::now();
    co_await net_endpoint_online_wait(ep, std::chrono::milliseconds(200));
    EXPECT_GE(std::chrono::steady_clock::now() - started, std::chrono::milliseconds(150));
    co_return !ep.is_closed();
  }());
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_TRUE(*r);
}

}  // namespace
}  // namespace tovrin::net
