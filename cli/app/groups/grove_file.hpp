// The private groups' files: the groups this computer is in (groves/NAME.json in
// the home folder), one group's file read strictly and written whole under its
// lock, a new group made, the addresses of its computers, and the computers its
// stored roster admits.
#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "base/files.hpp"
#include "base/json.hpp"
#include "network/net/endpoint.hpp"
#include "network/rings-core/roster.hpp"

namespace tovrin::app::groups {

using NodeId = std::array<std::uint8_t, 32>;

/// One invite this computer issued as a group's owner.
struct Issued {
  std::string secret_sha256;
  std::uint64_t expires_at_ms = 0;
  bool used = false;
  std::optional<std::string> code;
  std::uint8_t tries_left = 0;
  std::optional<std::string> link;
  std::optional<std::string> friend_name;
  bool spoken = false;
  std::optional<std::string> made_with;
  bool operator==(const Issued&) const = default;
};

/// One computer that joined.
struct Joined {
  std::string label;
  std::string node;
  std::uint64_t at_ms = 0;
  std::string how;  // "link", "code" or "invite"
  std::optional<std::string> friend_name;
  bool spoken = false;
  bool operator==(const Joined&) const = default;
};

/// The group file.
struct GroveState {
  std::string roster;  // the signed roster's text form
  std::string owner_node;
  std::string owner_addr;
  std::vector<Issued> invites;
  std::map<std::string, std::string> seen;
  std::uint64_t list_since_ms = 0;
  std::vector<Joined> joins;
  bool operator==(const GroveState&) const = default;
};

/// The most joins a group file keeps.
inline constexpr std::size_t kJoinsKept = 20;
/// Ten minutes of grace after a list's end before it counts as run out.
inline constexpr std::uint64_t kListGraceMs = 600'000;

/// "a private group's name uses letters, digits, '-' and '_'" unless every
/// character is an ASCII letter, digit, "-" or "_" (and there is one). Pure.
Status grove_name_check(std::string_view name);
/// `<home>/groves/<name>.json`, after the name check. Pure.
Result<std::filesystem::path> grove_file_path(const std::filesystem::path& home, std::string_view name);
/// Refuses a name whose group file (`path`, from `grove_file_path`) is there
/// already, whatever it is: "this computer is already in a private group called
/// {name}". Making a group and every road of joining one check with it. Blocking.
Status grove_name_free(const std::filesystem::path& path, std::string_view name);
/// `<home>/groves/<name>.lock`, after the name check. Pure.
Result<std::filesystem::path> grove_lock_path(const std::filesystem::path& home, std::string_view name);
/// The names of the groups this computer is in: the entries of `groves/` whose
/// names end in ".json", without it, sorted by their bytes; none when the folder
/// can't be read. Blocking.
std::vector<std::string> grove_names_list(const std::filesystem::path& home);
/// The group file read strictly (one object, no repeated key, the required keys
/// present, the defaults of absent ones). A missing file: "this computer is in
/// no private group called {}: tovrin group lists the ones it's in"; another
/// read failure: the system's error under "reading private group {}". Blocking.
Result<GroveState> grove_state_load(const std::filesystem::path& home, std::string_view name);
/// The group file's text read as a GroveState. Pure.
Result<GroveState> grove_state_parse(std::string_view text);
/// The file's text: keys in their order, the omitted ones left out, indented by
/// two spaces, no line end after the closing brace. Pure.
std::string grove_state_text(const GroveState& state);
/// One invite and one join as the group file writes them. Pure.
json::OrderedJson issued_write(const Issued& invite);
json::OrderedJson joined_write(const Joined& join);
/// Writes the group file whole: `groves/` made or set 0700, the file 0600,
/// through a temporary file of its own that is synced and renamed over it.
/// Call it with the group's lock held. Blocking.
Status grove_state_save(const std::filesystem::path& home, std::string_view name, const GroveState& state);
/// Writes the file of a group just joined, under the group's lock, after
/// looking once more that no group of that name came meanwhile (another join or
/// a group made here while the owner's computer answered): then it refuses as
/// `grove_name_free` does and writes nothing. Blocking.
Status grove_joined_save(const std::filesystem::path& home, std::string_view name, const GroveState& state);
/// Takes the group's lock: `groves/` made or set 0700, `groves/<name>.lock`
/// (0600) under an exclusive flock, waiting while another holds it. "locking
/// the private group's file" with the system's error on failure. Blocking.
Result<files::FileLock> grove_file_lock(const std::filesystem::path& home, std::string_view name);
/// `grove_file_lock` for a group this computer is in: without its file, the
/// loading error (no private group called {}), and no lock file is made. Blocking.
Result<files::FileLock> grove_file_lock_existing(const std::filesystem::path& home, std::string_view name);
/// Leaving a group here: deletes `groves/<name>.json`, then `groves/<name>.lock`
/// (a failure there is passed over). A group file already gone was not removed
/// by this call: that is the loading error (no private group called {}), never
/// a removal. Blocking.
Status grove_files_remove(const std::filesystem::path& home, std::string_view name);
/// Drops every invite that is used or whose end is at or before `now_ms`,
/// keeping the others in order. Pure.
void invites_prune(std::vector<Issued>& invites, std::uint64_t now_ms);
/// Marks `used` used, and with it every invite made with it (`made_with` its
/// `secret_sha256`). Pure.
void invite_use(std::vector<Issued>& invites, Issued& used);

/// The stored roster decoded (white space around it ignored); "the stored
/// roster is damaged" otherwise. Pure.
Result<rings::Roster> grove_roster_decode(const GroveState& state);
/// A roster text read as the group files keep them, trimmed first. Pure.
std::optional<rings::Roster> roster_text_decode(std::string_view text);

/// The end of a version 2 list as this computer counts it: its expiry, or when
/// earlier `list_since_ms` plus its lifetime (`list_since_ms` not 0). Saturating.
std::uint64_t grove_list_end(const rings::Roster& roster, std::uint64_t list_since_ms);
/// Whether a version 2 roster's member list ran out at `now_ms`: its end more
/// than 600,000 ms ago. Version 1 lists never run out. Pure.
bool grove_list_lapsed(const rings::Roster& roster, std::uint64_t list_since_ms, std::uint64_t now_ms);

/// Bytes as the group files write node ids: two lower-case hexadecimal digits
/// per byte, in order. Pure.
std::string rings_hex_encode(std::span<const std::uint8_t> bytes);
/// The bytes of a hexadecimal text (digits of either case); nothing for an odd
/// number of characters or any character that isn't a digit. Pure.
std::optional<std::vector<std::uint8_t>> rings_hex_decode(std::string_view text);
/// A node id as a group file keeps it: 64 hexadecimal digits of a valid
/// Ed25519 public key, or nothing. Pure.
std::optional<NodeId> node_id_from_hex(std::string_view text);

/// This computer's node key (made on first use) and its id. Blocking.
Result<NodeId> this_node_id(const std::filesystem::path& home);
/// 32 bytes as a node id when they are a valid Ed25519 public key. Pure.
std::optional<NodeId> node_id_valid(const rings::Key32& key);

/// A new group owned by this computer's account, this computer its only
/// member, made under the group's lock: "this computer is already in a private
/// group called {}" when anything is at its path. Gives the signed roster.
/// Blocking.
Result<rings::Roster> grove_create(const std::filesystem::path& home, std::string_view name, std::string label,
                                   std::uint64_t now_ms);
/// `<home>/engine/endpoint.json`'s text, or "" when it can't be read. Blocking.
std::string engine_endpoint_text(const std::filesystem::path& home);

/// The address of `node` from an endpoint address text: the text's addresses
/// when it reads and names that node, else the node id alone. Pure.
net::EndpointAddress endpoint_addr_from_text(const NodeId& node, std::string_view text);
/// The owner's computer as an address ("the stored id of the owner's computer
/// is damaged" when `owner_node` isn't a valid node id in hexadecimal). Pure.
Result<net::EndpointAddress> grove_owner_addr(const GroveState& state);
/// The `seen` entries that read: valid node ids to parsed addresses. Pure.
std::map<NodeId, net::EndpointAddress> grove_seen_addrs(const GroveState& state);
/// Where a member is reached: its `seen` address, else its own address text,
/// else (the owner's computer with an empty address) `owner_addr`; nothing for
/// an invalid node id. Pure.
std::optional<net::EndpointAddress> roster_member_addr(const GroveState& state, const rings::RosterMember& member,
                                                    const std::map<NodeId, net::EndpointAddress>& seen);
/// A member computer of a group, other than this one, with where it's reached.
struct MemberAddr {
  std::string label;
  net::EndpointAddress addr;
};
/// Every member of the group but this computer (its id from the node key file)
/// and ids that aren't valid keys, in the roster's order, each with one address:
/// the one seen for it, else its own stored one (the owner's falls back to the
/// group's owner address), else its node id alone. Blocking.
Result<std::vector<MemberAddr>> grove_other_members(const std::filesystem::path& home, const GroveState& state,
                                                    const rings::Roster& roster);
/// The same for the group called `name`, its file read and its roster decoded.
Result<std::vector<MemberAddr>> grove_other_members(const std::filesystem::path& home, std::string_view name);

/// A group file that read, with its roster decoded.
struct LoadedGroup {
  std::string name;
  GroveState state;
  rings::Roster roster;
};
/// Every group this computer is in whose file reads and whose roster decodes,
/// in name order. Blocking.
std::vector<LoadedGroup> grove_groups_read(const std::filesystem::path& home);
/// Each served group must read, with a roster that decodes: the first that
/// doesn't is the error. Blocking.
Status grove_served_check(const std::filesystem::path& home, const std::vector<std::string>& groups);
/// The computers the named groups' stored rosters admit at `now_ms`: of the
/// members `grove_live_members` gives (this computer left out, groups whose list
/// has run out passed over), every one whose id is a valid key. A group that
/// doesn't read or whose roster is damaged fails the whole call with its error.
/// Blocking.
Result<std::set<NodeId>> grove_allowed_computers(const std::filesystem::path& home, const std::vector<std::string>& groups,
                                         std::uint64_t now_ms);
/// The person's own computers among the named groups' members (this computer
/// included): in a group where this computer has no friend's name, every member
/// without one; where it has one, every member with the same one. Groups that
/// don't load, ran out, or don't list this computer count for nothing: the `own`
/// set of the People table `grove_peer_names` builds for those groups. Blocking.
std::set<NodeId> grove_own_computers(const std::filesystem::path& home, const std::vector<std::string>& groups,
                                     std::uint64_t now_ms);
/// Whether a computer that is not one of the person's own can reach this host
/// through the named groups, both sets taken at the present time. Blocking.
bool grove_admits_others(const std::filesystem::path& home, const std::vector<std::string>& groups);

}  // namespace tovrin::app::groups
