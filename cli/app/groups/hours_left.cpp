// Friends' hours: budgets, the record of use, time left and their words.
#include "cli/app/groups/hours_left.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <set>
#include <vector>

#include "base/files.hpp"
#include "base/json.hpp"
#include "base/text.hpp"
#include "cli/app/groups/grove_roster.hpp"

namespace tovrin::app::groups {
namespace fs = std::filesystem;
namespace {

constexpr std::string_view kHoursFile = "friends-hours.json";
constexpr std::string_view kHoursLockFile = "friends-hours.lock";
constexpr std::size_t kHoursFileCap = std::size_t(4) << 20;

// "1 hour", "3 minutes".
std::string hours_unit_words(std::uint64_t n, std::string_view unit) {
  return n == 1 ? fmt::format("1 {}", unit) : fmt::format("{} {}s", n, unit);
}

// A float as the file and the command's JSON write it: shortest round trip with
// a decimal place, null when not finite.
std::string hours_float_text(double v) {
  if (!std::isfinite(v)) return "null";
  return json::dump_compact(json::Json(v));
}


std::uint64_t hours_sat_add(std::uint64_t a, std::uint64_t b) {
  return a > std::numeric_limits<std::uint64_t>::max() - b ? std::numeric_limits<std::uint64_t>::max() : a + b;
}
std::uint64_t hours_sat_mul(std::uint64_t a, std::uint64_t b) {
  if (a != 0 && b > std::numeric_limits<std::uint64_t>::max() / a) return std::numeric_limits<std::uint64_t>::max();
  return a * b;
}

// One Use from its object: all four keys, each of its type.
std::optional<Use> hours_use_read(const json::Json& v) {
  if (!v.is_object() || v.size() < 4) return std::nullopt;
  const json::Json* saved = json::member_at(v, "saved_s");
  const json::Json* at = json::member_at(v, "at_ms");
  const json::Json* day = json::member_at(v, "day");
  const json::Json* used = json::member_at(v, "used_s");
  if (!saved || !at || !day || !used) return std::nullopt;
  // A time is a number: the null written for one that wasn't finite is no
  // time, so the file reads as empty and every friend starts over.
  auto as_float = [](const json::Json& j) -> std::optional<double> {
    if (j.is_number()) return j.get<double>();
    return std::nullopt;
  };
  Use u;
  auto s = as_float(*saved), w = as_float(*used);
  // The day is signed 64-bit: a whole number beyond it is no day, not one wrapped round.
  const bool day_fits = day->is_number_integer() && !(day->is_number_unsigned() &&
                                                        day->get<std::uint64_t>() > std::uint64_t(std::numeric_limits<std::int64_t>::max()));
  if (!s || !w || !at->is_number_unsigned() || !day_fits) return std::nullopt;
  u.saved_s = *s;
  u.used_s = *w;
  u.at_ms = at->get<std::uint64_t>();
  u.day = day->get<std::int64_t>();
  return u;
}

// Whether a key the record reads is given twice: `friends`, or one of a use's
// four keys. The names of `friends` may repeat (the later record stands), and
// keys the record doesn't read are passed over, repeated or not.
class HoursRepeatCheck final : public nlohmann::json_sax<json::Json> {
 public:
  bool null() override { return true; }
  bool boolean(bool) override { return true; }
  bool number_integer(number_integer_t) override { return true; }
  bool number_unsigned(number_unsigned_t) override { return true; }
  bool number_float(number_float_t, const string_t&) override { return true; }
  bool string(string_t&) override { return true; }
  bool binary(binary_t&) override { return true; }
  bool start_object(std::size_t) override {
    Kind kind = Kind::other;
    if (frames_.empty()) kind = Kind::top;
    else if (frames_.back().kind == Kind::top && frames_.back().last == "friends") kind = Kind::names;
    else if (frames_.back().kind == Kind::names) kind = Kind::use;
    frames_.push_back(Frame{kind, {}, {}});
    return true;
  }
  bool key(string_t& k) override {
    Frame& f = frames_.back();
    const bool read = (f.kind == Kind::top && k == "friends") ||
                      (f.kind == Kind::use && (k == "saved_s" || k == "at_ms" || k == "day" || k == "used_s"));
    if (read && !f.keys.insert(k).second) return false;
    f.last = k;
    return true;
  }
  bool end_object() override { return pop(); }
  bool start_array(std::size_t) override {
    frames_.push_back(Frame{Kind::other, {}, {}});
    return true;
  }
  bool end_array() override { return pop(); }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) override { return false; }

