// Signed member lists travelling between member computers: the answering side
// of an exchange (POST /v1/groves/lists on "tovrin/host/1" and
// "tovrin/grove/1"), asking several computers at once, offering a new list
// right after a join, and the hosting computer's refresh task that keeps the
// other members' lists current.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/http_server.hpp"
#include "base/runtime.hpp"
#include "cli/app/groups/grove_file.hpp"
#include "cli/app/groups/grove_service.hpp"
#include "network/net/gate.hpp"
#include "network/net/peer_client.hpp"
#include "network/rings-core/roster.hpp"

namespace tovrin::app::groups {

/// The most lists of one message that are looked at.
inline constexpr std::size_t kListsPerMessage = 32;

/// The answer to one exchange from `peer`: the lists of `body` that check out
/// and are newer are kept (the first 32 looked at; the allowlist follows when
/// one changed), then every stored list that names `peer`. 400 for a body that
/// isn't a lists record. Blocking.
http::ServerResponse grove_lists_answer(const GroveService& service, const NodeId& peer, std::string_view body);
/// The handler of POST /v1/groves/lists for the asking computer `peer`: 415
/// unless the body is JSON, then `grove_lists_answer` on the blocking pool.
Task<http::ServerResponse> grove_lists_serve(net::RemotePeer peer, GroveService service, http::ServerRequest request);
/// Adds POST /v1/groves/lists to `router`.
void grove_lists_route(net::PeerRouter& router, GroveService service);

/// One exchange, then whether the member now holds a list of `current`'s group
/// at its version or newer (an error counts as not). Within `limit`.
Task<bool> grove_lists_ask_caught_up(std::filesystem::path home, net::PeerClient& client, net::EndpointAddress member,
                                     rings::Roster current, std::uint64_t now_ms,
                                     std::chrono::steady_clock::duration limit = std::chrono::seconds(3));
/// One exchange with each member at once (each within 3 s); the lists each
/// gave, or its error, in the members' order.
Task<std::vector<Result<std::vector<rings::Roster>>>> grove_lists_gather(std::filesystem::path home,
                                                                        std::shared_ptr<net::PeerClient> client,
                                                                        std::vector<net::EndpointAddress> members,
                                                                        std::uint64_t now_ms);

/// Right after a join: the new list offered to every member given, each asked
/// again every second, until one holds it or 10 s have passed. The label of
/// the first that caught up.
Task<std::optional<std::string>> grove_lists_fetch(std::filesystem::path home, std::shared_ptr<net::PeerClient> client,
                                                   rings::Roster list, std::vector<MemberAddr> members,
                                                   std::uint64_t now_ms);

/// What the refresh task keeps from one pass to the next.
struct ListsRefreshMemory {
  using Key = std::pair<std::string, NodeId>;
  /// The version and end each computer last confirmed holding: a renewal
  /// keeps the version but moves the end, and is offered again.
  std::map<Key, std::pair<std::uint64_t, std::uint64_t>> confirmed;
  std::map<Key, std::pair<std::chrono::steady_clock::time_point, std::chrono::seconds>> retry;
  std::map<std::string, std::uint64_t> first_seen;
};

/// What one pass does outside: the owner's renewal, one member's check, and
/// the lines it writes. Tests give their own.
struct ListsRefreshIo {
  std::function<Task<bool>(MemberAddr member, rings::Roster current, std::uint64_t now_ms)> ask;
  std::function<std::uint64_t()> wall_ms;
  std::function<std::chrono::steady_clock::time_point()> steady;
  std::function<void(const std::string& line, bool to_stderr)> print;
};

/// One pass over the served groups. Blocking file work goes to the blocking pool.
Task<void> lists_refresh_pass(const std::filesystem::path& home, const std::vector<std::string>& groups,
                              ListsRefreshMemory& memory, const ListsRefreshIo& io);
/// The task: a pass every 20 seconds (the first at once; a late pass is
/// followed at once by the next) until cancelled.
Task<void> grove_lists_refresh(std::filesystem::path home, std::vector<std::string> groups,
                               std::shared_ptr<net::PeerClient> client);

}  // namespace tovrin::app::groups
