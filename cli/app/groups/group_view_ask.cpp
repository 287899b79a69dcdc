// Asking every computer of this computer's groups what it serves, for the groups
// view, and `tovrin group` alone printing the view in words or JSON.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <memory>

#include "base/json.hpp"
#include "base/runtime.hpp"
#include "cli/app/groups/group_view.hpp"
#include "cli/app/groups/grove_models.hpp"
#include "cli/app/groups/grove_file.hpp"
#include "cli/app/groups/grove_open.hpp"
#include "cli/app/groups/grove_routing.hpp"
#include "network/net/node_key.hpp"
#include "network/net/peer_client.hpp"
#include "cli/app/hosting/host_events.hpp"
#include "cli/app/terminal/terminal.hpp"

namespace tovrin::app::groups {
namespace fs = std::filesystem;

namespace {

constexpr std::chrono::milliseconds gva_kLocalSearch{1500};
constexpr std::chrono::seconds gva_kRelayOnlineWait{2};
constexpr std::chrono::seconds gva_kAskLimit{3};

// Every member computer of the view's groups but this one, once each, with
// where it is reached as its group file says; and the groups whose files read.
struct ReachTargets {
  std::map<NodeId, net::EndpointAddress> addrs;
  std::set<std::string> groups;
};

ReachTargets reach_targets(const fs::path& home, const std::vector<std::string>& names) {
  ReachTargets t;
  const std::set<std::string> wanted(names.begin(), names.end());
  const auto self = this_node_id(home);
  for (const auto& loaded : grove_groups_read(home)) {
    if (!wanted.contains(loaded.name)) continue;
    t.groups.insert(loaded.name);
    const auto seen = grove_seen_addrs(loaded.state);
    for (const auto& m : loaded.roster.members) {
      if (self && m.node == *self) continue;
      if (t.addrs.contains(m.node)) continue;
      if (auto addr = roster_member_addr(loaded.state, m, seen)) t.addrs.emplace(m.node, *addr);
    }
  }
  return t;
}

void gva_add_direct(net::EndpointAddress& to, const net::EndpointAddress& heard) {
  for (const auto& d : heard.direct)
    if (std::find(to.direct.begin(), to.direct.end(), d) == to.direct.end()) to.direct.push_back(d);
}

void gva_print_out(const std::string& text) {
  write_stdout(text);
}

}  // namespace

Task<GroveView> groveview_render(GroveView view, net::RelayMode relays, fs::path home,
                                 std::optional<net::NetEndpoint> through, std::shared_ptr<LocalFinder> finder) {
  // In no group there is no one to ask and nothing to save.
  if (view.groups.empty()) co_return view;
  // A second endpoint under the same node key would take this computer's place
  // at the relay and the address lookup from the one already open.
  std::optional<net::NetEndpoint> own;
  if (!through) {
    auto key = co_await run_blocking([&] { return net::load_node_key(home); });
    if (!key) co_return view;
    // Only dials: nothing is served on this endpoint, so nothing needs letting in.
    std::vector<std::string> none;
    auto started = co_await net::net_endpoint_start(key->secret, none, relays, relays != net::RelayMode::off);
    if (!started) co_return view;
    own = std::move(*started);
  }
  net::NetEndpoint* endpoint = through ? &*through : &*own;
  std::vector<std::string> names;
  for (const auto& g : view.groups) names.push_back(g.name);
  // The local search listens for every computer asked below: those of the
  // group files that read, whether or not another group's list can be read.
  ReachTargets targets = co_await run_blocking([&] { return reach_targets(home, names); });
  std::set<NodeId> wanted;
  for (const auto& [id, addr] : targets.addrs) wanted.insert(id);
  if (!finder) finder = grove_mdns_finder(gva_kLocalSearch);

  // The local search and the relay wait side by side.
  auto heard = std::make_shared<std::map<NodeId, net::EndpointAddress>>();
  {
    std::vector<Task<void>> both;
    if (!wanted.empty())
      both.push_back([](std::shared_ptr<LocalFinder> finder, std::set<NodeId> wanted,
                        std::shared_ptr<std::map<NodeId, net::EndpointAddress>> into) -> Task<void> {
        *into = co_await finder->find(std::move(wanted));
      }(finder, wanted, heard));
    if (relays != net::RelayMode::off) both.push_back(net::net_endpoint_online_wait(*endpoint, gva_kRelayOnlineWait));
    co_await join_all(std::move(both));
  }
  for (auto& [id, addr] : targets.addrs)
    if (auto h = heard->find(id); h != heard->end()) gva_add_direct(addr, h->second);

  // Every computer at once, each with its own limit; an answer belongs to the
  // node id it was asked under, which the connection's handshake proved.
  auto client = net::peer_client_host(net::EndpointSlot(*endpoint));
  client->connect_timeout = std::chrono::seconds(10);
  std::vector<std::pair<NodeId, net::EndpointAddress>> asked(targets.addrs.begin(), targets.addrs.end());
  std::vector<std::optional<ReachAnswer>> answers(asked.size());
  std::vector<Task<void>> asks;
  for (std::size_t i = 0; i < asked.size(); ++i)
    asks.push_back([](std::shared_ptr<net::PeerClient> c, net::EndpointAddress to,
                      std::optional<ReachAnswer>& slot) -> Task<void> {
      auto [id, brief] = co_await host_models_brief(*c, std::move(to), gva_kAskLimit);
      (void)id;
      if (brief) slot = ReachAnswer{std::move(brief->ids), std::move(brief->species), brief->hidden};
    }(client, asked[i].second, answers[i]));
  co_await join_all(std::move(asks));
  std::map<NodeId, std::optional<ReachAnswer>> by_node;
  for (std::size_t i = 0; i < asked.size(); ++i) by_node.emplace(asked[i].first, std::move(answers[i]));
  groveview_apply_answers(view, targets.groups, by_node);
  client.reset();
  if (own) own->close();
  const GroveView saved = view;
  (void)co_await run_blocking([&] {
    groves_reach_save(home, saved, hosting::unix_now_ms());
    return true;
  });
  co_return view;
}

Task<Status> group_view_command(fs::path home, bool plain, bool json_out) {
  (void)plain;
  GroveView view = co_await run_blocking([&] { return groups_view_now(home); });
  view = co_await groveview_render(std::move(view), net::RelayMode::tovrin, home);
  if (json_out) gva_print_out(json::dump_compact(groups_json(view)) + "\n");
  else gva_print_out(groups_status_text(view));
  co_return Status{};
}

}  // namespace tovrin::app::groups
