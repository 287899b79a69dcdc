// `tovrin group hours GROUP [FRIEND] [--hour T] [--day T]`: a friend's hours
// changed on the computer holding the group's key, one friend's hours shown,
// or the group's hours view (every friend with the time left here on the
// owner's computers, the friend's own hours on a friend's computer) as text,
// full screen or JSON.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.hpp"
#include "base/json.hpp"
#include "base/runtime.hpp"

namespace tovrin::app::groups {

/// One friend's line of the owner's view.
struct HoursLine {
  std::string friend_name;
  std::string hours;  // the budget words
  std::string left;   // the time-left words
};

/// The group's hours view.
struct GroupHoursView {
  std::string group;
  std::vector<HoursLine> friends;     // empty on a friend's computer
  std::optional<std::string> yours;   // a friend's view: its budget words
  bool owner = true;
  json::Json json;
};

/// The view from the group file and this computer's friends-hours.json. Blocking.
/// "no computer of a friend called {} is in private group {}".
Error friend_not_in_group(std::string_view friend_name, std::string_view group);
/// --hour and --day read (the --hour error first), then the friend's hours set
/// on the group's list: the hours in force afterwards. Blocking.
Result<std::pair<std::uint32_t, std::uint32_t>> group_hours_change(const std::filesystem::path& home,
                                                                   const std::string& group,
                                                                   const std::string& friend_name,
                                                                   const std::optional<std::string>& hour,
                                                                   const std::optional<std::string>& day,
                                                                   std::uint64_t now_ms);
Result<GroupHoursView> group_hours_view(const std::filesystem::path& home, const std::string& group,
                                        std::uint64_t now_ms);
/// The view as plain text, ending with the line on when friends use them. Pure.
std::string group_hours_view_text(const GroupHoursView& view);
/// The time-left words of the owner's view. Pure.
std::string hours_left_words(std::uint32_t hour_s, std::uint32_t day_s, double left_now, double left_today);

/// The whole command; output on standard output.
Task<Status> group_hours_run(std::filesystem::path home, std::string group, std::optional<std::string> friend_name,
                             std::optional<std::string> hour, std::optional<std::string> day, bool plain, bool as_json);

}  // namespace tovrin::app::groups
