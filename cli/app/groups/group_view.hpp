// The groups view: this computer's private groups with their member computers,
// where each computer was last seen standing (its reach), the owner's open
// code, recent joins and a note when a group's list ran out. Built from files
// alone (`groveview_show`), then brought up to date by asking the computers
// (`groveview_render`), which keeps what they said in groves-reach.json. Printed
// as plain words or JSON by `tovrin group`, drawn by the groups screen.
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "base/json.hpp"
#include "base/runtime.hpp"
#include "cli/app/groups/grove_file.hpp"
#include "cli/app/groups/grove_words.hpp"
#include "network/net/endpoint.hpp"

namespace tovrin::app::groups {

class LocalFinder;

/// A member computer's reach: never asked, serving (with model names), online
/// serving nothing, online with its file not listed for friends, or away.
struct Reach {
  enum class Kind : std::uint8_t { not_asked, serving, online, not_listed, away };
  Kind kind = Kind::not_asked;
  std::vector<std::string> models;  // serving only
  bool operator==(const Reach&) const = default;
};

/// The computer kinds, numbered as the mascot draws them; none when not learned.
enum class Species : std::uint8_t { birch = 0, pine = 1, oak = 2, none = 255 };
/// "birch", "pine", "oak"; none for any other word. Pure.
Species species_from_word(std::string_view word);
/// The word of a kind ("" for none). Pure.
std::string_view species_word(Species species);

struct GroveViewMember {
  std::string label;        // controls removed
  std::string fingerprint;  // "xxxx xxxx", "" when the node id isn't a key
  NodeId node{};
  bool node_valid = false;
  std::optional<std::string> friend_name;  // controls removed
  Reach reach;
  std::optional<std::uint64_t> at_ms;
  Species species = Species::none;
  bool this_computer = false;
  bool owners_computer = false;
  bool operator==(const GroveViewMember&) const = default;
};

struct GroveViewInvite {
  std::string code;  // "123 456"
  std::uint64_t expires_ms = 0;
  bool operator==(const GroveViewInvite&) const = default;
};

struct GroveViewGroup {
  std::string name;
  std::vector<GroveViewMember> members;
  std::vector<RecentJoin> joins;
  std::optional<GroveViewInvite> invite;  // the owner's computer only
  std::optional<std::string> lapsed;      // a member's computer only
  bool is_owner = false;
};

struct GroveView {
  std::vector<GroveViewGroup> groups;
  std::optional<std::string> default_group;
  bool groves_only = false;
};

/// One entry of groves-reach.json as it was stored: the reach word is kept
/// even when this build doesn't know it, and so is the kind word.
struct GroveReach {
  std::string reach;
  std::vector<std::string> models;
  std::uint64_t at_ms = 0;
  std::optional<std::string> species;
  bool operator==(const GroveReach&) const = default;
};
/// Keyed by fingerprint.
using GroveReachCache = std::map<std::string, GroveReach>;

/// The cache file's text read: a missing key, a wrong type, a repeated key or
/// any other JSON fault makes the whole of it empty. Pure.
GroveReachCache groves_reach_parse(std::string_view text);
/// The compact text: each entry's keys "reach", "models", "at_ms", then
/// "species" when known. Pure.
std::string groves_reach_text(const GroveReachCache& cache);
/// `<home>/groves-reach.json` read (a regular file only), else empty. Blocking.
GroveReachCache groves_reach_load(const std::filesystem::path& home);
/// Writes every asked member's reach (this computer's and the never asked left
/// out) with `now_ms` over the stored entries, keeping the rest and a stored
/// kind where the member's isn't known. Written whole (0600, a temporary file
/// of its own, renamed); a failure is dropped. Blocking.
void groves_reach_save(const std::filesystem::path& home, const GroveView& view, std::uint64_t now_ms);

/// The view from files alone. Never fails. Blocking.
GroveView groveview_show(const std::filesystem::path& home, std::uint64_t now_ms);
/// `groveview_show` at the present time. Blocking.
GroveView groups_view_now(const std::filesystem::path& home);

/// What one computer answered when asked what it serves.
struct ReachAnswer {
  std::vector<std::string> ids;
  std::optional<std::string> species;
  bool hidden = false;
};
/// The reach an answer means: none is away; models, serving; none listed and
/// hidden, not listed; else online. Pure.
Reach reach_models_or_state(const std::optional<ReachAnswer>& answer);
/// Puts the answers (by full node id) into the view: every member but this
/// computer of the groups asked gets its reach (away without an answer), and
/// its kind when the answer names one. Pure.
void groveview_apply_answers(GroveView& view, const std::set<std::string>& asked,
                             const std::map<NodeId, std::optional<ReachAnswer>>& answers);

/// Asks every member computer of every group, at once, what it serves, on an
/// endpoint of its own that only dials, after a 1.5 s local search and (relays
/// on) a wait of at most 2 s for the relay; each computer has 3 s. Saves the
/// reaches. Never fails: without a node key or an endpoint, the view as given.
/// With `through`, this computer's endpoint already open, it asks through that
/// one and leaves it open. `finder` is the local search (none: mDNS).
Task<GroveView> groveview_render(GroveView view, net::RelayMode relays, std::filesystem::path home,
                                 std::optional<net::NetEndpoint> through = std::nullopt,
                                 std::shared_ptr<LocalFinder> finder = nullptr);

/// The view in plain words, as `tovrin group` prints it off a terminal.
/// Pure but for the local time zone.
std::string groups_status_text(const GroveView& view);
/// One group, one member computer and one joined computer as the list's JSON
/// objects, their keys in byte order. Pure.
json::Json grove_json(const GroveViewGroup& group);
json::Json grove_member_json(const GroveViewMember& member);
json::Json grove_joined_json(const RecentJoin& joined);
/// {"groves":[...],"questions_go_to":...}. Pure.
json::Json groups_json(const GroveView& view);
/// One member computer in words: its name ("this computer" for this one),
/// ", the owner" or ", {friend}'s", then its state, the parts joined by " · ".
std::string group_member_text(const GroveViewMember& member);

/// Sets the person's default private group (none: questions go to the public
/// network) in config.json: `load_account_config`'s error without one. Blocking.
Status config_set_group(const std::filesystem::path& home, const std::optional<std::string>& name);

/// `tovrin group` alone: the full screen on a terminal, else the view after the
/// reach check, in words or JSON.
Task<Status> group_view_command(std::filesystem::path home, bool plain, bool json_out);

}  // namespace tovrin::app::groups
