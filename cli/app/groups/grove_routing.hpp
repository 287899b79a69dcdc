// A private group opened for routing: where each member computer was last
// reached (and looking for it again on the local network), whose computer each
// member is, this computer's own hosting facts for the group, and the state the
// group's models table keeps.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.hpp"
#include "base/runtime.hpp"
#include "cli/app/groups/friends.hpp"
#include "cli/app/groups/grove_file.hpp"
#include "cli/app/groups/grove_roster.hpp"
#include "cli/app/hosting/status.hpp"
#include "network/net/keeper.hpp"
#include "network/net/peer_client.hpp"

namespace tovrin::app::groups {

/// Milliseconds since 1970; the system clock, or a test's.
using WallClock = std::function<std::uint64_t()>;
/// A monotonic clock; the steady clock, or a test's.
using SteadyClock = std::function<std::chrono::steady_clock::time_point()>;

WallClock system_wall_clock();
SteadyClock system_steady_clock();

/// One model served by one member computer.
struct HostModelEntry {
  std::string id;
  std::optional<std::string> family;
  std::optional<std::uint32_t> window;
  net::EndpointAddress host;
  std::optional<bool> vision;
  bool operator==(const HostModelEntry&) const = default;
};

/// Looks for computers on the local network. `find` yields the addresses it
/// heard for the wanted node ids (never others); it never fails.
class LocalFinder {
 public:
  virtual ~LocalFinder() = default;
  virtual Task<std::map<NodeId, net::EndpointAddress>> find(std::set<NodeId> wanted) = 0;
};

/// Whether a computer answers at an address heard for it: a dial to that node
/// id there succeeded. Only proven addresses are used and remembered.
using AddressProof = std::function<Task<bool>(net::EndpointAddress)>;

/// Where the member computers of an opened group were last reached. Each of
/// its three locks guards one field, none is held with another or across a wait.
struct Whereabouts {
  std::optional<std::filesystem::path> home;  // none: found addresses stay in memory
  std::vector<std::string> groups;
  std::shared_ptr<LocalFinder> finder;  // installed once, after opening
  AddressProof prove;                   // none: nothing heard is taken
  SteadyClock steady = system_steady_clock();

  mutable std::mutex addresses_lock;  // "whereabouts lock" (addresses)
  std::vector<net::EndpointAddress> addresses;
  mutable std::mutex lookup_lock;  // "whereabouts lock" (last lookup)
  std::optional<std::chrono::steady_clock::time_point> last_lookup;
  mutable std::mutex answered_lock;  // "whereabouts lock" (answered)
  std::set<NodeId> answered;
  std::atomic<bool> changed{false};
};

/// The least time between two searches of one table.
inline constexpr std::chrono::seconds kRediscoverEvery{15};

std::vector<net::EndpointAddress> whereabouts_snapshot(const Whereabouts& table);
std::optional<net::EndpointAddress> whereabouts_address_of(const Whereabouts& table, const NodeId& id);
void whereabouts_mark_answered(Whereabouts& table, const NodeId& id);
void whereabouts_mark_changed(Whereabouts& table);
/// Looks on the local network for the failed computers that have answered
/// before, at most once every 15 s per table; the heard addresses a dial
/// proved replace the entries and are written into the group files. Gives the
/// entries that changed, as they are now.
Task<std::vector<net::EndpointAddress>> grove_find_hosts(std::shared_ptr<Whereabouts> table, std::set<NodeId> failed);

/// Writes `addresses` into the group file's "seen" map (under its lock, whole,
/// by temporary file and rename) and gives the stored addresses with them laid
/// over. Nothing is written for an empty map or a file that doesn't load.
/// Blocking.
std::map<NodeId, net::EndpointAddress> grove_remember_addr(const std::filesystem::path& home, std::string_view name,
                                                        const std::map<NodeId, net::EndpointAddress>& addresses);

/// How a member computer relates to this one.
struct MemberRelation {
  enum class Kind { friend_, same, owner, undetermined };
  Kind kind = Kind::undetermined;
  std::string friend_name;  // friend_ only
  bool operator==(const MemberRelation&) const = default;
};
/// Each member computer of the named groups (this one left out) with its
/// relation, the first group that lists it deciding. Never fails. Blocking.
std::map<NodeId, MemberRelation> grove_member_relations(const std::filesystem::path& home,
                                                        const std::vector<std::string>& names);

/// Whose computer a member is, as the pool names it.
struct Whose {
  enum class Kind { this_computer, yours, owners, friend_, unknown };
  Kind kind = Kind::unknown;
  std::string friend_name;  // friend_ only
  bool operator==(const Whose&) const = default;
};
Whose whose_of_relation(const MemberRelation& relation);

/// One member computer as the groups list it.
struct MemberRecord {
  std::string label;
  std::string addr;  // an endpoint address in JSON, possibly empty
  std::optional<std::string> friend_name;
  NodeId node{};
};
/// The member computers of the named groups' stored rosters, in group order then
/// roster order, this computer (its id from the node key file) and repeats left
/// out. Fails when the node key can't be loaded, a group file can't be read, or
/// with "the stored roster is damaged". Blocking.
Result<std::vector<MemberRecord>> net_group_members(const std::filesystem::path& home,
                                                    const std::vector<std::string>& names);
/// The members of the named groups whose list of members has not run out more
/// than 10 minutes ago (a damaged list counting as not run out), this computer
/// and repeats left out. A group file that doesn't load is the error. Blocking.
Result<std::vector<MemberRecord>> grove_live_members(const std::filesystem::path& home,
                                                     const std::vector<std::string>& names, std::uint64_t now_ms);

/// What this computer hosts for one of the named groups right now: the status's
/// model and engine, when its hosting process (fresh, alive, serving or paused)
/// lists one of them. Blocking.
struct CurrentModel {
  std::string model;
  std::string engine;
};
std::optional<CurrentModel> host_serving_groups(const std::filesystem::path& home,
                                                const std::vector<std::string>& names);

/// The node ids of the members other than this computer that are valid keys.
std::set<NodeId> grove_other_member_ids(const std::vector<rings::RosterMember>& members, const NodeId& self);

struct PoolTable;

/// The routing state of one or more opened groups, shared by every holder.
struct RoutingState {
  std::vector<std::string> names;
  std::optional<CurrentModel> current;
  std::optional<std::string> current_family;
  std::optional<std::uint32_t> current_window;
  std::optional<bool> current_vision;
  std::optional<hosting::SharedFacts> sharing;
  std::optional<std::string> note;  // the first group whose list ran out
  std::filesystem::path home;
  WallClock clock;
  SteadyClock steady = system_steady_clock();
  std::shared_ptr<net::PeerClient> host_client;
  std::shared_ptr<Whereabouts> whereabouts;
  People peers;
  std::map<NodeId, std::string> member_labels;
  std::map<NodeId, Whose> owners;  // whose computer each member is
  /// The endpoint with its running keeper, for the opened group's whole life.
  std::optional<net::KeptEndpoint> endpoint;

