// Letting a computer in by a secret both sides hold without sending it: the
// owner computer's side of pairing by a six-digit code and of joining by a link,
// the pending pairings between a start and its finish, and the link invites the
// owner makes.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.hpp"
#include "base/http_server.hpp"
#include "cli/app/groups/grove_file.hpp"
#include "network/rings-core/group_wire.hpp"
#include "network/rings-core/pake.hpp"

namespace tovrin::app::groups {

struct GroveService;

/// A started pairing waiting for its finish.
struct Pairing {
  std::string name;  // the private group
  std::string code;  // the password: the code's digits, or the link's secret in hexadecimal
  std::chrono::steady_clock::time_point deadline;
  NodeId peer{};     // the computer that started it
  rings::PakeKeys keys;
  bool by_link = false;
};

/// The pending pairings by session id, in memory only; "pairings lock" guards them.
struct PairingTable {
  std::mutex lock;
  std::map<std::string, Pairing> entries;
};

/// How long a started pairing waits for its finish.
inline constexpr std::chrono::seconds kPairingLife{60};

/// The owner's handlers. Blocking (file locks, keys): the routes run them on the
/// blocking pool.
http::ServerResponse grove_pair(const GroveService& service, const NodeId& peer, std::string_view name,
                                       const rings::PairStart& start);
/// The answer to both finishes: 200 with `PairDone`, the roster's text and the
/// owner's proof over it under `owner_key`. Pure.
http::ServerResponse pair_done_answer(const rings::Roster& roster, const rings::Fixed<32>& owner_key);
http::ServerResponse grove_pair_finish(const GroveService& service, const NodeId& peer, std::string_view name,
                                              const rings::PairFinish& finish);
http::ServerResponse grove_link(const GroveService& service, const NodeId& peer, const rings::LinkStart& start);
http::ServerResponse grove_link_finish(const GroveService& service, const NodeId& peer,
                                              const rings::PairFinish& finish);

/// A link made by the owner's computer.
struct MadeLink {
  NodeId owner{};                      // this computer
  std::array<std::uint8_t, 16> secret{};
  std::uint64_t expires_at_ms = 0;     // a whole minute
};
/// Makes a link invite of `name` lasting `life` (a minute to 24 hours) and keeps
/// it in the group file, with the group's ended invites dropped. `spoken` marks it
/// as made for a spoken code, and so the join it lets in. Blocking.
Result<MadeLink> link_make(const std::filesystem::path& home, std::string_view name, std::chrono::nanoseconds life,
                           std::optional<std::string> friend_name, std::uint64_t now_ms, bool spoken = false);
/// `link_make` for a written link (not a code read out). Blocking.
Result<MadeLink> grove_link_make_written(const std::filesystem::path& home, std::string_view name,
                                         std::chrono::nanoseconds life, std::optional<std::string> friend_name,
                                         std::uint64_t now_ms);

/// What a link start found: the group, the secret, its end.
struct FoundLink {
  std::string name;
  std::array<std::uint8_t, 16> secret{};
  std::uint64_t expires_at_ms = 0;
};
/// One try of the open link with this id in one owned group, taken and saved;
/// nothing when the group has no such link or isn't this computer's. Blocking.
Result<std::optional<FoundLink>> grove_link_take(const std::filesystem::path& home, std::string_view name,
                                                 const std::array<std::uint8_t, 4>& id, std::uint64_t now_ms);
/// The first group, by name, whose link `grove_link_take` finds (groups that
/// can't be read are passed over). Blocking.
std::optional<FoundLink> grove_link_find(const std::filesystem::path& home, const std::array<std::uint8_t, 4>& id,
                                         std::uint64_t now_ms);

/// A link as its text carries it.
struct InviteLink {
  NodeId node{};                       // the owner's computer
  std::array<std::uint8_t, 16> secret{};
  std::uint64_t expires_at_ms = 0;     // a whole minute
  bool operator==(const InviteLink&) const = default;
};
/// "tovrin:" and the base58 form of 53 bytes: 1, the node id, the secret, the
/// expiry's minutes as a big-endian u32 (all ones past it). Pure.
std::string invite_link_text(const InviteLink& link);
/// A link's text read back: white space and '<' '>' around it dropped; nothing
/// unless it is "tovrin:" and 53 bytes of version 1. Pure.
std::optional<InviteLink> invite_link_read(std::string_view text);
/// The exchange's context for a decoded link: `rings::link_context` of its
/// owner's node id and its expiry. Pure.
std::string link_context_of(const InviteLink& link);

/// The group file a joining computer starts with: the owner's list, its node and
/// address, `list_since_ms` = `now_ms`, nothing else. Pure.
GroveState joined_grove_state(const rings::Roster& roster, std::string owner_node, std::string owner_addr,
                              std::uint64_t now_ms);

}  // namespace tovrin::app::groups
