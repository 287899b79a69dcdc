// Opening a private group for routing, the places' cache of opened groups, and
// the place and model of a question asked of a group.
#include "cli/app/groups/grove_open.hpp"

#include <cerrno>

#include <fmt/format.h>

#include "base/encodings.hpp"
#include "base/text.hpp"
#include "cli/app/groups/grove_fetch.hpp"
#include "cli/app/groups/grove_words.hpp"
#include "cli/app/groups/lists_exchange.hpp"
#include "network/net/node_key.hpp"

namespace tovrin::app::groups {

namespace fs = std::filesystem;

namespace {

class GroveMdnsFinder final : public LocalFinder {
 public:
  GroveMdnsFinder(std::chrono::milliseconds wait, net::MdnsNet& net) : wait_(wait), net_(net) {}
  Task<std::map<NodeId, net::EndpointAddress>> find(std::set<NodeId> wanted) override {
    std::map<NodeId, net::EndpointAddress> out;
    if (wanted.empty()) co_return out;
    net::FoundHosts heard = co_await net::pairing_browse_hosts(wanted, wait_, net_);
    for (auto& [id, addrs] : heard) {
      if (!wanted.contains(id) || addrs.empty()) continue;
      net::EndpointAddress addr;
      addr.id = id;
      addr.direct.assign(addrs.begin(), addrs.end());
      out.emplace(id, std::move(addr));
    }
    co_return out;
  }

