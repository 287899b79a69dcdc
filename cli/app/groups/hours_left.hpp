// Friends' hours: each friend's budgets from the group's list (seconds an hour,
// saved up to twice that, and seconds a local day), one serving computer's
// record of a friend's use (friends-hours.json), the time a friend has left
// now and today, and the words for budgets, durations and typed times.
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.hpp"
#include "network/rings-core/roster.hpp"

namespace tovrin::app::groups {

inline constexpr std::uint32_t kHourBudgetMax = 3600;
inline constexpr std::uint32_t kDayBudgetMax = 86'400;

/// One friend's use of this computer.
struct Use {
  double saved_s = 0;        // saved-up time as of `at_ms`
  std::uint64_t at_ms = 0;   // when `saved_s` was last brought up to date
  std::int64_t day = 0;      // the local day `used_s` belongs to
  double used_s = 0;         // time used on `day`
  bool operator==(const Use&) const = default;
};
/// friends-hours.json's `friends`: friend (or computer label) → use, byte order.
using HoursUsed = std::map<std::string, Use>;

/// The local zone's offset in minutes at `seconds` since 1970, brought into
/// −720…840. Pure but for the zone.
std::int32_t local_offset_minutes(std::int64_t seconds);
/// Whole local days since 1970-01-01 at `ms`, rounding toward minus infinity.
std::int64_t local_day_of(std::uint64_t ms);
/// The next local midnight after `ms`, in ms (0 when before 1970).
std::uint64_t next_local_midnight_ms(std::uint64_t ms);

/// The list's entry for a friend, byte for byte; none without one.
const rings::RosterHours* roster_hours_find(const std::vector<rings::RosterHours>& hours, std::string_view friend_name);
/// A friend's budgets from the list: the entry capped at 3600 and 86,400, or
/// 900 and 14,400 without one.
std::pair<std::uint32_t, std::uint32_t> friend_budgets(const rings::Roster& roster, std::string_view friend_name);

/// (left now, left today) in seconds for a friend with budgets `hour_s` and
/// `day_s` at `now_ms`; a friend without a record has used nothing. Reads only.
std::pair<double, double> friend_time_left(const HoursUsed& used, std::string_view friend_name, std::uint32_t hour_s,
                                           std::uint32_t day_s, std::uint64_t now_ms);
/// The seconds a friend could use at once now: the first of `friend_time_left`.
double hours_available(const HoursUsed& used, std::string_view friend_name, std::uint32_t hour_s,
                       std::uint32_t day_s, std::uint64_t now_ms);

/// friends-hours.json of the home folder; an empty map on any failure
/// (missing, unreadable, not a regular file, not this record). Blocking.
HoursUsed friends_hours_load(const std::filesystem::path& home);
/// The file's text: compact, keys in byte order, each use's four keys in
/// their order, floats with a decimal place and null when not finite. Pure.
std::string friends_hours_text(const HoursUsed& used);
/// Writes the file whole (a unique temporary file, synced, renamed; 0600)
/// under an exclusive lock on friends-hours.lock. Blocking.
Status friends_hours_write(const std::filesystem::path& home, const HoursUsed& used);

/// A friend's budgets in words: "no time at all", "{} an hour, saving up to
/// {}, and {} a day" or "all of its time, up to {} a day". Pure.
std::string friend_hours_text(std::uint32_t hour_s, std::uint32_t day_s);
/// A duration in hours and minutes: "none", "under a minute", "1 minute",
/// "1 hour 30 minutes". Pure.
std::string hours_duration_text(double seconds);
/// The same under the name the hosting side's refusals use.
inline std::string duration_text(double seconds) { return hours_duration_text(seconds); }

/// A typed time such as 30m, 2h or 1h30m (one or two groups of digits and h
/// or m, spaces around allowed, any case) at most `max_s`; else "{option}
/// takes a time such as 30m, 2h or 1h30m, at most {max}, not "{typed}"". Pure.
Result<std::uint32_t> hours_time_parse(std::string_view text, std::string_view option, std::uint32_t max_s);

}  // namespace tovrin::app::groups
