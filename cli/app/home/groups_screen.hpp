// The private groups screen of the home application: each group's title line,
// its computers as cards with the mascot of their kind and their state in
// words (or as rows in a small window), the open pairing code, notes and the
// latest joins; a short guide for a computer in no group.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "cli/app/groups/group_view.hpp"
#include "cli/tui/draw/buffer.hpp"
#include "cli/tui/draw/theme.hpp"

namespace tovrin::app::home {

/// What the last ask found of a computer.
struct ComputerReach {
  enum class Kind : std::uint8_t { asking, serving, online, not_listed, offline };
  Kind kind = Kind::asking;
  std::vector<std::string> models;  // serving only
  bool operator==(const ComputerReach&) const = default;
};

struct GroupComputer {
  std::string name;
  std::string description;
  std::optional<std::string> owner_name;  // a friend's computer: whose
  ComputerReach reach;
  std::optional<std::pair<ComputerReach, std::uint64_t>> last_reach;
  bool this_computer = false;
  bool is_owner = false;
  std::uint8_t species = 255;  // 0 a Mac, 1 an NVIDIA computer, 2 another, 255 not learned
  bool operator==(const GroupComputer&) const = default;
};

struct GroupJoin {
  std::string label;
  std::string node;
  std::string how;
  std::uint64_t at_ms = 0;
  bool operator==(const GroupJoin&) const = default;
};

struct GroupView {
  std::string name;
  std::vector<GroupComputer> computers;
  std::vector<GroupJoin> joins;  // oldest first
  std::optional<std::pair<std::string, std::uint64_t>> pairing;
  std::optional<std::string> group_note;
  bool owned = false;
  bool operator==(const GroupView&) const = default;
};

/// The screen's own state.
struct GroupsScreenView {
  std::size_t selected = 0;
  std::optional<std::string> questions_group;
  std::optional<std::string> notice;
  std::optional<std::pair<std::string, std::string>> far_code;
};

/// The screen's groups from the groups view; with `asking`, every computer but
/// this one is being asked, its last known reach kept beside. Pure.
std::vector<GroupView> group_views_of(const groups::GroveView& view, bool asking);

/// What the groups view found of a computer, as the screen shows it. Pure.
ComputerReach computer_reach_of(const groups::Reach& reach);
/// "asking…", "serving {}", "online, serving nothing", ... Pure.
std::string computer_state_words(const ComputerReach& reach);
/// The state in words, or "{} at {} · asking again" while asked again. Pure
/// but for the local time zone.
std::string computer_detail_text(const GroupComputer& computer);
/// "{name} · {description} · {detail}". Pure but for the local time zone.
std::string computer_row_text(const GroupComputer& computer);

/// One group's title line on `row`: the chosen mark, the badge, whose it is
/// and whether questions go there. Pure.
void draw_group_title(tui::Buffer& buf, const GroupsScreenView& screen, const GroupView& group, bool chosen, int row,
                      const tui::Theme& theme);
/// The group's pairing code, the far code, its notes and latest joins from
/// `column`, rows from `row` while above `stop`; the row after the last drawn.
/// Pure but for the local time zone.
int draw_pairing_block(tui::Buffer& buf, const GroupsScreenView& screen, const GroupView& group, int column, int row,
                       int stop, const tui::Theme& theme);
/// Draws the whole screen. `nvidia`: this computer's kind for the guide.
void draw_groups_screen(tui::Buffer& buf, const GroupsScreenView& screen, const std::vector<GroupView>& groups,
                        const tui::Theme& theme, bool nvidia, std::uint64_t tick = 0);

}  // namespace tovrin::app::home