 private:
  // The top object, the names of `friends`, one use, or anything else.
  enum class Kind { top, names, use, other };
  struct Frame {
    Kind kind = Kind::other;
    std::set<std::string> keys;
    std::string last;
  };
  bool pop() {
    frames_.pop_back();
    return true;
  }
  std::vector<Frame> frames_;
};

bool hours_read_keys_once(std::string_view text) {
  HoursRepeatCheck check;
  try {
    return json::Json::sax_parse(text, &check);
  } catch (...) {
    return false;
  }
}

}  // namespace

std::int32_t local_offset_minutes(std::int64_t seconds) {
  const HourMinute hm = local_hour_minute(seconds);
  const std::int64_t utc_minute = ((seconds % 86'400 + 86'400) % 86'400) / 60;
  std::int64_t offset = std::int64_t(hm.hour) * 60 + hm.minute - utc_minute;
  if (offset > 840) offset -= 1440;
  if (offset < -720) offset += 1440;
  return std::int32_t(offset);
}

std::int64_t local_day_of(std::uint64_t ms) {
  const std::int64_t s = std::int64_t(ms / 1000);
  const std::int64_t local = s + std::int64_t(local_offset_minutes(s)) * 60;
  return local >= 0 ? local / 86'400 : -((-local + 86'399) / 86'400);
}

std::uint64_t next_local_midnight_ms(std::uint64_t ms) {
  const std::int64_t s = std::int64_t(ms / 1000);
  const std::int64_t at = (local_day_of(ms) + 1) * 86'400 - std::int64_t(local_offset_minutes(s)) * 60;
  return at < 0 ? 0 : std::uint64_t(at) * 1000;
}

const rings::RosterHours* roster_hours_find(const std::vector<rings::RosterHours>& hours, std::string_view name) {
  for (const auto& h : hours)
    if (h.label == name) return &h;
  return nullptr;
}

std::pair<std::uint32_t, std::uint32_t> friend_budgets(const rings::Roster& roster, std::string_view friend_name) {
  const rings::RosterHours* h = roster_hours_find(roster.hours, friend_name);
  if (!h) return {kFriendHourSeconds, kFriendDaySeconds};
  return {std::min(h->hour_seconds, kHourBudgetMax), std::min(h->day_seconds, kDayBudgetMax)};
}

std::pair<double, double> friend_time_left(const HoursUsed& used, std::string_view friend_name, std::uint32_t hour_s,
                                           std::uint32_t day_s, std::uint64_t now_ms) {
  const double cap = 2.0 * hour_s;
  double saved = cap, spent = 0;
  std::optional<std::int64_t> day;
  if (auto it = used.find(std::string(friend_name)); it != used.end()) {
    saved = it->second.saved_s;
    if (it->second.at_ms < now_ms) saved += double(now_ms - it->second.at_ms) / 3'600'000.0 * hour_s;
    day = it->second.day;
    spent = it->second.used_s;
  }
  saved = std::min(cap, std::max(0.0, saved));
  const double day_left = day && *day == local_day_of(now_ms) ? double(day_s) - spent : double(day_s);
  double now_left = std::min(saved, day_left);
  if (std::isnan(now_left)) now_left = saved;
  return {std::max(0.0, now_left), std::max(0.0, day_left)};
}

