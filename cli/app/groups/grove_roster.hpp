// The signed roster kept in a group file: the rules a list must meet, the
// owner's checks and every change the owner makes (renewal, members, friends'
// hours, how long the list lasts), storing a list received from another
// computer, and a member's list that ran out.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.hpp"
#include "base/json.hpp"
#include "cli/app/groups/grove_file.hpp"
#include "network/rings-core/roster.hpp"

namespace tovrin::app::groups {

/// A join's end when the owner's signed list comes back without this computer,
/// by every road of joining.
inline constexpr std::string_view kOwnerDidNotAdd = "the owner's computer did not add this computer";

inline constexpr std::uint64_t kRenewAfterMs = 3'600'000;
inline constexpr std::uint64_t kLifeMinMs = 86'400'000;
inline constexpr std::uint64_t kLifeMaxMs = 604'800'000;
inline constexpr std::uint32_t kFriendHourSeconds = 900;
inline constexpr std::uint32_t kFriendDaySeconds = 14'400;
/// The most a character-counted label taken from a joining computer keeps.
inline constexpr std::size_t kLabelChars = 64;

/// Whether a list meets the rules: a version 1 list has no hours and no friend;
/// a version 2 list lasts 1 to 7 days, ends at its start plus its life (no
/// overflow), and has hours entries with unique non-empty names within the
/// limits; both are signed by a valid `owner_key`. Pure.
bool grove_list_verify(const rings::Roster& roster);
/// Whether one of `lists` has `current`'s group id and a version at least as high.
bool grove_lists_at_least_as_new(const std::vector<rings::Roster>& lists, const rings::Roster& current);

/// The stored lists of this computer's groups that name `node`, in group order
/// (files or lists that don't read are passed over). Blocking.
std::vector<rings::Roster> grove_lists_for_computer(const std::filesystem::path& home, const NodeId& node);

/// Whether this computer's account owns the group (any failure: no). Blocking.
bool grove_is_owner(const std::filesystem::path& home, std::string_view name);
/// Whether the account key here signs the group's roster: the key's loading
/// error as it is; no when the roster doesn't read. Blocking.
Result<bool> is_group_owner_here(const std::filesystem::path& home, const GroveState& state);
/// The same with any failure taken as no. Blocking.
bool grove_state_is_owner(const std::filesystem::path& home, const GroveState& state);

/// A list sent by the owner's computer ({"roster": text}) checked against the
/// stored one's owner key and group id, and at least `lowest` in version.
Result<rings::Roster> grove_roster_check_reply(const json::Json& reply, const rings::Key32& owner_key,
                                               const rings::Id16& group_id, std::uint64_t lowest);

/// The owner's renewal of a version 2 list once its signing is an hour old (a
/// version 1 list at once, as version 2); nothing when unchanged. Under the
/// group's lock. Blocking.
Result<std::optional<rings::Roster>> grove_list_renew(const std::filesystem::path& home, std::string_view name,
                                                      std::uint64_t now_ms);
/// `grove_list_renew` when this computer's account owns the group; else nothing.
Result<std::optional<rings::Roster>> grove_owner_step(const std::filesystem::path& home, std::string_view name,
                                                      std::uint64_t now_ms);
/// The list signed again with new members (version + 1, a fresh window, the
/// given life or the list's own); sets `roster` and `list_since_ms` of `state`,
/// which the caller saves with the lock held. Blocking (keys).
Result<rings::Roster> grove_roster_resign(const std::filesystem::path& home, GroveState& state,
                                          std::vector<rings::RosterMember> members, std::optional<std::uint64_t> life_ms,
                                          std::uint64_t now_ms);
/// A joining computer's label as kept: C0, C1, DEL and ESC removed, invalid
/// UTF-8 repaired, cut to its first 64 characters. Pure.
std::string joiner_label_clean(std::string_view label);
/// A computer let in: any entry with its node id replaced by it at the end of
/// the list, the list signed again, a `Joined` record appended (20 kept). The
/// caller holds the lock and saves. Blocking (keys).
Result<std::pair<rings::Roster, Joined>> grove_member_admit(const std::filesystem::path& home, std::uint64_t now_ms,
                                                            GroveState& state, const NodeId& node,
                                                            std::string_view label, std::string addr,
                                                            std::optional<std::string> friend_name,
                                                            std::string how);
/// A friend's hours changed by the owner's computer: the seconds an hour and a
/// day after the change (nothing written when they are as they were). Blocking.
Result<std::pair<std::uint32_t, std::uint32_t>> grove_friend_hours_set(const std::filesystem::path& home,
                                                                        std::string_view name,
                                                                        std::string_view friend_name,
                                                                        std::optional<std::uint32_t> per_hour,
                                                                        std::optional<std::uint32_t> per_day,
                                                                        std::uint64_t now_ms);
/// The list signed again with a new life, under the lock. Blocking.
Result<rings::Roster> grove_list_life_set(const std::filesystem::path& home, std::string_view name,
                                          std::uint64_t life_ms, std::uint64_t now_ms);
/// `group settings`: the list's life changed (with a value) or shown. Blocking.
Result<std::string> grove_list_life_text(const std::filesystem::path& home, std::string_view name,
                                         const std::optional<std::string>& list_lasts, std::uint64_t now_ms);
/// Keeps a received list in the group it belongs to when it is newer; whether
/// a group file changed. Fails only on a lock or a write. Blocking.
Result<bool> grove_list_store(const std::filesystem::path& home, const rings::Roster& roster, std::uint64_t now_ms);

/// A member's list that ran out: the group, the computer that renews it, its end.
struct ListLapse {
  std::string group;
  std::string renewer;
  std::uint64_t end_ms = 0;
};
/// The lapse of a group this computer's account doesn't own, once its version 2
/// list ended more than ten minutes ago; nothing otherwise or on any failure.
/// Blocking.
std::optional<ListLapse> grove_member_list_ran_out(const std::filesystem::path& home, std::string_view name,
                                                   std::uint64_t now_ms);

/// "--list-lasts" read: a whole number of hours ("h") or days ("d"), an
/// optional leading "+", 1 to 7 days; "--list-lasts takes 1d to 7d (or 24h to
/// 168h), not "{word}"" otherwise. Pure.
Result<std::uint64_t> list_lasts_parse(std::string_view word);

}  // namespace tovrin::app::groups
