// The friends' hours page, and showing a read-only page full screen until
// Enter, Esc or q.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "base/error.hpp"
#include "cli/tui/draw/buffer.hpp"
#include "cli/tui/draw/theme.hpp"

namespace tovrin::app::groups {

/// What the friends' hours page shows: the group, whether the computers are
/// the person's own, a row per friend (name, hours, what is left today), and
/// on a friend's computer the person's hours on the owner's computers.
struct FriendsHoursView {
  struct Row {
    std::string name;
    std::string hours;
    std::string left;
  };
  std::string group;
  bool owner = true;
  std::vector<Row> rows;
  std::optional<std::string> yours;
};

/// Draws the page over the whole buffer. Never fails.
void friends_hours_draw(tui::Buffer& buf, const FriendsHoursView& view, const tui::Theme& theme);

/// Shows `draw` over the whole terminal, drawn again when the window changes
/// size, until Enter, Esc or q (or a quit signal); the terminal is given back
/// on every way out. Blocking: run it on a blocking thread.
Status page_full_screen_show(const std::function<void(tui::Buffer&, const tui::Theme&)>& draw);

}  // namespace tovrin::app::groups
