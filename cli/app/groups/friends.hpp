// Friends on a hosting computer: who the computers of its private groups are
// (the person's own, and labels for friends' computers with their hours), which
// model files a friend may be served, this computer's speeds, and what a friend
// sees of the host's model list.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <shared_mutex>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.hpp"
#include "base/json.hpp"
#include "cli/app/groups/give_take_store.hpp"
#include "cli/app/groups/grove_file.hpp"
#include "network/proto/model_list.hpp"

namespace tovrin::app::groups {

/// Who the computers of the served groups are. Replaced whole, never edited.
struct People {
  std::set<NodeId> own;                    // the person's own computers, this one included
  std::map<NodeId, std::string> labels;    // another person's computer: its label (also its hours' key)
  std::map<std::string, std::pair<std::uint32_t, std::uint32_t>> hours;  // friend: seconds an hour, a day
  bool operator==(const People&) const = default;
};

/// Builds the People table from the group files (groups that don't read, ran
/// out, or don't list this computer count for nothing; no node key: empty).
/// Blocking.
People grove_peer_names(const std::filesystem::path& home, const std::vector<std::string>& served,
                        std::uint64_t now_ms);

/// The same over the groups already read, for this computer `self`. Pure.
People grove_peer_names_of(const std::vector<LoadedGroup>& loaded, const std::vector<std::string>& served,
                           const NodeId& self, std::uint64_t now_ms);

/// The served vision file: its SHA-256 not known yet, none served, or known.
struct VisionState {
  enum class Kind { pending, none, known };
  Kind kind = Kind::none;
  std::string sha256;
};

/// This computer's measured speeds and the cached-prompt time of the list.
struct Speeds {
  double read_per_s = 0;
  double write_per_s = 0;
  double cached_ms = 0;
};

/// A hosting computer's friends state, shared by every request. Any thread.
class Friends {
 public:
  /// `me`: this computer's node id, or no bytes; kept in hex.
  Friends(std::span<const std::uint8_t> me, std::optional<std::filesystem::path> home, std::function<std::uint64_t()> clock);
  const std::string& me() const { return me_; }
  const std::optional<std::filesystem::path>& home() const { return home_; }
  /// The give-and-take record a friend's settled job adds to: the home folder's
  /// file, or without a home folder one record in memory for as long as this state.
  const GiveTakeStore& give_take() const { return give_take_; }
  std::uint64_t now_ms() const { return clock_(); }

  People people() const;
  VisionState vision() const;

  friend void friends_set_people(Friends& f, People people);
  friend std::optional<std::string> friends_label(const Friends& f, const NodeId& node);
  friend std::pair<std::uint32_t, std::uint32_t> friends_hours_limits(const Friends& f, std::string_view label);
  friend void friends_set_speeds(Friends& f, double read_per_s, double write_per_s);
  friend Speeds friends_speeds(const Friends& f, const proto::Rates& listed);
  friend void friends_set_vision(Friends& f, VisionState vision);

 private:
  std::string me_;
  std::optional<std::filesystem::path> home_;
  GiveTakeStore give_take_;
  std::function<std::uint64_t()> clock_;
  mutable std::shared_mutex people_lock_;  // "people lock"
  People people_;
  mutable std::shared_mutex speeds_lock_;  // "speeds lock"
  std::optional<std::pair<double, double>> speeds_;
  mutable std::shared_mutex vision_lock_;  // "vision lock"
  VisionState vision_;
};

/// Puts a new People table in place under the write side of "people lock".
void friends_set_people(Friends& f, People people);
/// A copy of the computer's label; nothing for a computer that isn't a friend's.
std::optional<std::string> friends_label(const Friends& f, const NodeId& node);
/// A friend's seconds an hour and a day, capped at 3600 and 86400; 900 and
/// 14,400 without an entry.
std::pair<std::uint32_t, std::uint32_t> friends_hours_limits(const Friends& f, std::string_view label);
/// Kept only when both are above zero.
void friends_set_speeds(Friends& f, double read_per_s, double write_per_s);
/// The measured pair when kept, else the list's; the cached time always the list's.
Speeds friends_speeds(const Friends& f, const proto::Rates& listed);
/// Replaces the vision state under the write side of "vision lock".
void friends_set_vision(Friends& f, VisionState vision);

/// The list entry of a SHA-256 (trimmed, ASCII lowered), first in list order.
const proto::ListedFile* model_list_find_sha(const proto::ModelList& list, std::string_view sha256);
/// Whether a friend may be served that model file with that vision file (or none).
bool model_list_listed(const proto::ModelList& list, std::string_view model_sha,
                       const std::optional<std::string>& vision_sha);
/// The entry's rates, else those of the file it names for its rates (one step).
std::optional<proto::Rates> model_list_rates(const proto::ModelList& list, std::string_view model_sha);
/// The list's rates for the served file when a friend may be served it.
std::optional<proto::Rates> friends_listed_rates(const Friends& friends, const proto::ModelList& list,
                                                 const std::optional<std::string>& model_sha);
/// Whether the served file is known not to be listed (false while unknown).
bool friends_model_hidden(const Friends& friends, const proto::ModelList& list,
                          const std::optional<std::string>& model_sha);
/// A friend's view of `/v1/models`: no models when the file isn't listed, and
/// "tovrin_hidden": "not_listed" once that is known; anyone else's unchanged.
std::string friends_models_filter(const Friends& friends, const proto::ModelList& list,
                                  const std::optional<std::string>& model_sha, std::uint8_t peer_class,
                                  const std::optional<NodeId>& node, std::string body);

}  // namespace tovrin::app::groups
