// The words of private groups: time labels, a list's life, a list that ran
// out, a group's list of members, the join notice, the removal line, the recent
// joins and the hint after making a group.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "cli/app/groups/grove_file.hpp"
#include "cli/app/groups/grove_roster.hpp"

namespace tovrin::app::groups {

/// A short local time label: "Tue 14:05" within 6 days of now (either way),
/// else "5 Jan 14:05". Pure but for the local time zone.
std::string when_label(std::uint64_t time_ms, std::uint64_t now_ms);
/// "1 day", "{} days" for a whole number of days, else "{} hours". Pure.
std::string list_lifetime_text(std::uint64_t ms);
/// "waiting for {}: its list of members ran out {}, and that computer renews it
/// when it's next online. This computer still works for you.": what a group whose
/// list ran out is, said after its name.
std::string grove_list_waiting_text(const ListLapse& lapse, std::uint64_t now_ms);
/// "private group {} is " and `grove_list_waiting_text`.
std::string grove_list_lapsed_text(const ListLapse& lapse, std::uint64_t now_ms);
/// `group members`: the owner, the list's version and life, one line a member,
/// and a note when the list ran out. Blocking.
Result<std::string> grove_list_describe(const std::filesystem::path& home, std::string_view name,
                                        std::uint64_t now_ms);

/// A label as the person may type it back: as it is when it is only letters,
/// digits, '.', '_' and '-', else in single quotes for a shell, controls gone.
std::string label_for_notice(std::string_view label);

/// Why a private group this computer isn't in can't be opened.
std::string not_in_group_words(std::string_view name);
/// "{label}{, friend's computer,} joined private group {g} by {how} · fingerprint
/// {xxxx xxxx} · not one you let in? tovrin group remove {g} {label}". Pure.
std::string join_notice_text(std::string_view group, const Joined& joined);
/// The join notice as hosting prints it: "[s.mmm] (^_^)  " and the text.
void join_notice_print(const std::string& group, const Joined& joined);

/// What a removal reached: the computers told that now hold the new list.
struct RemovalReach {
  bool others = false;               // the group had other computers to tell
  std::vector<std::string> reached;  // the labels of those that hold the new list
  std::optional<std::uint64_t> refused_everywhere_ms;  // when the old list stops holding
};
/// The line `group remove` prints. Pure but for the local time zone.
std::string removal_result_line(std::string_view removed, std::string_view group, const RemovalReach& reach,
                                std::uint64_t now_ms);

/// One recent join as the groups view shows it.
struct RecentJoin {
  std::string label;
  std::string short_id;
  std::string how;
  std::uint64_t at_ms = 0;
};
/// The joins of the last 24 hours, in their order. Pure.
std::vector<RecentJoin> recent_joins_rows(const std::vector<Joined>& joins, std::uint64_t now_ms);

/// "next: tovrin group invite {}   (then run {} {})". Pure.
std::string host_for_group_hint(std::string_view group, bool groups_only);
/// This computer's name in a group when none is given: its host name up to the
/// first dot, else "computer". Never fails.
std::string default_computer_label();

}  // namespace tovrin::app::groups
