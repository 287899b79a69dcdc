// The serving computer's friends state, and its setup when hosting starts.
#include "cli/app/groups/friends_state.hpp"

#include <chrono>
#include <optional>
#include <utility>

#include "cli/app/groups/grove_file.hpp"
#include "cli/app/groups/hours_left.hpp"
#include "cli/app/hosting/measured.hpp"
#include "cli/app/hosting/host_events.hpp"

namespace tovrin::app::groups {
namespace fs = std::filesystem;
namespace {

FriendsState friends_state_make(std::span<const std::uint8_t> identifier, std::optional<fs::path> home,
                                std::function<std::uint64_t()> clock, HoursUsed used) {
  FriendsState state;
  state.friends = std::make_shared<Friends>(identifier, home, clock);
  state.hours = std::make_shared<FriendsHours>(std::move(home), std::move(clock), std::move(used));
  return state;
}

// The speeds measured.json holds for the served file, when it has both rates.
std::optional<std::pair<double, double>> friends_measured_speeds(const fs::path& home, const fs::path& model) {
  const std::optional<hosting::MeasuredRates> rates = hosting::measured_rates_for(home, model);
  if (!rates || !rates->read_per_s || !rates->write_per_s) return std::nullopt;
  return std::pair(*rates->read_per_s, *rates->write_per_s);
}

}  // namespace

FriendsState friends_state_new(std::span<const std::uint8_t> identifier, std::function<std::uint64_t()> clock) {
  return friends_state_make(identifier, std::nullopt, std::move(clock), HoursUsed{});
}

FriendsState friends_state_load(const fs::path& home, const NodeId& node) {
  return friends_state_make(node, home, hosting::unix_now_ms, friends_hours_load(home));
}

Result<FriendsState> friends_open_for_hosting(const fs::path& home, const std::vector<std::string>& served,
                                              const fs::path& model_file, bool vision_served) {
  const NodeId me = TOVRIN_TRY(this_node_id(home));
  FriendsState state = friends_state_load(home, me);
  Friends& friends = *state.friends;
  friends_set_people(friends, grove_peer_names(home, served, friends.now_ms()));
  if (auto speeds = friends_measured_speeds(home, model_file)) friends_set_speeds(friends, speeds->first, speeds->second);
  if (vision_served) friends_set_vision(friends, {VisionState::Kind::pending, {}});
  return state;
}

}  // namespace tovrin::app::groups
