// `tovrin group join`: telling apart what the person gave, and the road by a link.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

#include "base/error.hpp"
#include "base/runtime.hpp"
#include "cli/app/commands/records.hpp"
#include "network/net/endpoint.hpp"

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

}  // namespace tovrin::app::groups
