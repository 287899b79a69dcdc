// A private group opened for routing: its whereabouts, owners table, hosting
// facts and the building of its routing state.
#include "cli/app/groups/grove_routing.hpp"
#include "cli/app/groups/pool.hpp"

#include <cstdlib>

#include "base/encodings.hpp"
#include "cli/agent/profile.hpp"
#include "cli/app/groups/grove_words.hpp"
#include "cli/app/hosting/host_events.hpp"
#include "cli/app/hosting/state_line.hpp"

namespace tovrin::app::groups {

namespace fs = std::filesystem;

WallClock system_wall_clock() { return hosting::unix_now_ms; }

SteadyClock system_steady_clock() {
  return [] { return std::chrono::steady_clock::now(); };
}

std::vector<net::EndpointAddress> whereabouts_snapshot(const Whereabouts& table) {
  std::lock_guard lock(table.addresses_lock);
  return table.addresses;
}

std::optional<net::EndpointAddress> whereabouts_address_of(const Whereabouts& table, const NodeId& id) {
  std::lock_guard lock(table.addresses_lock);
  for (const auto& a : table.addresses)
    if (a.id == id) return a;
  return std::nullopt;
}

void whereabouts_mark_answered(Whereabouts& table, const NodeId& id) {
  std::lock_guard lock(table.answered_lock);
  table.answered.insert(id);
}

void whereabouts_mark_changed(Whereabouts& table) { table.changed.store(true); }

namespace {

// Two addresses of one computer are the same when their sets of addresses are:
// relays, direct addresses and the addresses of other kinds alike.
bool grove_same_addr(const net::EndpointAddress& a, const net::EndpointAddress& b) {
  if (a.id != b.id) return false;
  std::set<std::string> ra(a.relays.begin(), a.relays.end()), rb(b.relays.begin(), b.relays.end());
  if (ra != rb) return false;
  auto direct_words = [](const net::EndpointAddress& x) {
    std::set<std::string> out;
    for (const auto& d : x.direct) out.insert(d.address().to_string() + ":" + std::to_string(d.port()));
    return out;
  };
  if (direct_words(a) != direct_words(b)) return false;
  const std::set<net::CustomAddr> ca(a.custom.begin(), a.custom.end()), cb(b.custom.begin(), b.custom.end());
  return ca == cb;
}

}  // namespace

Task<std::vector<net::EndpointAddress>> grove_find_hosts(std::shared_ptr<Whereabouts> table, std::set<NodeId> failed) {
  std::vector<net::EndpointAddress> changed;
  if (!table->finder) co_return changed;
  std::set<NodeId> wanted;
  {
    std::lock_guard lock(table->answered_lock);
    for (const auto& id : failed)
      if (table->answered.contains(id)) wanted.insert(id);
  }
  if (wanted.empty()) co_return changed;
  {
    std::lock_guard lock(table->lookup_lock);
    const auto now = table->steady();
    if (table->last_lookup && now - *table->last_lookup < kRediscoverEvery) co_return changed;
    table->last_lookup = now;
  }
  std::map<NodeId, net::EndpointAddress> found = co_await table->finder->find(std::move(wanted));
  // What the local network says is only a hint: an address is taken once a dial
  // to that node id there succeeded, which proves the computer holds the key.
  std::map<NodeId, net::EndpointAddress> proven;
  for (auto& [id, addr] : found) {
    if (addr.id != id) continue;
    if (auto current = whereabouts_address_of(*table, id); current && grove_same_addr(*current, addr)) continue;
    if (table->prove && co_await table->prove(addr)) proven.emplace(id, std::move(addr));
  }
  {
    std::lock_guard lock(table->addresses_lock);
    for (auto& entry : table->addresses) {
      auto it = proven.find(entry.id);
      if (it == proven.end() || grove_same_addr(entry, it->second)) continue;
      entry = it->second;
      changed.push_back(entry);
    }
  }
  if (table->home && !changed.empty()) {
    std::map<NodeId, net::EndpointAddress> by_id;
    for (const auto& a : changed) by_id.emplace(a.id, a);
    const fs::path home = *table->home;
    const std::vector<std::string> groups = table->groups;
    co_await run_blocking([&] {
      for (const auto& name : groups) (void)grove_remember_addr(home, name, by_id);
    });
  }
  co_return changed;
}

std::map<NodeId, net::EndpointAddress> grove_remember_addr(const fs::path& home, std::string_view name,
                                                        const std::map<NodeId, net::EndpointAddress>& addresses) {
  auto state = grove_state_load(home, name);
  if (!state) return addresses;
  std::map<NodeId, net::EndpointAddress> stored = grove_seen_addrs(*state);
  if (!addresses.empty()) {
    [&] {
      auto lock = grove_file_lock(home, name);
      if (!lock) return;
      auto again = grove_state_load(home, name);
      if (!again) return;
      for (const auto& [id, addr] : addresses) again->seen[rings_hex_encode(id)] = net::address_text(addr);
      (void)grove_state_save(home, name, *again);
    }();
  }
  for (const auto& [id, addr] : addresses) stored.insert_or_assign(id, addr);
  return stored;
}

std::map<NodeId, MemberRelation> grove_member_relations(const fs::path& home, const std::vector<std::string>& names) {
  std::optional<NodeId> self;
  if (auto id = this_node_id(home)) self = *id;
  std::map<NodeId, MemberRelation> relations;
  for (const auto& name : names) {
    auto state = grove_state_load(home, name);
    if (!state) continue;
    auto roster = grove_roster_decode(*state);
    if (!roster) continue;
    const rings::RosterMember* own = self ? rings::roster_member_find(*roster, *self) : nullptr;
    for (const auto& m : roster->members) {
      auto id = node_id_valid(m.node);
      if (!id || (self && *id == *self)) continue;
      MemberRelation r;
      if (!own || roster->version == 1) r.kind = MemberRelation::Kind::undetermined;
      else if (m.friend_name == own->friend_name) r.kind = MemberRelation::Kind::same;
      else if (own->friend_name && !m.friend_name) r.kind = MemberRelation::Kind::owner;
      else {
        r.kind = MemberRelation::Kind::friend_;
        r.friend_name = *m.friend_name;
      }
      relations.emplace(*id, std::move(r));
    }
  }
  return relations;
}

Whose whose_of_relation(const MemberRelation& relation) {
  switch (relation.kind) {
    case MemberRelation::Kind::same: return {Whose::Kind::yours, {}};
    case MemberRelation::Kind::owner: return {Whose::Kind::owners, {}};
    case MemberRelation::Kind::friend_: return {Whose::Kind::friend_, relation.friend_name};
    case MemberRelation::Kind::undetermined: break;
  }
  return {Whose::Kind::unknown, {}};
}

Whose whose_of(const RoutingState& state, const NodeId& node) {
  auto it = state.owners.find(node);
  return it == state.owners.end() ? Whose{} : it->second;
}

Result<std::vector<MemberRecord>> net_group_members(const fs::path& home, const std::vector<std::string>& names) {
  const NodeId self = TOVRIN_TRY(this_node_id(home));
  std::vector<MemberRecord> out;
  std::set<NodeId> listed;
  for (const auto& name : names) {
    const GroveState state = TOVRIN_TRY(grove_state_load(home, name));
    const rings::Roster roster = TOVRIN_TRY(grove_roster_decode(state));
    for (const auto& m : roster.members) {
      if (m.node == self || !listed.insert(m.node).second) continue;
      out.push_back({m.label, m.addr, m.friend_name, m.node});
    }
  }
  return out;
}

Result<std::vector<MemberRecord>> grove_live_members(const fs::path& home, const std::vector<std::string>& names,
                                                     std::uint64_t now_ms) {
  std::vector<std::string> kept;
  for (const auto& name : names) {
    GroveState state = TOVRIN_TRY(grove_state_load(home, name));
    // A damaged roster hasn't run out: the group is kept, and reading its
    // members then gives the damage's words.
    if (auto roster = grove_roster_decode(state); roster && grove_list_lapsed(*roster, state.list_since_ms, now_ms))
      continue;
    kept.push_back(name);
  }
  return net_group_members(home, kept);
}

namespace {

std::optional<hosting::HostStatusView> grove_serving_status(const fs::path& home, const std::vector<std::string>& names) {
  auto status = hosting::host_status_running(home, system_wall_clock()());
  if (!status) return std::nullopt;
  if (status->phase != HostPhase::Serving && status->phase != HostPhase::Paused) return std::nullopt;
  if (!status->model || !status->engine) return std::nullopt;
  for (const auto& g : status->groves)
    if (std::find(names.begin(), names.end(), g) != names.end()) return status;
  return std::nullopt;
}

}  // namespace

std::optional<CurrentModel> host_serving_groups(const fs::path& home, const std::vector<std::string>& names) {
  auto status = grove_serving_status(home, names);
  if (!status) return std::nullopt;
  return CurrentModel{*status->model, *status->engine};
}

std::set<NodeId> grove_other_member_ids(const std::vector<rings::RosterMember>& members, const NodeId& self) {
  std::set<NodeId> out;
  for (const auto& m : members)
    if (auto id = node_id_valid(m.node); id && *id != self) out.insert(*id);
  return out;
}

Result<OpenGrove> grove_routing_state_build(const fs::path& home, std::shared_ptr<net::PeerClient> host_client,
                                            const std::vector<std::string>& names,
                                            const std::map<NodeId, net::EndpointAddress>& seen, WallClock clock) {
  const std::uint64_t now = clock();
  std::map<std::string, std::string> owners_addr;
  for (const auto& name : names) {
    const GroveState state = TOVRIN_TRY(grove_state_load(home, name));
    owners_addr[state.owner_node] = state.owner_addr;
  }
  const std::vector<MemberRecord> members = TOVRIN_TRY(grove_live_members(home, names, now));
  auto grove = std::make_shared<RoutingState>();
  grove->names = names;
  std::vector<net::EndpointAddress> seed;
  for (const auto& m : members) {
    auto id = node_id_valid(m.node);
    if (!id) continue;
    grove->member_labels[*id] = m.label;
    if (auto it = seen.find(*id); it != seen.end()) {
      seed.push_back(it->second);
      continue;
    }
    std::string text = m.addr;
    if (text.empty())
      if (auto it = owners_addr.find(rings_hex_encode(*id)); it != owners_addr.end()) text = it->second;
    seed.push_back(endpoint_addr_from_text(*id, text));
  }
  for (const auto& name : names)
    if (auto lapse = grove_member_list_ran_out(home, name, now)) {
      grove->note = grove_list_lapsed_text(*lapse, now);
      break;
    }
  auto table = std::make_shared<Whereabouts>();
  table->home = home;
  table->groups = names;
  table->addresses = std::move(seed);
  grove->whereabouts = std::move(table);
  grove->current = host_serving_groups(home, names);
  if (grove->current) {
    if (auto status = grove_serving_status(home, names)) {
      grove->current_window = status->context;
      if (status->family) grove->current_family = agent::normalize_model_family(*status->family);
      grove->current_vision = status->vision;
      grove->sharing = status->sharing;
      if (status->sharing && status->sharing->socket && !status->sharing->socket->empty())
        grove->host_socket = fs::path(*status->sharing->socket);
    }
  }
  grove->peers = grove_peer_names(home, names, now);
  for (const auto& [id, relation] : grove_member_relations(home, names)) grove->owners.emplace(id, whose_of_relation(relation));
  grove->home = home;
  grove->pool = pool_table_new(grove->steady);
  grove->clock = std::move(clock);
  grove->host_client = std::move(host_client);
  return grove;
}

OpenGrove grove_models_set_finder(OpenGrove grove, std::shared_ptr<LocalFinder> finder) {
  if (grove->whereabouts.use_count() != 1) {
    std::fputs("internal error: set before the hosts are shared\n", stderr);
    std::abort();
  }
  grove->whereabouts->finder = std::move(finder);
  return grove;
}

OpenGrove grove_models_set_endpoint(OpenGrove grove, net::KeptEndpoint endpoint) {
  grove->endpoint = std::move(endpoint);
  return grove;
}

Task<void> grove_close(OpenGrove grove) {
  if (!grove || !grove->endpoint) co_return;
  net::KeptEndpoint kept = std::move(*grove->endpoint);
  grove->endpoint.reset();
  co_await net::kept_close(std::move(kept));
}

Task<bool> pool_find_again(OpenGrove grove, std::optional<NodeId> node) {
  if (!node) co_return false;
  net::net_host_forget(*grove->host_client, *node);
  whereabouts_mark_changed(*grove->whereabouts);
  std::set<NodeId> one{*node};
  co_return !(co_await grove_find_hosts(grove->whereabouts, std::move(one))).empty();
}

}  // namespace tovrin::app::groups
