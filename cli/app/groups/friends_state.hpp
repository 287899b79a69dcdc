// The serving computer's friends state: the friends' tables and the record of
// their use here, made together with one clock. Without a home folder nothing
// it counts is written; with one, the use is read from and written to
// friends-hours.json there.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "base/error.hpp"
#include "cli/app/groups/friends.hpp"
#include "cli/app/groups/hours_hold.hpp"

namespace tovrin::app::groups {

/// The two halves share one clock; both are shared between the serving tasks.
struct FriendsState {
  std::shared_ptr<Friends> friends;
  std::shared_ptr<FriendsHours> hours;
};

/// A state with that identifier (a node id's bytes, or none) and clock, no home
/// folder, no use recorded and empty tables. Pure.
FriendsState friends_state_new(std::span<const std::uint8_t> identifier, std::function<std::uint64_t()> clock);
/// The state of a computer that hosts from `home`: the system clock, `node` as
/// identifier, and the use read from `<home>/friends-hours.json` (none when it
/// doesn't read); every change of the use is written back there. Blocking.
FriendsState friends_state_load(const std::filesystem::path& home, const NodeId& node);

/// The setup at hosting start: the state of this computer's node key, then the
/// People table of the served groups, the speeds measured for the served model
/// file and the vision state. Blocking.
Result<FriendsState> friends_open_for_hosting(const std::filesystem::path& home, const std::vector<std::string>& served,
                                              const std::filesystem::path& model_file, bool vision_served);

}  // namespace tovrin::app::groups
