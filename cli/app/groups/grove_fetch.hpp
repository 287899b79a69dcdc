// Asking other computers of a group: the owner's computer for the current roster
// (and for leaving), and member computers for an exchange of signed lists.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "base/json.hpp"
#include "base/runtime.hpp"
#include "cli/app/groups/grove_file.hpp"
#include "network/net/peer_client.hpp"
#include "network/rings-core/roster.hpp"

namespace tovrin::app::groups {

/// The longest a request to another computer of a group may take, dial included.
inline constexpr std::chrono::seconds kGroveAskLimit{20};

/// A GET request with the group's host header. Pure.
net::PeerRequest grove_get_request(std::string path);
/// A POST request with a JSON body and the group's host header. Pure.
net::PeerRequest grove_owner_post_json(std::string path, std::string body);
/// Sends one request over `client` and reads the whole answer as JSON: "the
/// owner's computer answered {status}: {message}" outside 2xx; the reader's
/// error for a body that isn't JSON; the transport's words when unreachable,
/// under `reaching` when one is given (the answers' own words never are).
Task<Result<json::Json>> grove_ask_owner(net::PeerClient& client, net::EndpointAddress to, net::PeerRequest request,
                                         std::string reaching = {});

/// The group's roster after asking its owner's computer for the current one
/// (nothing is asked on the owner's own computer): the answer checked, kept when
/// newer, and the stored roster returned. `owner` takes the place of the stored
/// address when given.
Task<Result<rings::Roster>> grove_roster_fetch(std::filesystem::path home, std::string name,
                                               std::optional<net::EndpointAddress> owner, net::PeerClient& client,
                                               std::uint64_t now_ms);

/// One exchange of signed lists with a member computer over "tovrin/host/1":
/// this computer's lists that name it are offered, and the lists of its answer
/// (at most 32) that check out are kept when newer. Gives those lists.
Task<Result<std::vector<rings::Roster>>> grove_lists_exchange(std::filesystem::path home, net::PeerClient& host_client,
                                                              net::EndpointAddress member, std::uint64_t now_ms,
                                                              std::chrono::steady_clock::duration limit);

}  // namespace tovrin::app::groups
