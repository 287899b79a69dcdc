// The hours hosting serves in (--when FROM-TO): reading them, whether a minute
// of the day lies inside, and their words.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "base/error.hpp"

namespace tovrin::app::hosting {

/// Two minutes of the day (0 to 1439): from, inclusive, to, exclusive.
struct HoursWindow {
  std::uint32_t start = 0;
  std::uint32_t end = 0;
  bool operator==(const HoursWindow&) const = default;
};

/// "23:00-08:00", "23-8": split at the first "-", each side trimmed a time of day
/// H or H:M (H below 24, M below 60), the two different; else "--when takes times
/// like 23:00-08:00, not {}". Pure.
Result<HoursWindow> host_hours_parse(std::string_view text);
/// Whether `minute` lies inside: start ≤ minute < end; across midnight (or with
/// start equal to end: all day) minute ≥ start or minute < end. Pure.
bool host_hours_contains(const HoursWindow& window, std::uint32_t minute);
/// "23:00 to 08:00". Pure.
std::string host_hours_text(const HoursWindow& window);
/// The local time now as minutes since midnight.
std::uint32_t local_minute_of_day();
/// The seconds since 1970 now; 0 for a clock set before 1970.
std::uint64_t unix_seconds_now();

}  // namespace tovrin::app::hosting
