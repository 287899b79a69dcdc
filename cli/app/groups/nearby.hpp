// Joining nearby: finding a private group open for pairing on this network and pairing
// with its owner's computer by the six-digit code, and listening on this network for
// the computer a link names.
#pragma once

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>

#include "base/error.hpp"
#include "base/runtime.hpp"
#include "cli/app/groups/grove_pairing.hpp"
#include "network/net/endpoint.hpp"
#include "network/net/mdns.hpp"
#include "network/net/peer_client.hpp"
#include "network/rings-core/roster.hpp"

namespace tovrin::app::groups {

/// How long the join looks for groups open nearby.
inline constexpr std::chrono::milliseconds kNearbyLook{4000};
/// One look for the computer a link names, and how many looks with the relays off.
inline constexpr std::chrono::milliseconds kLinkLook{1500};
inline constexpr int kLinkLooksRelaysOff = 7;

/// "a number from the list" unless `answer` is a whole number (digits, a leading '+'
/// allowed) from 1 to `count`. Pure.
Result<std::size_t> nearby_choice_read(std::string_view answer, std::size_t count);

/// What the nearby road needs of the join: this computer's label and address text,
/// and a group-protocol client on its endpoint.
struct NearbyJoin {
  std::filesystem::path home;
  std::string label;
  std::string addr_text;
  net::PeerClient* client = nullptr;
  net::MdnsNet* mdns = nullptr;  // the system's multicast when null
};

/// Looks for groups open on this network for 4 s, lets the person pick one (or takes
/// the one `group` names), takes the code (`code`, or asked at the terminal), pairs
/// with the owner's computer and writes the group file. Gives the new roster.
Task<Result<rings::Roster>> join_nearby(NearbyJoin join, std::optional<std::string> code,
                                        std::optional<std::string> group);

/// One look on this network for `node`: as a host, then as a computer offering a group.
Task<std::optional<net::EndpointAddress>> link_look(NodeId node, std::chrono::milliseconds window, net::MdnsNet& mdns);

/// Where the computer a link names may be dialled: heard on this network, else (relays
/// on) its node id alone; with the relays off, up to 7 looks before giving up.
Task<Result<net::EndpointAddress>> link_reach(const InviteLink& link, net::RelayMode relays, net::MdnsNet& mdns);
/// What a link whose node id is no public key ends with: "the link names no
/// computer tovrin can reach: ask for a new one" over the cause.
Error link_unreachable_error();

/// The invite command's announcement of the group it serves while it waits, under this
/// computer's name.
Result<net::Announcement> invite_announce(std::string_view group, const net::NetEndpoint& endpoint);

}  // namespace tovrin::app::groups
