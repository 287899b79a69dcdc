// The home screen: this computer as the mascot with its kind and mood, its
// hosting tonight and the pending credits, the public network tonight on a
// world map that shows where it is night, the typing line, what the next
// question may cost and where it goes. Drawn whole from the newest snapshot on
// every pass; it keeps nothing between passes.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "cli/app/home/home_app.hpp"
#include "cli/tui/draw/buffer.hpp"
#include "cli/tui/draw/theme.hpp"

namespace tovrin::app::home {

/// The first text of `versions` (longest first) whose length in characters is
/// at most `width`, else the last one cut to `width` characters; empty for no
/// versions. Pure.
std::string fit_text(const std::vector<std::string>& versions, std::size_t width);

/// The night-in line in several lengths, longest first: the full line, then
/// the first and last city, then the first alone; the empty line alone when it
/// is night in none of the cities. Pure.
std::vector<std::string> night_in_choices(std::int64_t seconds);

/// Draws the whole home screen over the buffer; `typed` is the typing line's
/// text and `notice` the home notice; `frame` the mascot's animation frame.
void draw_home_screen(tui::Buffer& buf, const HomeSnapshot& snapshot, std::string_view typed,
                      const std::optional<std::string>& notice, const tui::Theme& theme, std::uint64_t frame);

/// Draws the world map's cells from (column, row): land at night in kind 10,
/// by day in kind 11; sea cells are left alone. Shared with the public network's screen.
void draw_world_map(tui::Buffer& buf, int column, int row, std::size_t columns, std::size_t rows,
                    std::int64_t seconds, const tui::Theme& theme);

}  // namespace tovrin::app::home
