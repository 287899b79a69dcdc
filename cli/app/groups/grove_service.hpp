// The group's HTTP API that a computer answers for the other computers over
// "tovrin/grove/1": joining by an invite's secret, leaving, fetching the
// roster, and the allowlist rebuilt after every change of members.
#pragma once

#include <cstdint>
#include <filesystem>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/http_server.hpp"
#include "cli/app/groups/friends.hpp"
#include "cli/app/groups/grove_file.hpp"
#include "cli/app/groups/grove_pairing.hpp"
#include "network/net/gate.hpp"
#include "network/rings-core/group_wire.hpp"

namespace tovrin::app::groups {

/// What hosting keeps current from the groups it serves.
struct AllowlistKeeper {
  std::vector<std::string> groups;                // the served groups
  std::shared_ptr<net::Allowlist> allowlist;      // "tovrin/host/1"'s
  /// Hosting's tables: the People table handed over (its `own` for the sharing
  /// table, the rest for friends). Empty: none.
  std::function<void(const People&)> host_tables;
  std::optional<NodeId> also_admit;               // always allowed besides the members
};

/// The context every handler of the group's API gets.
struct GroveService {
  std::shared_ptr<AllowlistKeeper> keeper;  // none when only an invite's wait serves
  std::filesystem::path home;
  std::shared_ptr<std::mutex> write_lock = std::make_shared<std::mutex>();  // "the groups' write lock"
  std::shared_ptr<PairingTable> pairings = std::make_shared<PairingTable>();
  std::function<std::uint64_t()> clock;
  std::function<void(const std::string& group, const Joined& joined)> on_join;
  std::function<std::chrono::steady_clock::time_point()> steady_clock;  // none: the real one
};

/// The most a request body of the group's API may hold.
inline constexpr std::size_t kGroveBodyLimit = 64 * 1024;
/// The most any request of the group's API may hold (the member lists' own limit):
/// the endpoint refuses a longer body from its head, unread.
inline constexpr std::size_t kGroveStreamBodyLimit = kGroveBodyLimit * 16;

/// {"error":{"message":M,"type":"tovrin_grove"}} with the status.
http::ServerResponse grove_error_answer(int status, std::string_view message);
/// The group API's 404 words, every route alike: a group this computer has no
/// file for, and one it is in without being its owner.
inline constexpr std::string_view kNoSuchGroupHere = "no such private group here";
inline constexpr std::string_view kNotTheGroupsOwner = "this computer does not own that private group";
/// {"roster": text} with status 200.
http::ServerResponse grove_roster_answer(const rings::Roster& roster);

/// The routes of "tovrin/grove/1" on the service.
std::shared_ptr<const net::PeerRouter> grove_routes(GroveService service);

/// The handlers' bodies. Blocking: the routes run them on the blocking pool.
http::ServerResponse grove_join_handler(const GroveService& service, const NodeId& peer, std::string_view name,
                                       const rings::JoinRequest& request);
http::ServerResponse grove_leave_handler(const GroveService& service, const NodeId& peer, std::string_view name);
http::ServerResponse grove_roster_handler(const GroveService& service, const NodeId& peer, std::string_view name);

/// The People table handed to hosting's tables and the allowlist replaced whole
/// from the served groups (those that don't read admit no one). Nothing without
/// a keeper. Blocking.
void grove_allowlist_update(const GroveService& service);

}  // namespace tovrin::app::groups
