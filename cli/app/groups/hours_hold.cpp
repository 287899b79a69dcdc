// A friend's job against its hours: admission, the hold, giving back, settling.
#include "cli/app/groups/hours_hold.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <limits>

#include "base/text.hpp"
#include "cli/app/groups/give_take.hpp"
#include "cli/app/groups/grove_words.hpp"
#include "cli/app/hosting/job_counter.hpp"

namespace tovrin::app::groups {
namespace fs = std::filesystem;

FriendsHours::FriendsHours(std::optional<fs::path> home, std::function<std::uint64_t()> clock, HoursUsed used)
    : home_(std::move(home)), clock_(std::move(clock)), used_(std::move(used)) {}

HoursUsed FriendsHours::used() const {
  std::lock_guard lock(lock_);
  return used_;
}

double FriendsHours::available(std::string_view label, std::uint32_t hour_s, std::uint32_t day_s) const {
  const std::uint64_t now = now_ms();
  std::lock_guard lock(lock_);
  return hours_available(used_, label, hour_s, day_s, now);
}

void FriendsHours::bring_up_to_date(Use& use, std::uint32_t hour_s, std::uint64_t now, std::int64_t today) const {
  const double cap = 2.0 * hour_s;
  if (use.at_ms < now) {
    use.saved_s += double(now - use.at_ms) / 3'600'000.0 * hour_s;
    use.at_ms = now;
  }
  // Not a number counts as nothing saved, as the time left reckons it.
  use.saved_s = std::min(cap, use.saved_s > 0 ? use.saved_s : 0.0);
  if (use.day != today) {
    use.day = today;
    use.used_s = 0;
  }
}

void FriendsHours::friends_hours_save() const {
  // A write that fails leaves the record in memory; the next change writes it whole.
  if (home_) (void)friends_hours_write(*home_, used_);
}

double friends_hours_available(const Friends& friends, const FriendsHours& hours, std::string_view label) {
  const auto [per_hour, per_day] = friends_hours_limits(friends, label);
  return hours.available(label, per_hour, per_day);
}

void friends_hours_give_back(const Friends& friends, FriendsHours& hours, const std::string& label,
                             std::int64_t hold_day, double seconds) {
  hours.give_back(label, friends_hours_limits(friends, label).first, hold_day, seconds);
}

FriendsHours::Taken FriendsHours::take(const std::string& label, std::uint32_t hour_s, std::uint32_t day_s, double need,
                                       double full) {
  const std::uint64_t now = now_ms();
  const std::int64_t today = local_day_of(now);
  const double cap = 2.0 * hour_s;
  Taken t;
  std::lock_guard lock(lock_);
  auto [it, fresh] = used_.try_emplace(label, Use{cap, now, today, 0});
  Use& use = it->second;
  bring_up_to_date(use, hour_s, now, today);
  const double available = std::max(std::min(use.saved_s, double(day_s) - use.used_s), 0.0);
  if (need > available) {
    if (need > double(day_s) - use.used_s) {
      t.kind = 2;
      t.at_ms = next_local_midnight_ms(now);
    } else {
      t.kind = 3;
      const double wait = std::ceil((need - use.saved_s) / hour_s * 3'600'000.0);
      t.at_ms = now + std::uint64_t(std::max(60'000.0, wait));
    }
    return t;
  }
  const double charge = std::min(full, available);
  use.saved_s -= charge;
  use.used_s += charge;
  friends_hours_save();
  t.granted = true;
  t.charge = charge;
  t.day = today;
  return t;
}

void FriendsHours::give_back(const std::string& label, std::uint32_t hour_s, std::int64_t hold_day, double seconds) {
  if (!std::isfinite(seconds) || seconds <= 0) return;
  const std::uint64_t now = now_ms();
  const std::int64_t today = local_day_of(now);
  std::lock_guard lock(lock_);
  auto it = used_.find(label);
  if (it == used_.end()) return;
  Use& use = it->second;
  bring_up_to_date(use, hour_s, now, today);
  use.saved_s = std::min(use.saved_s + seconds, 2.0 * hour_s);
  if (today == hold_day) use.used_s = std::max(use.used_s - seconds, 0.0);
  friends_hours_save();
}

FriendHold::FriendHold(std::string label, std::shared_ptr<Friends> friends, std::shared_ptr<FriendsHours> hours,
                       double held_s, std::int64_t day, bool usage_wanted, BlockingPost post)
    : label_(std::move(label)),
      friends_(std::move(friends)),
      hours_(std::move(hours)),
      held_s_(held_s),
      day_(day),
      usage_wanted_(usage_wanted),
      post_(std::move(post)) {}

FriendHold::~FriendHold() {
  if (settled_.exchange(true)) return;
  auto give = [label = label_, friends = friends_, hours = hours_, day = day_, held = held_s_] {
    friends_hours_give_back(*friends, *hours, label, day, held);
  };
  if (post_) post_(std::move(give));
  else give();
}

void friend_hold_note_cached(FriendHold& hold, const json::Json& usage) {
  static const json::Json::json_pointer kCached("/prompt_tokens_details/cached_tokens");
  if (!usage.is_object() || !usage.contains(kCached)) return;
  const json::Json& v = usage.at(kCached);
  if (!v.is_number_unsigned() && !(v.is_number_integer() && v.get<std::int64_t>() >= 0)) return;
  std::lock_guard lock(hold.usage_lock_);
  hold.cached_ = v.get<std::uint64_t>();
}

std::optional<std::uint64_t> FriendHold::cached() const {
  std::lock_guard lock(usage_lock_);
  return cached_;
}

bool friend_hold_count_line(FriendHold& hold, std::string_view line) {
  const std::string text = to_valid_utf8(line);
  const std::string_view trimmed = trim_white_space(text);
  if (!trimmed.starts_with("data: ")) return true;
  auto value = json::parse_or_none(trimmed.substr(6));
  if (!value || !value->is_object()) return true;
  const json::Json* usage = json::member_at(*value, "usage");
  if (!usage || !usage->is_object()) return true;
  friend_hold_note_cached(hold, *usage);
  const json::Json* choices = json::member_at(*value, "choices");
  return hold.usage_wanted() || (choices && choices->is_array() && !choices->empty());
}

void friend_hold_count_body(FriendHold& hold, std::string_view body) {
  auto value = json::parse_or_none(body);
  if (!value || !value->is_object()) return;
  if (const json::Json* usage = json::member_at(*value, "usage"); usage && usage->is_object()) friend_hold_note_cached(hold, *usage);
}

std::string friends_refusal_text(int kind, double seconds, std::uint64_t at_ms, std::uint64_t now_ms) {
  switch (kind) {
    case 0:
      return "this computer gives you no time now: its owner set your hours here to none. Your steps go to another "
             "computer.";
    case 1:
      return fmt::format("this request needs more of this computer's time than your hours here save at once ({}): send "
                         "a shorter one, or send it to another computer.",
                         duration_text(seconds));
    case 2:
      return fmt::format("your hours on this computer are used up for today: they come back {}. Your steps go to "
                         "another computer meanwhile.",
                         when_label(at_ms, now_ms));
    default:
      return fmt::format("your hours on this computer are used up for now: enough comes back by {}. Your steps go to "
                         "another computer meanwhile.",
                         when_label(at_ms, now_ms));
  }
}

FriendAdmission friends_job_admit(const std::shared_ptr<Friends>& friends, const std::shared_ptr<FriendsHours>& hours,
                                  const proto::ModelList& list, const std::optional<std::string>& model_sha,
                                  std::uint8_t peer_class, const std::optional<NodeId>& node, json::Json& body,
                                  std::uint64_t prompt_tokens, std::uint32_t& max_tokens, BlockingPost post) {
  if (!friends || !hours || peer_class != 2 || !node) return NotFriendJob{};
  const std::optional<std::string> label = friends_label(*friends, *node);
  if (!label) return NotFriendJob{};
  const auto rates = friends_listed_rates(*friends, list, model_sha);
  if (!rates)
    return FriendRefusal{403, "not_listed",
                         "this computer serves friends only model files on tovrin' list, and the one it serves now "
                         "isn't on it: its owner may host a listed one (tovrin host --gguf FILE), or your own "
                         "computers can serve you this one"};
  const Speeds speeds = friends_speeds(*friends, *rates);
  const double read_time = double(prompt_tokens) / speeds.read_per_s;
  const double need = double(std::min<std::uint32_t>(std::max<std::uint32_t>(max_tokens, 1), 512)) / speeds.write_per_s +
                      read_time;
  const double full = double(max_tokens) / speeds.write_per_s + read_time;
  const auto [per_hour, per_day] = friends_hours_limits(*friends, *label);
  const std::uint64_t now = hours->now_ms();
  auto refuse = [&](int kind, double seconds, std::uint64_t at) {
    return FriendRefusal{429, "friend_hours", friends_refusal_text(kind, seconds, at, now)};
  };
  if (per_hour == 0 || per_day == 0) return refuse(0, 0, 0);
  const double at_once = std::min(2.0 * per_hour, double(per_day));
  if (need > at_once) return refuse(1, at_once, 0);
  const FriendsHours::Taken taken = hours->take(*label, per_hour, per_day, need, full);
  if (!taken.granted) return refuse(taken.kind, 0, taken.at_ms);
  if (taken.charge < full) {
    const double allowed_f = std::floor(speeds.write_per_s * (taken.charge - read_time));
    const std::uint32_t allowed =
        std::isfinite(allowed_f) ? std::uint32_t(std::clamp(allowed_f, 1.0, 4294967295.0)) : 1;
    max_tokens = std::min(max_tokens, allowed);
    if (body.is_object()) {
      body["max_tokens"] = max_tokens;
      if (body.contains("max_completion_tokens")) body["max_completion_tokens"] = max_tokens;
    }
  }
  bool usage_wanted = true;
  if (body.is_object()) {
    const bool streaming = body.contains("stream") && body["stream"].is_boolean() && body["stream"].get<bool>();
    static const json::Json::json_pointer kInclude("/stream_options/include_usage");
    const bool asked = body.contains(kInclude) && body.at(kInclude).is_boolean() && body.at(kInclude).get<bool>();
    if (streaming && !asked) {
      if (!body.contains("stream_options") || !body["stream_options"].is_object())
        body["stream_options"] = json::Json::object();
      body["stream_options"]["include_usage"] = true;
    }
    usage_wanted = streaming ? asked : true;
  }
  return std::make_shared<FriendHold>(*label, friends, hours, taken.charge, taken.day, usage_wanted, std::move(post));
}

std::optional<FriendSettled> friends_usage_note(FriendHold& hold, hosting::JobCounter& counts,
                                                const proto::ModelList& list, const FriendUsage& usage) {
  const auto rates = model_list_rates(list, usage.model_sha);
  if (!rates) return std::nullopt;
  const std::uint64_t cached = hold.cached() ? std::min(usage.prompt_tokens, *hold.cached()) : 0;
  const Speeds speeds = friends_speeds(hold.friends(), *rates);
  if (!hold.settle_once()) return std::nullopt;
  double used = double(usage.completion_tokens) / speeds.write_per_s + double(cached) * speeds.cached_ms / 1000.0 +
                double(usage.prompt_tokens - cached) / speeds.read_per_s;
  used = std::min(used, hold.held_s());
  friends_hours_give_back(hold.friends(), hold.hours(), hold.label(), hold.day(), hold.held_s() - used);
  const double reference = double(usage.completion_tokens) / rates->write_per_s +
                           double(cached) * rates->cached_ms / 1000.0 +
                           double(usage.prompt_tokens - cached) / rates->read_per_s;
  FriendSettled out;
  out.used_s = used;
  out.reference_ms = std::isfinite(reference) && reference > 0 ? std::uint64_t(std::llround(reference * 1000.0)) : 0;
  // The counts take the friend's turn by give-and-take: a friend whose computers
  // did more for these goes sooner. Give-and-take counts the job at the list's rates.
  const Friends& friends = hold.friends();
  const GiveTakeStore& store = friends.give_take();
  const std::uint64_t now = friends.now_ms();
  const double factor = give_take_factor(store, now, hold.label());
  if (used > 0 && factor > 0) counts.counts_add(hold.label(), used / factor);
  if (out.reference_ms > 0) give_take_add(store, friends.me(), hold.label(), give_take_day(now), out.reference_ms, 0);
  return out;
}

}  // namespace tovrin::app::groups
