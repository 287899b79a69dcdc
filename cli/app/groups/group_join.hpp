// `tovrin group join`: telling apart what the person gave, and the road by a link.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

#include "base/error.hpp"
#include "base/runtime.hpp"
#include "cli/app/commands/records.hpp"
#include "cli/app/groups/grove_pairing.hpp"
#include "network/net/endpoint.hpp"
#include "network/net/peer_client.hpp"
#include "network/rings-core/roster.hpp"

namespace tovrin::app::groups {

/// Runs the join; the joined line on standard output, the error for the caller.
Task<Status> group_join(std::filesystem::path home, GroupCommand::Join command);

/// This computer's endpoint for joining, leaving and asking other computers:
/// the node key loaded (or made), the endpoint started accepting `protocols`
/// from others, and, unless the relays are off and when `wait_online`, up to
/// 10 s for it to reach its home relay (going on either way). Errors: the
/// key's or the start's.
Task<Result<net::NetEndpoint>> group_endpoint_open(std::vector<std::string> protocols, std::filesystem::path home,
                                                   net::RelayMode relays, bool wait_online = true);

/// The link exchange with the computer the link names, dialled at `to` through the
/// group-protocol `client`: both sides prove they hold the link, the owner's computer
/// adds this one (as `label`, reached at `addr_text`) and answers the signed roster,
/// which is checked and kept as `groves/<group>`. Gives that roster.
Task<Result<rings::Roster>> link_join(std::filesystem::path home, InviteLink link, net::EndpointAddress to,
                                      std::string label, std::string addr_text, net::PeerClient& client);

}  // namespace tovrin::app::groups
