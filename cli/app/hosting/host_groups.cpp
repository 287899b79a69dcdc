// The served groups on a hosting computer: their tables, the reload route of
// host.sock, and the roster renewal task.
#include "cli/app/hosting/host_groups.hpp"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <map>

#include "base/files.hpp"
#include "base/text.hpp"
#include "cli/app/groups/group_command.hpp"
#include "cli/app/groups/friends_state.hpp"
#include "cli/app/groups/give_take_exchange.hpp"
#include "cli/app/groups/grove_fetch.hpp"
#include "cli/app/groups/grove_roster.hpp"
#include "cli/app/hosting/host_events.hpp"
#include "cli/app/groups/grove_words.hpp"
#include "cli/app/groups/lists_exchange.hpp"
#include "cli/app/hosting/engine_launch.hpp"
#include "network/net/listening_watch.hpp"
#include "network/net/peer_client.hpp"

namespace tovrin::app::hosting {
namespace fs = std::filesystem;
namespace {

constexpr auto kGroupsRenewEvery = std::chrono::seconds(30);

void renewal_line(const std::string& text, bool to_stderr) {
  std::FILE* to = to_stderr ? stderr : stdout;
  std::fwrite(text.data(), 1, text.size(), to);
  std::fflush(to);
}

// One group's roster brought up to date: the owner's own list renewed, another's fetched.
// Nothing is fetched on the owner's computer, so nothing there fails as a fetch: a
// renewal that fails is told by the lists task, in its own words, at its next pass.
Task<Status> renewal_fetch(const HostGroups& hg, const std::string& name, net::PeerClient& client) {
  const std::uint64_t now = unix_now_ms();
  fs::path home = hg.home;
  const bool owned = co_await run_blocking([&] {
    if (!groups::grove_is_owner(home, name)) return false;
    (void)groups::grove_owner_step(home, name, now);
    return true;
  });
  if (owned) co_return Status{};
  std::string group = name;
  std::optional<net::EndpointAddress> owner;
  auto fetched = co_await groups::grove_roster_fetch(std::move(home), std::move(group), std::move(owner), client, now);
  if (!fetched) co_return std::unexpected(std::move(fetched).error());
  co_return Status{};
}

}  // namespace

std::shared_ptr<HostGroups> host_groups_make(fs::path home, std::vector<std::string> groups, const net::NodeId& self,
                                             std::shared_ptr<SharingTable> sharing,
                                             std::optional<net::NodeId> also_admit) {
  auto hg = std::make_shared<HostGroups>();
  hg->home = std::move(home);
  hg->groups = std::move(groups);
  hg->self = self;
  hg->sharing = std::move(sharing);
  auto keeper = std::make_shared<groups::AllowlistKeeper>();
  keeper->groups = hg->groups;
  keeper->allowlist = hg->allowlist;
  keeper->also_admit = also_admit;
  hg->grove.keeper = keeper;
  hg->grove.home = hg->home;
  hg->grove.on_join = [](const std::string& group, const groups::Joined& joined) {
    groups::join_notice_print(group, joined);
  };
  return hg;
}

Result<std::set<net::NodeId>> group_members_now(const fs::path& home, const std::vector<std::string>& groups) {
  return groups::grove_allowed_computers(home, groups, unix_now_ms());
}

Result<std::set<net::NodeId>> host_groups_start(HostGroups& hg, const fs::path& model_file, bool vision_served) {
  TOVRIN_TRY_STATUS(groups::grove_served_check(hg.home, hg.groups));
  auto state = TOVRIN_TRY(groups::friends_open_for_hosting(hg.home, hg.groups, model_file, vision_served));
  hg.friends = std::move(state.friends);
  hg.hours = std::move(state.hours);
  std::weak_ptr<SharingTable> sharing = hg.sharing;
  std::weak_ptr<groups::Friends> friends = hg.friends;
  hg.grove.keeper->host_tables = [sharing, friends](const groups::People& people) {
    if (auto table = sharing.lock()) table->sharing_table_replace(std::set<PeerNode>(people.own.begin(), people.own.end()));
    if (auto f = friends.lock()) friends_set_people(*f, people);
  };
  host_groups_rebuild(hg);
  std::set<net::NodeId> allowed = TOVRIN_TRY(group_members_now(hg.home, hg.groups));
  if (hg.grove.keeper->also_admit) allowed.insert(*hg.grove.keeper->also_admit);
  return allowed;
}

void host_groups_rebuild(const HostGroups& hg) { groups::grove_allowlist_update(hg.grove); }

std::shared_ptr<const http::Router> host_socket_routes_with_groups(std::shared_ptr<HostService> service,
                                                                   std::shared_ptr<HostGroups> hg) {
  auto router = std::make_shared<http::Router>();
  router->add("POST", std::string(groups::kHostReloadPath), [hg](http::ServerRequest) -> Task<http::ServerResponse> {
    co_await run_blocking([&] { host_groups_rebuild(*hg); });
    co_return http::text_response(200, "{\"reloaded\":true}", "application/json");
  });
  router->add_prefix("*", "/", [service](http::ServerRequest request) -> Task<http::ServerResponse> {
    co_return co_await host_answer(service, std::move(request), HostPeer{std::nullopt, true});
  });
  return router;
}

std::shared_ptr<const net::PeerRouter> host_peer_routes_with_groups(std::shared_ptr<HostService> service,
                                                                    std::shared_ptr<HostGroups> hg) {
  auto router = std::make_shared<net::PeerRouter>();
  groups::grove_lists_route(*router, hg->grove);
  groups::give_take_route(*router, hg->home);
  router->add_prefix("*", "/", [service](http::ServerRequest request, net::RemotePeer peer) -> Task<http::ServerResponse> {
    co_return co_await host_answer(service, std::move(request), HostPeer{peer.id, false});
  });
  return router;
}

Task<void> roster_renewal_tick(std::shared_ptr<HostGroups> hg, net::EndpointSlot slot, net::PeerClient& client,
                               std::shared_ptr<net::PeerClient> host_client, RosterRenewalMemory& memory) {
  auto& last_fetch_error = memory.last_fetch_error;
  auto& lapsed_groups = memory.lapsed_groups;
  auto& endpoint_written = memory.endpoint_written;
  for (const auto& name : hg->groups) {
    Status fetched = co_await renewal_fetch(*hg, name, client);
    if (!fetched) {
      // The owner's computer's own words may be in it: no control reaches the terminal.
      const std::string text = outside_line(fetched.error().text());
      auto [it, fresh] = last_fetch_error.try_emplace(name, text);
      if (fresh || it->second != text) {
        it->second = text;
        renewal_line(fmt::format("  private group {}: could not fetch the roster ({})\n", name, text), true);
      }
    } else {
      last_fetch_error.erase(name);
    }
    const std::uint64_t now = unix_now_ms();
    const fs::path home = hg->home;
    auto lapse = co_await run_blocking([&] { return groups::grove_member_list_ran_out(home, name, now); });
    if (lapse) {
      if (lapsed_groups.insert(name).second)
        renewal_line(fmt::format("{} (-_-)  {}\n", host_log_stamp(), groups::grove_list_lapsed_text(*lapse, now)),
                     false);
    } else if (lapsed_groups.erase(name)) {
      renewal_line(fmt::format("{} (o_o)  private group {}: its list of members is renewed\n", host_log_stamp(), name),
                   false);
    }
  }
  co_await run_blocking([&] { host_groups_rebuild(*hg); });
  {
    // The person's other computers get this one's give-and-take and give theirs.
    const std::uint64_t now = unix_now_ms();
    const fs::path home = hg->home;
    auto own = co_await run_blocking([&] { return groups::give_take_own_addresses(home, hg->groups, now); });
    co_await groups::give_take_exchange_all(home, now, host_client, std::move(own));
  }
  // endpoint.json in the home folder names where this computer is reached now.
  const std::string address = net::net_endpoint_addr_json(slot.get());
  if (address != endpoint_written) {
    net::NetEndpoint current = slot.get();
    auto written = co_await run_blocking([&] { return net::write_endpoint_json(hg->home, current); });
    if (written) endpoint_written = address;
  }
}

Task<void> roster_renewal_run(std::shared_ptr<HostGroups> hg, net::EndpointSlot slot) {
  auto grove_client = net::peer_client_grove(slot);
  auto host_client = net::peer_client_host(slot);
  RosterRenewalMemory memory;
  for (;;) {
    // A tick every 30 s from the start of the last one; one that took longer is
    // followed by the next at once (ticks never overlap).
    const auto tick_started = std::chrono::steady_clock::now();
    co_await roster_renewal_tick(hg, slot, *grove_client, host_client, memory);
    const auto left = tick_started + kGroupsRenewEvery - std::chrono::steady_clock::now();
    if (!co_await sleep_for(std::max(left, std::chrono::steady_clock::duration::zero()))) co_return;
  }
}

HostTaskHandle roster_renewal_start(Executor ex, std::shared_ptr<HostGroups> groups, net::EndpointSlot slot) {
  return host_task_start(std::move(ex), roster_renewal_run(std::move(groups), std::move(slot)));
}

}  // namespace tovrin::app::hosting