  std::mutex models_lock;  // "the group's models lock"
  std::optional<std::pair<std::chrono::steady_clock::time_point, std::vector<HostModelEntry>>> models;
  std::mutex words_lock;  // "the hosts' words lock"
  std::vector<NodeId> hosts_words;
  /// The computers whose gate refused this one at the last asking (it isn't on
  /// their list of members), under the hosts' words lock.
  std::vector<NodeId> hosts_refusing;
  /// What the pool has learned of each computer serving the group.
  std::shared_ptr<PoolTable> pool;
  /// This computer's host socket while it hosts for the group.
  std::optional<std::filesystem::path> host_socket;

  RoutingState() = default;
  RoutingState(const RoutingState&) = delete;
  RoutingState& operator=(const RoutingState&) = delete;
};
using OpenGrove = std::shared_ptr<RoutingState>;

/// Whose computer `node` is in the opened group (unknown when not recorded).
Whose whose_of(const RoutingState& state, const NodeId& node);

/// Builds the routing state of the named groups from their files, rosters and
/// this computer's hosting status; asks no other computer. `seen` seeds the
/// whereabouts ahead of the rosters' addresses. Blocking.
Result<OpenGrove> grove_routing_state_build(const std::filesystem::path& home, std::shared_ptr<net::PeerClient> host_client,
                                            const std::vector<std::string>& names,
                                            const std::map<NodeId, net::EndpointAddress>& seen, WallClock clock);

/// Puts the local-network finder into the group's whereabouts; only while the
/// whereabouts has a single holder.
OpenGrove grove_models_set_finder(OpenGrove grove, std::shared_ptr<LocalFinder> finder);
/// Puts the endpoint (with its keeper) into the opened group, closing none.
OpenGrove grove_models_set_endpoint(OpenGrove grove, net::KeptEndpoint endpoint);

/// Stops the opened group's keeper and closes its endpoint (within 3 s).
Task<void> grove_close(OpenGrove grove);

/// A job's step after a computer failed it: its pooled connection dropped, the
/// table marked changed, and the computer looked for again; whether it turned
/// up at another address. Nothing (false) without one.
Task<bool> pool_find_again(OpenGrove grove, std::optional<NodeId> node);

}  // namespace tovrin::app::groups
