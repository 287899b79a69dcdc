// Hosting's announcements of its groups open for pairing, heard on an in-process bus.
#include "cli/app/hosting/group_advertise.hpp"

#include <gtest/gtest.h>

#include <boost/asio/this_coro.hpp>

#include <atomic>
#include <mutex>
#include <set>
#include <regex>

#include "cli/app/groups/grove_file.hpp"
#include "cli/app/groups/grove_invites.hpp"
#include "network/net/mdns_fake_bus.hpp"
#include "testing/groups/grove_test_support.hpp"

namespace tovrin::app::hosting {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

struct AdvertisePrinted {
  std::mutex mutex;
  std::vector<std::pair<std::string, bool>> lines;
  std::size_t count() {
    std::lock_guard lock(mutex);
    return lines.size();
  }
};

// Runs the task beside `scenario`, which ends it by returning.
Status advertise_beside(std::vector<std::string> groups, const fs::path& home, net::MdnsNet& bus,
                        AdvertisePrinted& printed, std::function<Task<Status>(net::EndpointSlot)> scenario) {
  auto rt = std::move(*Runtime::create({2, 2}));
  return rt->block_on([&]() -> Task<Status> {
    net::SecretKey key{};
    key.fill(3);
    auto endpoint = co_await net::net_endpoint_start(key, {}, net::RelayMode::off, false);
    if (!endpoint) co_return std::unexpected(std::move(endpoint).error());
    net::EndpointSlot slot(*endpoint);
    GroupAdvertiseSettings settings;
    settings.computer = "den's laptop";
    settings.tick = 100ms;
    settings.mdns = &bus;
    settings.print = [&](const std::string& line, bool to_stderr) {
      std::lock_guard lock(printed.mutex);
      printed.lines.emplace_back(line, to_stderr);
    };
    // Started as hosting starts it; its handle ends it once the scenario is over.
    auto ex = co_await boost::asio::this_coro::executor;
    HostTaskHandle advertising = group_advertise_start(ex, groups, slot, home, settings);
    Status result = co_await scenario(slot);
    advertising.abort();
    co_await advertising.ended();
    endpoint->close();
    co_return result;
  }());
}

Task<bool> until_printed(AdvertisePrinted& printed, std::size_t n) {
  for (int i = 0; i < 100 && printed.count() < n; ++i) (void)co_await sleep_for(50ms);
  co_return printed.count() >= n;
}

// Until the bus has no link open: every responder, and so every announcement, gone.
Task<bool> until_no_links(net::MdnsFakeBus& bus) {
  for (int i = 0; i < 200 && bus.open_links() != 0; ++i) (void)co_await sleep_for(50ms);
  co_return bus.open_links() == 0;
}

TEST(GroupAdvertise, AGroupIsAnnouncedWhileItsCodeIsOpenAndWithdrawnWhenItCloses) {
  testing::TempDir dir;
  const fs::path home = dir.path() / "h";
  groups::test_support::home_with_keys(home, 1, 2);
  ASSERT_TRUE(groups::grove_create(home, "family", "desk", groups::test_support::wall_ms()));
  ASSERT_TRUE(groups::grove_create(home, "closed", "desk", groups::test_support::wall_ms()));
  ASSERT_TRUE(groups::grove_invite_make(home, "family", std::nullopt, std::nullopt));
  net::MdnsFakeBus bus;
  net::MdnsNet& here = bus.computer({"10.3.0.1"});
  net::MdnsNet& other = bus.computer({"10.3.0.2"});
  AdvertisePrinted printed;
  Status ran = advertise_beside({"family", "closed"}, home, here, printed, [&](net::EndpointSlot) -> Task<Status> {
    if (!co_await until_printed(printed, 1)) co_return fail("nothing was announced");
    auto heard = co_await net::find_groups_nearby(600ms, other);
    if (!heard || heard->size() != 1) co_return fail("the open group wasn't heard once");
    if ((*heard)[0].grove != "family" || (*heard)[0].machine != "den's laptop")
      co_return fail("heard " + (*heard)[0].grove + " on " + (*heard)[0].machine);
    // The code used up: withdrawn within a tick, and not heard any more.
    auto closed = co_await run_blocking([&]() -> Status {
      auto state = groups::grove_state_load(home, "family");
      if (!state) return std::unexpected(std::move(state).error());
      for (auto& invite : state->invites) invite.used = true;
      return groups::grove_state_save(home, "family", *state);
    });
    if (!closed) co_return closed;
    if (!co_await until_no_links(bus)) co_return fail("the closed group's announcement was not withdrawn");
    auto after = co_await net::find_groups_nearby(600ms, other);
    if (!after || !after->empty()) co_return fail("a closed group was still heard");
    // A new code brings it back.
    auto again = co_await run_blocking([&] { return groups::grove_invite_make(home, "family", std::nullopt, std::nullopt); });
    if (!again) co_return std::unexpected(std::move(again).error());
    if (!co_await until_printed(printed, 2)) co_return fail("the new code was not announced");
    co_return Status{};
  });
  ASSERT_TRUE(ran) << ran.error().text();
  ASSERT_EQ(printed.lines.size(), 2u);
  for (const auto& [line, to_stderr] : printed.lines) {
    EXPECT_FALSE(to_stderr);
    EXPECT_TRUE(std::regex_match(
        line, std::regex(R"(\[[0-9]+\.[0-9]{3}\] \(o_o\)  private group family is open for pairing on this network\n)")))
        << line;
  }
  EXPECT_EQ(bus.open_links(), 0u) << "every announcement is withdrawn when the task ends";
}

// The network of another, remembering whether a responder was ever started on
// one of the runtime's I/O threads (starting one, and dropping a half-made one,
// are blocking work).
class OpenedWhere : public net::MdnsNet {
 public:
  explicit OpenedWhere(net::MdnsNet& inner) : inner_(inner) {}
  Result<std::unique_ptr<net::MdnsLink>> open() override {
    if (Runtime::on_io_thread()) on_io_thread = true;
    return inner_.open();
  }
  std::atomic<bool> on_io_thread{false};

