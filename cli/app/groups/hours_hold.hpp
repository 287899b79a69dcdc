// A friend's job on a serving computer: admitted against the friend's hours
// (refused with 403 "not_listed" or 429 "friend_hours"), the time held for it
// taken at once, what it didn't use given back after it, and the record of
// each friend's use kept in friends-hours.json.
#pragma once

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <variant>

#include "base/json.hpp"
#include "cli/app/groups/friends.hpp"
#include "cli/app/groups/hours_left.hpp"

namespace tovrin::app::hosting {
class JobCounter;
}

namespace tovrin::app::groups {

/// The serving computer's record of friends' use, behind "hours lock". With a
/// home folder every change is written to friends-hours.json. Any thread;
/// its calls block while they write.
class FriendsHours {
 public:
  FriendsHours(std::optional<std::filesystem::path> home, std::function<std::uint64_t()> clock, HoursUsed used);

  std::uint64_t now_ms() const { return clock_(); }
  /// The home folder whose friends-hours.json holds the record, if any.
  const std::optional<std::filesystem::path>& home() const { return home_; }
  HoursUsed used() const;
  /// Seconds the friend could use at once now; the record is left as it is.
  double available(std::string_view label, std::uint32_t hour_s, std::uint32_t day_s) const;

  /// What admission found.
  struct Taken {
    bool granted = false;
    double charge = 0;     // granted: seconds taken
    std::int64_t day = 0;  // the local day charged
    // refused: the kind (0 none, 1 too long, 2 today, 3 now) and its time or seconds
    int kind = 0;
    double seconds = 0;
    std::uint64_t at_ms = 0;
  };
  /// Brings the friend's entry up to date and takes min(full, available) when
  /// `need` fits. Writes the file when it charged.
  Taken take(const std::string& label, std::uint32_t hour_s, std::uint32_t day_s, double need, double full);
  /// Gives back `seconds` to the saved-up time, and to today's use when the
  /// hold is of today. Writes the file when the entry exists.
  void give_back(const std::string& label, std::uint32_t hour_s, std::int64_t hold_day, double seconds);

 private:
  void bring_up_to_date(Use& use, std::uint32_t hour_s, std::uint64_t now, std::int64_t today) const;
  // Writes friends-hours.json; called with the hours lock held.
  void friends_hours_save() const;
  std::optional<std::filesystem::path> home_;
  std::function<std::uint64_t()> clock_;
  mutable std::mutex lock_;  // "hours lock"
  HoursUsed used_;
};

/// The seconds the friend could use at once now, with the table's limits for
/// that label; the entry is left as it is.
double friends_hours_available(const Friends& friends, const FriendsHours& hours, std::string_view label);
/// Gives back seconds of a hold made on `hold_day`, under the label's limits.
void friends_hours_give_back(const Friends& friends, FriendsHours& hours, const std::string& label,
                             std::int64_t hold_day, double seconds);

/// Runs a blocking piece of work off the caller's thread (the hosting's blocking
/// pool); none runs it in place.
using BlockingPost = std::function<void(std::function<void()>)>;

/// The time held for one admitted friend's job. Dropped unsettled, it gives
/// everything back.
class FriendHold {
 public:
  FriendHold(std::string label, std::shared_ptr<Friends> friends, std::shared_ptr<FriendsHours> hours, double held_s,
             std::int64_t day, bool usage_wanted, BlockingPost post);
  ~FriendHold();
  FriendHold(const FriendHold&) = delete;
  FriendHold& operator=(const FriendHold&) = delete;

  const std::string& label() const { return label_; }
  double held_s() const { return held_s_; }
  std::int64_t day() const { return day_; }
  bool usage_wanted() const { return usage_wanted_; }
  /// Keeps the cached prompt tokens of an answer's usage object, when it has them.
  friend void friend_hold_note_cached(FriendHold& hold, const json::Json& usage);
  std::optional<std::uint64_t> cached() const;
  /// Marks the hold settled; false when it was already.
  bool settle_once() { return !settled_.exchange(true); }
  FriendsHours& hours() { return *hours_; }
  Friends& friends() { return *friends_; }

 private:
  std::string label_;
  std::shared_ptr<Friends> friends_;
  std::shared_ptr<FriendsHours> hours_;
  double held_s_ = 0;
  std::int64_t day_ = 0;
  bool usage_wanted_ = false;
  BlockingPost post_;
  mutable std::mutex usage_lock_;  // "usage lock"
  std::optional<std::uint64_t> cached_;
  std::atomic<bool> settled_{false};
};

/// One line of a friend's streamed answer: a "data: " event with a usage
/// object notes its cached tokens; whether the line goes on (a usage-only
/// event the friend didn't ask for doesn't). Pure but for the hold.
bool friend_hold_count_line(FriendHold& hold, std::string_view line);
/// Keeps the cached prompt tokens of an answer's usage object, when it has them.
void friend_hold_note_cached(FriendHold& hold, const json::Json& usage);
/// A whole answer's usage object, noted.
void friend_hold_count_body(FriendHold& hold, std::string_view body);

/// A refusal to send instead of running the job.
struct FriendRefusal {
  int status = 429;
  std::string code;
  std::string message;
};
/// Not a friend's job / admitted / refused.
struct NotFriendJob {};
using FriendAdmission = std::variant<NotFriendJob, std::shared_ptr<FriendHold>, FriendRefusal>;

/// A friend's job weighed against its hours: refused unless the served file is
/// listed and its need fits; admitted with the time taken and the request cut
/// to what that time allows (`max_tokens` and the body). Blocking (writes the
/// file under "hours lock").
FriendAdmission friends_job_admit(const std::shared_ptr<Friends>& friends, const std::shared_ptr<FriendsHours>& hours,
                                  const proto::ModelList& list, const std::optional<std::string>& model_sha,
                                  std::uint8_t peer_class, const std::optional<NodeId>& node, json::Json& body,
                                  std::uint64_t prompt_tokens, std::uint32_t& max_tokens, BlockingPost post = nullptr);

/// The refusal's words: kind 0 none, 1 too long (seconds), 2 today (time), 3
/// now (time). Pure but for the zone.
std::string friends_refusal_text(int kind, double seconds, std::uint64_t at_ms, std::uint64_t now_ms);

/// What the job counted, for settling the hold.
struct FriendUsage {
  std::string model_sha;
  std::uint64_t prompt_tokens = 0;
  std::uint64_t completion_tokens = 0;
};
/// Settles the hold once: gives back what the job didn't use, adds the seconds
/// used to the host's counts (divided by the friend's give-and-take factor) and
/// the job at the list's rates to give-and-take (in the friends' home folder;
/// without one, in memory only). Gives the seconds used and the list-rate
/// milliseconds; nothing when the file's rates are unknown (the hold then gives
/// everything back when dropped) or the hold was settled already. Blocking.
struct FriendSettled {
  double used_s = 0;
  std::uint64_t reference_ms = 0;
};
std::optional<FriendSettled> friends_usage_note(FriendHold& hold, hosting::JobCounter& counts,
                                                const proto::ModelList& list, const FriendUsage& usage);

}  // namespace tovrin::app::groups
