// What hosting keeps of the private groups it serves: the groups' API on
// "tovrin/grove/1", the allowlist of "tovrin/host/1", the sharing table and the
// friends' People table rebuilt from the group files (after each join and
// leave, when `tovrin group` asks through host.sock, and at each roster
// renewal), and the roster renewal task itself.
#pragma once

#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "base/error.hpp"
#include "base/http_server.hpp"
#include "base/runtime.hpp"
#include "cli/app/groups/friends.hpp"
#include "cli/app/groups/grove_service.hpp"
#include "cli/app/hosting/host_service.hpp"
#include "cli/app/hosting/host_checks.hpp"
#include "network/net/endpoint.hpp"
#include "network/net/gate.hpp"
#include "network/net/peer_client.hpp"

namespace tovrin::app::hosting {

/// The served groups' shared state of one hosting run.
struct HostGroups {
  std::filesystem::path home;
  std::vector<std::string> groups;
  net::NodeId self{};
  std::shared_ptr<net::Allowlist> allowlist = std::make_shared<net::Allowlist>();
  std::shared_ptr<SharingTable> sharing;
  std::shared_ptr<groups::Friends> friends;  // set by host_groups_start
  std::shared_ptr<groups::FriendsHours> hours;  // friends' use here, set by host_groups_start
  groups::GroveService grove;                // its keeper holds the tables above
};

/// The state before anything is read: an empty allowlist, the service with its
/// keeper, and the join notice printed on each join. Pure.
std::shared_ptr<HostGroups> host_groups_make(std::filesystem::path home, std::vector<std::string> groups,
                                             const net::NodeId& self, std::shared_ptr<SharingTable> sharing,
                                             std::optional<net::NodeId> also_admit);
/// The computers the named groups' stored rosters admit now (this computer left
/// out): the members the endpoint's allowlist is built from. Blocking.
Result<std::set<net::NodeId>> group_members_now(const std::filesystem::path& home, const std::vector<std::string>& groups);
/// The start: every served group must read; the friends' state is made; the
/// tables and the allowlist are built. Gives the computers allowed. Blocking.
Result<std::set<net::NodeId>> host_groups_start(HostGroups& groups, const std::filesystem::path& model_file,
                                                bool vision_served);
/// Rebuilds the sharing table, the People table and the allowlist from the
/// group files. Blocking.
void host_groups_rebuild(const HostGroups& groups);

/// The host socket's routes: the job service's, and POST /v1/groves/reload,
/// which rebuilds the groups' tables at once (for `tovrin group remove` and
/// `leave` on this computer).
std::shared_ptr<const http::Router> host_socket_routes_with_groups(std::shared_ptr<HostService> service,
                                                                   std::shared_ptr<HostGroups> groups);
/// The peer routes of the host protocol with the groups' own routes beside the
/// service's (give-and-take between the person's computers).
std::shared_ptr<const net::PeerRouter> host_peer_routes_with_groups(std::shared_ptr<HostService> service,
                                                                    std::shared_ptr<HostGroups> hg);

/// The routes of "tovrin/host/1": POST /v1/groves/lists for the member lists,
/// and the job service's routes for everything else.
std::shared_ptr<const net::PeerRouter> host_peer_routes_with_groups(std::shared_ptr<HostService> service,
                                                                    std::shared_ptr<HostGroups> groups);

/// What the roster renewal keeps from one tick to the next: per group the words
/// of the last fetch failure printed, the groups last seen with their list run
/// out, and the endpoint address last written to endpoint.json.
struct RosterRenewalMemory {
  std::map<std::string, std::string> last_fetch_error;
  std::set<std::string> lapsed_groups;
  std::string endpoint_written;
};
/// One tick of the roster renewal, over the "tovrin/grove/1" client (rosters)
/// and the "tovrin/host/1" one (give-and-take); ends when all of it has.
Task<void> roster_renewal_tick(std::shared_ptr<HostGroups> groups, net::EndpointSlot slot, net::PeerClient& client,
                               std::shared_ptr<net::PeerClient> host_client, RosterRenewalMemory& memory);
/// A tick every 30 seconds from the start of the last (the first at once, one
/// that took longer followed at once): each group's roster fetched from its
/// owner's computer (the owner's own list renewed once an hour instead), a line
/// when a failure's words change, when a group's list runs out and when it is
/// renewed, then the tables rebuilt and endpoint.json in the home folder kept
/// current. Runs until cancelled.
Task<void> roster_renewal_run(std::shared_ptr<HostGroups> groups, net::EndpointSlot slot);
/// Starts `roster_renewal_run` on `ex` with the served groups' state (their
/// names, the home folder, the allowlist, the sharing and people tables and the
/// node id always allowed) and the endpoint; its handle.
HostTaskHandle roster_renewal_start(Executor ex, std::shared_ptr<HostGroups> groups, net::EndpointSlot slot);

}  // namespace tovrin::app::hosting
