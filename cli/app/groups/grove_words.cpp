// The words of private groups.
#include "cli/app/groups/grove_words.hpp"

#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <ctime>

#include <fmt/format.h>

#include "base/hex_prefix.hpp"
#include "base/text.hpp"
#include "cli/agent/tools/repair.hpp"
#include "cli/app/hosting/engine_launch.hpp"
#include "cli/app/terminal/terminal.hpp"

namespace tovrin::app::groups {
namespace {

constexpr std::uint64_t kSixDaysMs = 518'400'000;
constexpr std::uint64_t kDayMs = 86'400'000;

std::int64_t words_floor_div(std::int64_t a, std::int64_t b) { return a / b - ((a % b != 0) && ((a < 0) != (b < 0))); }

// The local weekday (0 Sunday) of `seconds` since 1970, in the zone the other
// local helpers use; counted from 1970-01-01, a Thursday, when it can't be had.
unsigned words_local_weekday(std::int64_t seconds) {
  auto from_days = [](std::int64_t days) { return unsigned(((days % 7) + 7 + 4) % 7); };
  if (auto offset = fixed_utc_offset_minutes()) return from_days(words_floor_div(seconds + std::int64_t(*offset) * 60, 86400));
  const std::time_t t = std::time_t(seconds);
  std::tm local{};
  if (::localtime_r(&t, &local)) return unsigned(local.tm_wday);
  return from_days(words_floor_div(seconds, 86400));
}

// Characters (code points) of a valid UTF-8 text.
std::size_t words_char_count(std::string_view text) {
  std::size_t n = 0;
  for (std::size_t pos = 0; pos < text.size(); ++n) (void)decode_utf8_at(text, pos);
  return n;
}

}  // namespace

std::string when_label(std::uint64_t time_ms, std::uint64_t now_ms) {
  const std::string clock = format_clock_time(time_ms);
  const std::uint64_t apart = time_ms > now_ms ? time_ms - now_ms : now_ms - time_ms;
  if (apart >= kSixDaysMs) return format_month_day(time_ms) + " " + clock;
  static constexpr std::string_view kDays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
  return fmt::format("{} {}", kDays[words_local_weekday(std::int64_t(time_ms / 1000))], clock);
}

std::string list_lifetime_text(std::uint64_t ms) {
  if (ms % kDayMs != 0) return fmt::format("{} hours", ms / 3'600'000);
  if (ms == kDayMs) return "1 day";
  return fmt::format("{} days", ms / kDayMs);
}

std::string grove_list_waiting_text(const ListLapse& lapse, std::uint64_t now_ms) {
  return fmt::format("waiting for {}: its list of members ran out {}, and that computer renews it when it's next "
                     "online. This computer still works for you.",
                     outside_line(lapse.renewer), when_label(lapse.end_ms, now_ms));
}

std::string grove_list_lapsed_text(const ListLapse& lapse, std::uint64_t now_ms) {
  return fmt::format("private group {} is {}", outside_line(lapse.group), grove_list_waiting_text(lapse, now_ms));
}

Result<std::string> grove_list_describe(const std::filesystem::path& home, std::string_view name,
                                        std::uint64_t now_ms) {
  const GroveState state = TOVRIN_TRY(grove_state_load(home, name));
  const rings::Roster roster = TOVRIN_TRY(grove_roster_decode(state));
  const NodeId self = TOVRIN_TRY(this_node_id(home));
  const bool owned = TOVRIN_TRY(is_group_owner_here(home, state));
  const std::string owner = owned ? "you own it" : "owned by another account";
  const std::string lasting =
      roster.version == 2 ? fmt::format("lasting {}, until {}", list_lifetime_text(roster.lifetime_ms),
                                        when_label(grove_list_end(roster, state.list_since_ms), now_ms))
                          : "from before lists ended";
  std::string out = fmt::format("private group {} · {} · list of members version {}, {}\n", name, owner, roster.serial,
                                lasting);
  for (const auto& m : roster.members) {
    std::string label = outside_line(m.label);
    const std::size_t chars = words_char_count(label);
    if (chars < 16) label.append(16 - chars, ' ');
    std::string whose = m.friend_name ? outside_line(*m.friend_name) + "'s" : "yours";
    if (m.node == self) whose += " · this computer";
    out += fmt::format("  {} {}  {}\n", label, hex_lower_first_bytes(m.node, 8), whose);
  }
  if (auto lapse = grove_member_list_ran_out(home, name, now_ms))
    out += "(-_-)  " + grove_list_lapsed_text(*lapse, now_ms) + "\n";
  return out;
}

std::string not_in_group_words(std::string_view name) {
  return fmt::format("you're in no private group named {}: /group lists yours", name);
}

std::string label_for_notice(std::string_view label) {
  std::string clean;
  const std::string valid = to_valid_utf8(label);
  for (std::size_t pos = 0; pos < valid.size();) {
    const std::size_t start = pos;
    const char32_t c = decode_utf8_at(valid, pos);
    if (c < 0x20 || (c >= 0x7f && c <= 0x9f)) continue;
    clean.append(valid, start, pos - start);
  }
  const bool plain = !clean.empty() && std::all_of(clean.begin(), clean.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' || c == '_' ||
           c == '-';
  });
  return plain ? clean : tovrin::tools::shell_quote_word(clean);
}

