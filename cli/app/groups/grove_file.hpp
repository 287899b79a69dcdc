// The private groups' files as hosting reads them: the groups this computer is
// in (groves/NAME.json in the home folder), one group's file read strictly, and
// the computers its stored roster admits. Reading only; nothing here writes.
#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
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
};

/// One computer that joined.
struct Joined {
  std::string label;
  std::string node;
  std::uint64_t at_ms = 0;
  std::string how;  // "link", "code" or "invite"
  std::optional<std::string> friend_name;
  bool spoken = false;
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
};

/// "a private group's name uses letters, digits, '-' and '_'" unless every
/// character is an ASCII letter, digit, "-" or "_" (and there is one). Pure.
Status grove_name_check(std::string_view name);
/// `<home>/groves/<name>.json`, after the name check. Pure.
Result<std::filesystem::path> grove_file_path(const std::filesystem::path& home, std::string_view name);
/// The names of the groups this computer is in: the entries of `groves/` whose
/// names end in ".json", without it, sorted; none when the folder can't be
/// read. Blocking.
std::vector<std::string> grove_names_list(const std::filesystem::path& home);
/// The group file read strictly (one object, no repeated key, the required keys
/// present, the defaults of absent ones). A missing file: "this computer is in
/// no private group called {}: tovrin group lists the ones it's in"; another
/// read failure: the system's error under "reading private group {}". Blocking.
Result<GroveState> grove_state_load(const std::filesystem::path& home, std::string_view name);
/// The group file's text read as a GroveState. Pure.
Result<GroveState> grove_state_parse(std::string_view text);
/// The stored roster decoded; "the stored roster is damaged" otherwise. Pure.
Result<rings::Roster> grove_roster_decode(const GroveState& state);

/// Whether a version 2 roster's member list ran out at `now_ms`: its end (its
/// expiry, or when earlier `list_since_ms` plus its lifetime, `list_since_ms`
/// not 0) more than 600,000 ms ago. Version 1 lists never run out. Pure.
bool grove_list_ran_out(const rings::Roster& roster, std::uint64_t list_since_ms, std::uint64_t now_ms);

/// The computers the named groups' stored rosters admit at `now_ms`: every member
/// whose id is a valid key, this computer (`self`) left out, of every group whose
/// list has not run out. Any group that doesn't load or whose roster is damaged
/// fails the whole call. Blocking.
Result<std::set<NodeId>> grove_allowed_computers(const std::filesystem::path& home,
                                                 const std::vector<std::string>& groups, const NodeId& self,
                                                 std::uint64_t now_ms);
/// The person's own computers among the named groups' members (this computer
/// included): in a group where this computer has no friend's name, every member
/// without one; where it has one, every member with the same one. Groups that
/// don't load, ran out, or don't list this computer count for nothing. Blocking.
std::set<NodeId> grove_own_computers(const std::filesystem::path& home, const std::vector<std::string>& groups,
                                     const NodeId& self, std::uint64_t now_ms);
/// Whether a computer that is not one of the person's own can reach this host
/// through the named groups (false when the groups can't be read). Blocking.
bool grove_admits_others(const std::filesystem::path& home, const std::vector<std::string>& groups,
                         const NodeId& self, std::uint64_t now_ms);

}  // namespace tovrin::app::groups
