// The group hours command.
#include "cli/app/groups/hours_command.hpp"

#include <fmt/format.h>

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <set>

#include "base/text.hpp"
#include "cli/app/groups/group_command.hpp"
#include "cli/app/groups/grove_file.hpp"
#include "cli/app/groups/grove_roster.hpp"
#include "cli/app/groups/hours_left.hpp"
#include "cli/app/groups/hours_page.hpp"
#include "cli/app/terminal/terminal.hpp"
#include "network/net/node_key.hpp"
#include "cli/app/hosting/host_events.hpp"

namespace tovrin::app::groups {
namespace fs = std::filesystem;
namespace {

constexpr std::string_view kHoursShareLine =
    "A friend uses them only while a computer shares: while you're away from it (5 minutes, plugged in), or always "
    "if it's set to always on.\n";

void hours_out(const std::string& text) {
  write_stdout(text);
}

// The one-friend object of the command's JSON.
json::Json hours_friend_json(const std::string& group, const std::string& friend_name, std::uint32_t hour_s,
                             std::uint32_t day_s) {
  json::Json j = json::Json::object();
  j["day_seconds"] = day_s;
  j["friend"] = friend_name;
  j["group"] = group;
  j["hour_seconds"] = hour_s;
  j["hours"] = friend_hours_text(hour_s, day_s);
  j["saves_seconds"] = 2.0 * hour_s;
  return j;
}

Result<rings::Roster> hours_roster_load(const fs::path& home, const std::string& group) {
  const GroveState state = TOVRIN_TRY(grove_state_load(home, group));
  return grove_roster_decode(state);
}

bool roster_names_friend(const rings::Roster& roster, std::string_view friend_name) {
  return std::any_of(roster.members.begin(), roster.members.end(),
                     [&](const rings::RosterMember& m) { return m.friend_name && *m.friend_name == friend_name; });
}

}  // namespace

std::string hours_left_words(std::uint32_t hour_s, std::uint32_t day_s, double left_now, double left_today) {
  if (hour_s == 0 || day_s == 0) return "none of this computer's time";
  if (left_today <= left_now + 30) return fmt::format("{} left today here", hours_duration_text(left_today));
  return fmt::format("{} left today here, {} of it now", hours_duration_text(left_today),
                     hours_duration_text(left_now));
}

Result<GroupHoursView> group_hours_view(const fs::path& home, const std::string& group, std::uint64_t now_ms) {
  const rings::Roster roster = TOVRIN_TRY(hours_roster_load(home, group));
  const net::KeyPair node = TOVRIN_TRY(net::load_node_key(home));
  GroupHoursView view;
  view.group = group;
  const rings::RosterMember* self = rings::roster_member_find(roster, node.public_key);
  if (self && self->friend_name) {
    const auto [hour_s, day_s] = friend_budgets(roster, *self->friend_name);
    view.owner = false;
    view.yours = friend_hours_text(hour_s, day_s);
    json::Json yours = json::Json::object();
    yours["day_seconds"] = day_s;
    yours["hour_seconds"] = hour_s;
    yours["hours"] = *view.yours;
    yours["saves_seconds"] = 2.0 * hour_s;
    view.json = json::Json::object();
    view.json["group"] = group;
    view.json["yours"] = std::move(yours);
    return view;
  }
  std::set<std::string> names;
  for (const auto& m : roster.members)
    if (m.friend_name) names.insert(*m.friend_name);
  const HoursUsed used = friends_hours_load(home);
  json::Json list = json::Json::array();
  for (const auto& name : names) {
    const auto [hour_s, day_s] = friend_budgets(roster, name);
    const auto [left_now, left_today] = friend_time_left(used, name, hour_s, day_s, now_ms);
    HoursLine line{name, friend_hours_text(hour_s, day_s), hours_left_words(hour_s, day_s, left_now, left_today)};
    json::Json entry = json::Json::object();
    entry["day_seconds"] = day_s;
    entry["friend"] = name;
    entry["hour_seconds"] = hour_s;
    entry["hours"] = line.hours;
    entry["left"] = line.left;
    entry["left_now_seconds"] = std::floor(left_now);
    entry["left_today_seconds"] = std::floor(left_today);
    entry["saves_seconds"] = 2.0 * hour_s;
    list.push_back(std::move(entry));
    view.friends.push_back(std::move(line));
  }
  view.json = json::Json::object();
  view.json["friends"] = std::move(list);
  view.json["group"] = group;
  return view;
}

std::string group_hours_view_text(const GroupHoursView& view) {
  std::string out;
  if (!view.owner) {
    out = fmt::format("Your hours on each of its owner's computers in private group {}: {}.\n", view.group,
                      view.yours.value_or(""));
  } else if (view.friends.empty()) {
    out = fmt::format("No friend has a computer in private group {} yet: tovrin group invite {} --friend NAME lets "
                      "one in.\n",
                      view.group, view.group);
  } else {
    out = fmt::format("Friends' hours in private group {}, on each of your computers:\n", view.group);
    // Friends' names come from the signed list, which other computers carry: no control reaches the terminal.
    for (const auto& line : view.friends)
      out += fmt::format("  {}: {}; {}.\n", outside_line(line.friend_name), line.hours, line.left);
    out += fmt::format("Change them with tovrin group hours {} NAME --hour 30m --day 6h.\n", view.group);
  }
  return out + std::string(kHoursShareLine);
}

Error friend_not_in_group(std::string_view friend_name, std::string_view group) {
  return Error(fmt::format("no computer of a friend called {} is in private group {}", friend_name, group));
}

Result<std::pair<std::uint32_t, std::uint32_t>> group_hours_change(const fs::path& home, const std::string& group,
                                                                   const std::string& friend_name,
                                                                   const std::optional<std::string>& hour,
                                                                   const std::optional<std::string>& day,
                                                                   std::uint64_t now_ms) {
  std::optional<std::uint32_t> hour_s, day_s;
  if (hour) hour_s = TOVRIN_TRY(hours_time_parse(*hour, "--hour", kHourBudgetMax));
  if (day) day_s = TOVRIN_TRY(hours_time_parse(*day, "--day", kDayBudgetMax));
  return grove_friend_hours_set(home, group, friend_name, hour_s, day_s, now_ms);
}

Task<Status> group_hours_run(fs::path home, std::string group, std::optional<std::string> friend_name,
                             std::optional<std::string> hour, std::optional<std::string> day, bool plain, bool as_json) {
  const std::uint64_t now = hosting::unix_now_ms();
  // The times change one friend's hours: without the friend's name they would change nothing, so they are
  // refused rather than passed over.
  if (!friend_name && (hour || day))
    co_return std::unexpected(Error(fmt::format("{} changes one friend's hours: name the friend, as in tovrin group "
                                                "hours {} NAME {} 30m",
                                                hour ? "--hour" : "--day", group, hour ? "--hour" : "--day")));
  if (friend_name && (hour || day)) {
    auto set = co_await run_blocking([&] { return group_hours_change(home, group, *friend_name, hour, day, now); });
    if (!set) co_return std::unexpected(std::move(set).error());
    const auto [h, d] = *set;
    // A host running here takes the new hours at once, not at its next tick.
    (void)co_await grove_host_reload(home);
    if (as_json) hours_out(json::dump_compact(hours_friend_json(group, *friend_name, h, d)) + "\n");
    else
      hours_out(fmt::format("(^_^)  {}'s hours in private group {} are {} now, on each of your computers. They go "
                            "out with the group's list, to each computer it reaches.\n",
                            *friend_name, group, friend_hours_text(h, d)));
    co_return Status{};
  }
  if (friend_name) {
    auto roster = co_await run_blocking([&] { return hours_roster_load(home, group); });
    if (!roster) co_return std::unexpected(std::move(roster).error());
    if (!roster_names_friend(*roster, *friend_name))
      co_return std::unexpected(friend_not_in_group(*friend_name, group));
    const auto [h, d] = friend_budgets(*roster, *friend_name);
    if (as_json) hours_out(json::dump_compact(hours_friend_json(group, *friend_name, h, d)) + "\n");
    else
      hours_out(fmt::format("{}'s hours in private group {}: {}, on each of your computers. Change them with --hour "
                            "and --day.\n",
                            *friend_name, group, friend_hours_text(h, d)));
    co_return Status{};
  }
  auto view = co_await run_blocking([&] { return group_hours_view(home, group, now); });
  if (!view) co_return std::unexpected(std::move(view).error());
  if (as_json) {
    hours_out(json::dump_compact(view->json) + "\n");
    co_return Status{};
  }
  if (!colours_allowed(plain, ::isatty(1) != 0) || ::isatty(0) == 0) {
    hours_out(group_hours_view_text(*view));
    co_return Status{};
  }
  FriendsHoursView page;
  page.group = view->group;
  page.owner = view->owner;
  page.yours = view->yours;
  for (const auto& line : view->friends) page.rows.push_back({outside_line(line.friend_name), line.hours, line.left});
  co_return co_await run_blocking([&] {
    view_colours_choice(home);
    return page_full_screen_show([&](tui::Buffer& buf, const tui::Theme& theme) { friends_hours_draw(buf, page, theme); });
  });
}

}  // namespace tovrin::app::groups