 private:
  net::MdnsNet& inner_;
};

TEST(GroupAdvertise, AFailedAnnouncementIsSaidAndTriedAgainAtTheNextTick) {
  testing::TempDir dir;
  const fs::path home = dir.path() / "h";
  groups::test_support::home_with_keys(home, 1, 2);
  ASSERT_TRUE(groups::grove_create(home, "family", "desk", groups::test_support::wall_ms()));
  ASSERT_TRUE(groups::grove_invite_make(home, "family", std::nullopt, std::nullopt));
  net::MdnsFakeBus bus;
  AdvertisePrinted printed;
  OpenedWhere failing(bus.computer({"10.3.0.1"}, true));
  Status ran = advertise_beside({"family"}, home, failing, printed,
                                [&](net::EndpointSlot) -> Task<Status> {
                                  if (!co_await until_printed(printed, 2)) co_return fail("no second try");
                                  co_return Status{};
                                });
  ASSERT_TRUE(ran) << ran.error().text();
  ASSERT_GE(printed.lines.size(), 2u);
  EXPECT_EQ(printed.lines[0].first,
            "  private group family: couldn't say it on the network: starting mDNS: binding UDP port 5353: Address "
            "already in use\n");
  EXPECT_TRUE(printed.lines[0].second);
  EXPECT_EQ(printed.lines[1], printed.lines[0]);
  EXPECT_FALSE(failing.on_io_thread) << "the announcement was made on one of the loop's threads";
}

TEST(GroupAdvertise, AnEndpointBoundAgainOnAnotherPortHasItsOpenGroupsAnnouncedAgainThere) {
  testing::TempDir dir;
  const fs::path home = dir.path() / "h";
  groups::test_support::home_with_keys(home, 1, 2);
  ASSERT_TRUE(groups::grove_create(home, "family", "desk", groups::test_support::wall_ms()));
  ASSERT_TRUE(groups::grove_invite_make(home, "family", std::nullopt, std::nullopt));
  net::MdnsFakeBus bus;
  net::MdnsNet& other = bus.computer({"10.3.0.2"});
  AdvertisePrinted printed;
  std::optional<std::uint16_t> second_port;
  std::set<net::UdpAddr> heard_at;
  Status ran = advertise_beside({"family"}, home, bus.computer({"10.3.0.1"}), printed,
                                [&](net::EndpointSlot slot) -> Task<Status> {
    if (!co_await until_printed(printed, 1)) co_return fail("nothing was announced");
    net::SecretKey key{};
    key.fill(3);
    auto again = co_await net::net_endpoint_start(key, {}, net::RelayMode::off, false);
    if (!again) co_return std::unexpected(std::move(again).error());
    for (const auto& a : again->local_addrs())
      if (a.address().is_v4() && !second_port) second_port = a.port();
    slot.set(*again);
    const bool said = co_await until_printed(printed, 2);
    auto heard = co_await net::find_groups_nearby(600ms, other);
    again->close();
    if (!said) co_return fail("not announced again after the new port");
    if (!heard || heard->size() != 1) co_return fail("the group wasn't heard once");
    heard_at = (*heard)[0].addrs;
    co_return Status{};
  });
  ASSERT_TRUE(ran) << ran.error().text();
  ASSERT_TRUE(second_port);
  EXPECT_EQ(heard_at, (std::set<net::UdpAddr>{net::UdpAddr(boost::asio::ip::make_address_v4("10.3.0.1"), *second_port)}));
}

}  // namespace
}  // namespace tovrin::app::hosting