std::string join_notice_text(std::string_view group, const Joined& joined) {
  const std::string label = label_for_notice(joined.label);
  const std::string friend_part = joined.friend_name ? ", " + outside_line(*joined.friend_name) + "'s computer," : "";
  std::string how = "an invite";
  if (joined.spoken) how = "a spoken code";
  else if (joined.how == "link") how = "a link";
  else if (joined.how == "code") how = "the code";
  const std::string node = outside_line(joined.node);
  const std::string fingerprint = node.size() < 8 ? node : node.substr(0, 4) + " " + node.substr(4, 4);
  return fmt::format("{}{} joined private group {} by {} · fingerprint {} · not one you let in? tovrin group remove {} {}",
                     label, friend_part, group, how, fingerprint, group, label);
}

void join_notice_print(const std::string& group, const Joined& joined) {
  const std::string line = hosting::host_log_stamp() + " (^_^)  " + join_notice_text(group, joined) + "\n";
  write_stdout(line);
}

std::string removal_result_line(std::string_view removed, std::string_view group, const RemovalReach& reach,
                                std::uint64_t now_ms) {
  const std::string who = outside_line(removed);
  if (!reach.others) return fmt::format("(^_^)  {} is removed from {}; no other computer is in it.", who, group);
  if (!reach.reached.empty()) {
    std::string names;
    for (const auto& r : reach.reached) names += (names.empty() ? "" : ", ") + outside_line(r);
    return fmt::format("(^_^)  {} is removed from {}: {} has the new list, and every computer the removal reaches "
                       "refuses {} within {} s.",
                       who, group, names, who, 30);
  }
  const std::string everywhere =
      reach.refused_everywhere_ms ? ", and everywhere from " + when_label(*reach.refused_everywhere_ms, now_ms) : "";
  return fmt::format("(-_-)  {} is removed on this computer. The others hear when it's next online; until then {} is "
                     "refused only where it reaches{}.",
                     who, who, everywhere);
}

std::vector<RecentJoin> recent_joins_rows(const std::vector<Joined>& joins, std::uint64_t now_ms) {
  std::vector<RecentJoin> rows;
  for (const auto& j : joins) {
    const std::uint64_t age = now_ms > j.at_ms ? now_ms - j.at_ms : 0;
    if (age > kDayMs - 1) continue;
    std::string how = j.spoken ? "a spoken code" : j.how == "link" ? "a link" : j.how == "code" ? "the code" : "an invite";
    const std::string short_id = j.node.size() < 8 ? j.node : j.node.substr(0, 4) + " " + j.node.substr(4, 4);
    rows.push_back({j.label, short_id, std::move(how), j.at_ms});
  }
  return rows;
}

std::string host_for_group_hint(std::string_view group, bool groups_only) {
  return fmt::format("next: tovrin group invite {}   (then run {} {})", group,
                     groups_only ? "tovrin host --no-public --group" : "tovrin host --group", group);
}

std::string default_computer_label() {
  char buf[256] = {};
  if (::gethostname(buf, sizeof buf - 1) != 0) return "computer";
  std::string_view name = buf;
  if (auto dot = name.find('.'); dot != std::string_view::npos) name = name.substr(0, dot);
  name = trim_white_space(name);
  return name.empty() ? std::string("computer") : to_valid_utf8(name);
}

}  // namespace tovrin::app::groups
