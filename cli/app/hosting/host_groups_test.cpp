// What hosting keeps of its groups: the first renewal on a member whose list ran
// out and whose owner can't be reached, and the reload route of host.sock.
#include "cli/app/hosting/host_groups.hpp"

#include <gtest/gtest.h>

#include <algorithm>

#include "cli/app/groups/group_command.hpp"
#include "cli/app/groups/grove_invites.hpp"
#include "testing/groups/grove_test_support.hpp"
#include "cli/app/groups/grove_words.hpp"

namespace tovrin::app::hosting {
namespace {

namespace fs = std::filesystem;
using groups::test_support::seeded_id;
using testing::TempDir;

// A member's home (account 5, node 3) in "fam", owned by account 1 on node 2, whose
// list was taken `age_ms` ago.
void renewal_member_home(const fs::path& owner, const fs::path& member, std::uint64_t age_ms) {
  groups::test_support::home_with_keys(owner, 1, 2);
  const std::uint64_t then = groups::test_support::wall_ms() - age_ms;
  ASSERT_TRUE(groups::grove_create(owner, "fam", "desk", then));
  groups::test_support::admit(owner, "fam", 3, "laptop", std::nullopt, then);
  groups::test_support::admit(owner, "fam", 4, "phone", std::nullopt, then);
  groups::test_support::home_with_keys(member, 5, 3);
  ASSERT_TRUE(groups::grove_state_save(member, "fam", groups::grove_state_load(owner, "fam").value()));
}

class HostGroupsTest : public ::testing::Test {
 protected:
  void SetUp() override { rt = std::move(*Runtime::create({2, 2})); }
  void TearDown() override { rt->shutdown(); }

  // One renewal tick on an endpoint of node key `node`, run to its end.
  Status one_tick(const std::shared_ptr<HostGroups>& hg, std::uint8_t node) {
    return rt->block_on([&]() -> Task<Status> {
      net::SecretKey key{};
      key.fill(node);
      std::vector<std::string> none;
      auto bound = co_await net::net_endpoint_start(key, none, net::RelayMode::off, false);
      if (!bound) co_return std::unexpected(bound.error());
      net::EndpointSlot slot(*bound);
      auto grove_client = net::peer_client_grove(slot);
      RosterRenewalMemory memory;
      co_await roster_renewal_tick(hg, slot, *grove_client, net::peer_client_host(slot), memory);
      bound->close();
      co_return Status{};
    }());
  }

  std::unique_ptr<Runtime> rt;
};

TEST_F(HostGroupsTest, TheFirstRenewalSaysTheListRanOutAndWhyItWasntFetched) {
  TempDir dir;
  const fs::path member = dir.path() / "m";
  renewal_member_home(dir.path() / "o", member, 4 * 86'400'000ull);
  auto hg = host_groups_make(member, {"fam"}, seeded_id(3), std::make_shared<SharingTable>(), std::nullopt);
  auto started = host_groups_start(*hg, member / "none.gguf", false);
  ASSERT_TRUE(started) << started.error().text();
  EXPECT_TRUE(started->empty()) << "a list that ran out admits no one";
  ::testing::internal::CaptureStdout();
  ::testing::internal::CaptureStderr();
  Status ran = one_tick(hg, 3);
  const std::string out = ::testing::internal::GetCapturedStdout();
  const std::string err = ::testing::internal::GetCapturedStderr();
  ASSERT_TRUE(ran) << ran.error().text();
  EXPECT_NE(out.find("] (-_-)  private group fam is waiting for desk: its list of members ran out "), std::string::npos)
      << out;
  EXPECT_TRUE(err.starts_with("  private group fam: could not fetch the roster (")) << err;
  EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 1);
  EXPECT_TRUE(fs::exists(member / "endpoint.json"));
  EXPECT_FALSE(hg->allowlist->contains(seeded_id(4)));
}

// The owner's computer fetches nothing, so it prints no fetch failure, also when
// renewing its own list fails (the lists task tells that in its own words).
TEST_F(HostGroupsTest, TheOwnersComputerSaysNoFetchFailureWhenItsRenewalFails) {
  TempDir dir;
  const fs::path owner = dir.path() / "o";
  groups::test_support::home_with_keys(owner, 1, 2);
  // Made two hours ago: the list is due for its hourly renewal.
  ASSERT_TRUE(groups::grove_create(owner, "fam", "desk", groups::test_support::wall_ms() - 2 * 3'600'000ull));
  const std::string before = groups::grove_state_load(owner, "fam").value().roster;
  // A folder where the group file's lock belongs: the renewal can't take the lock.
  std::error_code ec;
  fs::remove(owner / "groves" / "fam.lock", ec);
  ASSERT_TRUE(fs::create_directory(owner / "groves" / "fam.lock"));
  auto hg = host_groups_make(owner, {"fam"}, seeded_id(2), std::make_shared<SharingTable>(), std::nullopt);
  ASSERT_TRUE(host_groups_start(*hg, owner / "none.gguf", false));
  ::testing::internal::CaptureStdout();
  ::testing::internal::CaptureStderr();
  Status ran = one_tick(hg, 2);
  (void)::testing::internal::GetCapturedStdout();
  const std::string err = ::testing::internal::GetCapturedStderr();
  ASSERT_TRUE(ran) << ran.error().text();
  EXPECT_EQ(groups::grove_state_load(owner, "fam").value().roster, before) << "the renewal was to fail";
  EXPECT_EQ(err, "");
}

TEST_F(HostGroupsTest, TheReloadRouteRebuildsFromTheFilesAtOnce) {
  TempDir dir;
  const fs::path owner = dir.path() / "o";
  renewal_member_home(owner, dir.path() / "m", 0);
  auto sharing = std::make_shared<SharingTable>();
  auto hg = host_groups_make(owner, {"fam"}, seeded_id(2), sharing, seeded_id(9));
  ASSERT_TRUE(host_groups_start(*hg, owner / "none.gguf", false));
  EXPECT_TRUE(hg->allowlist->contains(seeded_id(3)));
  EXPECT_TRUE(hg->allowlist->contains(seeded_id(9)));
  EXPECT_TRUE(sharing->contains(seeded_id(3)));
  ASSERT_TRUE(groups::grove_member_remove(owner, "fam", "laptop", groups::test_support::wall_ms()));
  EXPECT_TRUE(hg->allowlist->contains(seeded_id(3))) << "nothing changes until it is asked";
  auto routes = host_socket_routes_with_groups(std::make_shared<HostService>(), hg);
  auto found = routes->find("POST", groups::kHostReloadPath);
  ASSERT_TRUE(found.handler);
  auto answer = rt->block_on([&]() -> Task<Result<http::ServerResponse>> {
    http::ServerRequest request;  // a named value: g++ 12 frees a temporary inside co_await twice
    co_return co_await (*found.handler)(std::move(request));
  }());
  ASSERT_TRUE(answer) << answer.error().text();
  EXPECT_EQ(answer->status, 200);
  EXPECT_FALSE(hg->allowlist->contains(seeded_id(3)));
  EXPECT_TRUE(hg->allowlist->contains(seeded_id(4)));
  EXPECT_FALSE(sharing->contains(seeded_id(3)));
}

}  // namespace
}  // namespace tovrin::app::hosting