 private:
  std::chrono::milliseconds wait_;
  net::MdnsNet& net_;
};

// The local search: what the finder hears within `limit` (what it heard by then
// is all there is when it runs out).
Task<std::map<NodeId, net::EndpointAddress>> grove_local_search(std::shared_ptr<LocalFinder> finder, std::set<NodeId> wanted,
                                                           std::chrono::steady_clock::duration limit) {
  if (wanted.empty()) co_return std::map<NodeId, net::EndpointAddress>{};
  auto search = [](std::shared_ptr<LocalFinder> f, std::set<NodeId> w) -> Task<Result<std::map<NodeId, net::EndpointAddress>>> {
    co_return co_await f->find(std::move(w));
  };
  auto found = co_await with_timeout(search(std::move(finder), std::move(wanted)), limit);
  if (!found) co_return std::map<NodeId, net::EndpointAddress>{};
  co_return std::move(*found);
}

// Whether a dial to that node id at that address succeeds within 5 s.
AddressProof grove_dial_proof(net::EndpointSlot slot) {
  return [slot](net::EndpointAddress addr) -> Task<bool> {
    net::NetEndpoint endpoint = slot.get();
    if (!endpoint) co_return false;
    auto dialled = co_await with_timeout(endpoint.dial(addr, std::string(net::kHostAlpn)), std::chrono::seconds(5));
    if (!dialled) co_return false;
    const bool proven = dialled->peer() == addr.id;
    dialled->close(0, "");
    co_return proven;
  };
}

Task<Result<rings::Roster>> grove_owner_roster(fs::path home, std::string name, std::optional<net::EndpointAddress> owner,
                                               std::shared_ptr<net::PeerClient> client, std::uint64_t now) {
  co_return co_await grove_roster_fetch(std::move(home), std::move(name), std::move(owner), *client, now);
}

}  // namespace

std::shared_ptr<LocalFinder> grove_mdns_finder(std::chrono::milliseconds wait, net::MdnsNet& net) {
  return std::make_shared<GroveMdnsFinder>(wait, net);
}

std::shared_ptr<LocalFinder> grove_local_finder() { return grove_mdns_finder(std::chrono::seconds(2)); }

Task<Result<GroveOpened>> grove_open(std::string name, fs::path home, net::RelayMode relays, GroveOpenParts parts) {
  WallClock clock = parts.clock ? parts.clock : system_wall_clock();
  std::shared_ptr<LocalFinder> finder = parts.finder ? parts.finder : grove_local_finder();
  // Opening's own search runs 3 s when no relay can help find a computer.
  std::shared_ptr<LocalFinder> opening_finder =
      parts.finder ? parts.finder
                   : grove_mdns_finder(relays == net::RelayMode::off ? std::chrono::seconds(3) : std::chrono::seconds(2));
  auto key = co_await run_blocking([&] { return net::load_node_key(home); });
  if (!key) co_return std::unexpected(std::move(key).error());
  // The group's file is read before anything is bound: a group this computer
  // isn't in, or whose list is damaged, opens nothing on the network.
  auto loaded = co_await run_blocking([&]() -> Result<std::pair<GroveState, rings::Roster>> {
    GroveState state = TOVRIN_TRY(grove_state_load(home, name));
    rings::Roster roster = TOVRIN_TRY(grove_roster_decode(state));
    return std::pair{std::move(state), std::move(roster)};
  });
  if (!loaded) co_return std::unexpected(std::move(loaded).error());
  net::EndpointOptions options;
  options.secret_key = key->secret;
  options.relay_mode = relays;
  options.address_lookup = relays != net::RelayMode::off;
  auto started = co_await net::kept_endpoint_start(options);
  if (!started) co_return std::unexpected(std::move(started).error());
  net::KeptEndpoint kept = std::move(*started);
  // Until the opened group holds them, the endpoint and its keeper are this
  // opening's: dropped midway (a caller's time limit ran out), it takes both
  // with it, or the keeper would keep the endpoint for the rest of the process.
  struct DroppedWithOpening {
    net::KeptEndpoint* kept;
    ~DroppedWithOpening() {
      if (kept) net::kept_drop(*kept);
    }
  } dropped_with_opening{&kept};
  // The opened group keeps the endpoint with its running keeper for its whole
  // life: a group used for a long conversation needs it kept reachable.
  net::KeeperSettings timings{std::chrono::seconds(30), std::chrono::seconds(2), std::chrono::seconds(5),
                              std::chrono::seconds(3), std::chrono::seconds(10)};
  (void)net::kept_start_keeper(kept, std::make_shared<const std::vector<net::ServedProtocol>>(), timings,
                               parts.monitor);
  auto close_on_failure = [&](Error e) -> Task<Result<GroveOpened>> {
    co_await net::kept_close(kept);
    co_return std::unexpected(std::move(e));
  };

  const std::vector<std::string> names{name};
  const bool serving = co_await run_blocking([&] { return host_serving_groups(home, names).has_value(); });
  const NodeId self = key->public_key;
  const std::set<NodeId> wanted = grove_other_member_ids(loaded->second.members, self);

  const auto relay_deadline = std::chrono::steady_clock::now() + kRelayWait;
  const auto search_for = relays == net::RelayMode::off ? std::chrono::seconds(3) : std::chrono::seconds(2);
  std::map<NodeId, net::EndpointAddress> found = co_await grove_local_search(opening_finder, wanted, search_for + std::chrono::seconds(1));
  if (found.size() < wanted.size() && relays != net::RelayMode::off && !serving) {
    const auto left = relay_deadline - std::chrono::steady_clock::now();
    if (left > std::chrono::steady_clock::duration::zero()) co_await net::net_endpoint_online_wait(net::kept_current(kept), left);
  }
  // Heard addresses are kept only for computers that then answered a dial there.
  AddressProof prove = grove_dial_proof(net::kept_subscribe(kept));
  std::map<NodeId, net::EndpointAddress> proven;
  for (auto& [id, addr] : found)
    if (wanted.contains(id) && addr.id == id && co_await prove(addr)) proven.emplace(id, std::move(addr));
  auto seen = co_await run_blocking([&] { return grove_remember_addr(home, name, proven); });
  auto reloaded = co_await run_blocking([&] { return grove_state_load(home, name); });
  if (!reloaded) co_return co_await close_on_failure(std::move(reloaded).error());

  std::optional<net::EndpointAddress> owner;
  if (auto id = node_id_from_hex(reloaded->owner_node))
    if (auto it = seen.find(*id); it != seen.end()) owner = it->second;

  const std::uint64_t now = clock();
  co_await run_blocking([&] { (void)grove_owner_step(home, name, now); });

  auto host_client = net::peer_client_host(net::kept_subscribe(kept));
  auto grove_client = net::peer_client_grove(net::kept_subscribe(kept));
  auto roster = grove_roster_decode(*reloaded);
  if (!roster) co_return co_await close_on_failure(std::move(roster).error());

  // Where each other member is: where it was seen, else the address its roster
  // entry (or, for the owner, the group file) keeps.
  std::vector<net::EndpointAddress> members;
  for (const auto& m : roster->members) {
    if (m.node == self) continue;
    if (auto addr = roster_member_addr(*reloaded, m, seen)) members.push_back(std::move(*addr));
  }

  // The owner's list of members and the members' own signed lists are asked
  // for at once, and both are waited for: a member may hold a list newer than
  // this computer's when the owner's computer is away.
  Result<rings::Roster> refreshed = std::unexpected(Error());
  {
    std::vector<Task<void>> both;
    both.push_back([](fs::path h, std::string n, std::optional<net::EndpointAddress> o,
                      std::shared_ptr<net::PeerClient> c, std::uint64_t t, Result<rings::Roster>& out) -> Task<void> {
      out = co_await with_timeout(grove_owner_roster(std::move(h), std::move(n), std::move(o), std::move(c), t),
                                  kOwnerRosterLimit);
    }(home, name, owner, grove_client, now, refreshed));
    both.push_back([](fs::path h, std::shared_ptr<net::PeerClient> c, std::vector<net::EndpointAddress> m,
                      std::uint64_t t) -> Task<void> {
      (void)co_await grove_lists_gather(std::move(h), std::move(c), std::move(m), t);
    }(home, host_client, std::move(members), now));
    co_await join_all(std::move(both));
  }
  std::optional<std::string> note;
  if (!refreshed) {
    if (refreshed.error().os_errno() == ETIMEDOUT)
      note = fmt::format("private group {}: using the list of members this computer has; its owner's computer didn't "
                         "answer",
                         name);
    else
      note = fmt::format("private group {}: using the list of members this computer has; {}", name,
                         outside_line(refreshed.error().text()));
  }
  if (auto lapse = co_await run_blocking([&] { return grove_member_list_ran_out(home, name, clock()); }))
    note = grove_list_lapsed_text(*lapse, clock());

  auto built = co_await run_blocking([&] { return grove_routing_state_build(home, host_client, names, seen, clock); });
  if (!built) co_return co_await close_on_failure(std::move(built).error());
  OpenGrove grove = grove_models_set_finder(std::move(*built), std::move(finder));
  grove->whereabouts->prove = std::move(prove);
  dropped_with_opening.kept = nullptr;
  grove = grove_models_set_endpoint(std::move(grove), std::move(kept));
  co_return GroveOpened{std::move(grove), std::move(note)};
}

std::size_t GroveCache::opened() const {
  std::lock_guard lock(map_lock_);
  return open_.size();
}

Task<Result<OpenGrove>> GroveCache::get(std::string name, GroveOpenParts parts) {
  auto hold = co_await watch_hold(busy_);
  if (!hold) co_return std::unexpected(std::move(hold).error());
  {
    std::lock_guard lock(map_lock_);
    if (auto it = open_.find(name); it != open_.end()) co_return it->second;
  }
  const fs::path home = home_;
  const auto names = co_await run_blocking([&] { return grove_names_list(home); });
  if (std::find(names.begin(), names.end(), name) == names.end())
    co_return fail(not_in_group_words(name));
  auto opened = co_await grove_open(name, home_, relays_, std::move(parts));
  if (!opened) co_return fail(opened.error().text());
  std::lock_guard lock(map_lock_);
  if (opened->note) notes_.insert_or_assign(name, std::move(*opened->note));
  open_.emplace(name, opened->grove);
  co_return opened->grove;
}

std::optional<std::string> GroveCache::take_note(const std::string& name) {
  std::lock_guard lock(map_lock_);
  auto it = notes_.find(name);
  if (it == notes_.end()) return std::nullopt;
  std::string note = std::move(it->second);
  notes_.erase(it);
  return note;
}

Task<std::optional<OpenGrove>> GroveCache::find(std::string name) {
  auto hold = co_await watch_hold(busy_);
  if (!hold) co_return std::nullopt;
  std::lock_guard lock(map_lock_);
  if (auto it = open_.find(name); it != open_.end()) co_return it->second;
  co_return std::nullopt;
}

std::string talk_group_no_model_error(RoutingState& grove, const fs::path& home, std::string_view name) {
  if (grove.note) return *grove.note;
  return grove_none_serving_text(home, name, grove);
}

Result<std::string> grove_model_settle(const RoutingState&, std::string_view name, const std::vector<std::string>& names,
                                       const std::optional<std::string>& model, const std::string& none_text) {
  if (names.empty()) return fail(none_text);
  if (!model) return names.front();
  if (std::find(names.begin(), names.end(), *model) != names.end()) return *model;
  std::string served;
  for (const auto& n : names) served += (served.empty() ? "" : ", ") + n;
  return fail(fmt::format("no computer in private group {} serves {} right now; it serves {}", name, *model, served));
}

Task<Result<GroupQuestionPlace>> talk_resolve_group_place(fs::path home, std::string name, std::optional<std::string> model,
                                                          net::RelayMode relays, GroveOpenParts parts) {
  auto opened = co_await grove_open(name, home, relays, std::move(parts));
  if (!opened) co_return std::unexpected(std::move(opened).error());
  OpenGrove grove = std::move(opened->grove);
  const std::vector<std::string> names = co_await grove_model_names(grove);
  // The no-model words read this computer's hosting status: on the blocking runner.
  std::string none_text;
  if (names.empty()) none_text = co_await run_blocking([&] { return talk_group_no_model_error(*grove, home, name); });
  auto settled = grove_model_settle(*grove, name, names, model, none_text);
  if (!settled) {
    co_await grove_close(grove);
    co_return std::unexpected(std::move(settled).error());
  }
  co_return GroupQuestionPlace{name, std::move(*settled), std::move(grove), std::move(opened->note)};
}

}  // namespace tovrin::app::groups