double hours_available(const HoursUsed& used, std::string_view friend_name, std::uint32_t hour_s, std::uint32_t day_s,
                       std::uint64_t now_ms) {
  return friend_time_left(used, friend_name, hour_s, day_s, now_ms).first;
}

HoursUsed friends_hours_load(const fs::path& home) {
  auto text = files::read_state_file(home / kHoursFile, kHoursFileCap);
  if (!text || !*text) return {};
  if (!hours_read_keys_once(**text)) return {};
  auto value = json::parse_strict(**text, json::RepeatedKey::keep_last);
  if (!value || !value->is_object()) return {};
  const json::Json* friends = json::member_at(*value, "friends");
  if (!friends || !friends->is_object()) return {};
  HoursUsed out;
  for (const auto& [name, record] : friends->items()) {
    auto use = hours_use_read(record);
    if (!use) return {};
    out[name] = *use;
  }
  return out;
}

std::string friends_hours_text(const HoursUsed& used) {
  std::string out = "{\"friends\":{";
  bool first = true;
  for (const auto& [name, u] : used) {
    if (!first) out += ',';
    first = false;
    out += json::dump_compact(json::Json(to_valid_utf8(name)));
    out += fmt::format(":{{\"saved_s\":{},\"at_ms\":{},\"day\":{},\"used_s\":{}}}", hours_float_text(u.saved_s),
                       u.at_ms, u.day, hours_float_text(u.used_s));
  }
  return out + "}}";
}

Status friends_hours_write(const fs::path& home, const HoursUsed& used) {
  files::FileLock lock = TOVRIN_TRY(files::FileLock::acquire(home / kHoursLockFile, files::FileLock::Mode::Exclusive));
  return files::write_private_file(home / kHoursFile, friends_hours_text(used));
}

std::string friend_hours_text(std::uint32_t hour_s, std::uint32_t day_s) {
  if (hour_s == 0 || day_s == 0) return "no time at all";
  if (hour_s >= 3600) return fmt::format("all of its time, up to {} a day", hours_duration_text(day_s));
  return fmt::format("{} an hour, saving up to {}, and {} a day", hours_duration_text(hour_s),
                     hours_duration_text(2.0 * hour_s), hours_duration_text(day_s));
}

std::string hours_duration_text(double s) {
  if (!std::isfinite(s) || s <= 0) return "none";
  const double whole = std::floor(s / 60);
  const std::uint64_t m = whole >= 18446744073709551615.0 ? std::numeric_limits<std::uint64_t>::max()
                                                           : std::uint64_t(whole);
  if (m == 0) return "under a minute";
  if (m < 60) return hours_unit_words(m, "minute");
  const std::string hours = hours_unit_words(m / 60, "hour");
  if (m % 60 == 0) return hours;
  return hours + " " + hours_unit_words(m % 60, "minute");
}

Result<std::uint32_t> hours_time_parse(std::string_view text, std::string_view option, std::uint32_t max_s) {
  auto refuse = [&]() -> Result<std::uint32_t> {
    return fail(fmt::format("{} takes a time such as 30m, 2h or 1h30m, at most {}, not {}", option,
                            hours_duration_text(max_s), quoted_word(text)));
  };
  const std::string s = ascii_lower(trim_white_space(text));
  std::uint64_t total = 0;
  int groups = 0;
  std::size_t i = 0;
  while (i < s.size()) {
    std::uint64_t n = 0;
    const std::size_t start = i;
    while (i < s.size() && s[i] >= '0' && s[i] <= '9') n = hours_sat_add(hours_sat_mul(n, 10), std::uint64_t(s[i++] - '0'));
    if (i == start || i == s.size() || (s[i] != 'h' && s[i] != 'm')) return refuse();
    total = hours_sat_add(total, hours_sat_mul(n, s[i] == 'h' ? 3600 : 60));
    ++i;
    ++groups;
  }
  if (groups < 1 || groups > 2 || total > max_s) return refuse();
  return std::uint32_t(total);
}

}  // namespace tovrin::app::groups
