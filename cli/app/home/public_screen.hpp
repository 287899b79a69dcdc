// The public network screen and the account screen: full-window pages that any
// key but Ctrl+C leaves.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

#include "cli/app/central/views.hpp"
#include "cli/app/home/home_app.hpp"
#include "cli/tui/draw/buffer.hpp"
#include "cli/tui/draw/theme.hpp"

namespace tovrin::app::home {

/// The public network screen's foot.
inline constexpr std::string_view kPublicHints = "esc home · places with fewer than ten computers count as elsewhere";
/// The account screen's foot.
inline constexpr std::string_view kAccountHints = "esc home · tovrin account keychain · recovery · authorize · devices";

/// The public network tonight across the window: the world map with day and
/// night, the night-in line, then the numbers as labelled rows, or the
/// sentence that they aren't in yet (only once tovrin' server was `asked`).
void draw_public_screen(tui::Buffer& buf, const std::optional<central::ForestView>& forest, std::int64_t seconds,
                        const tui::Theme& theme, bool asked = true);

/// The account's rows as a labelled page titled "account".
void draw_account_screen(tui::Buffer& buf, const HomeSnapshot& snapshot, const tui::Theme& theme);

}  // namespace tovrin::app::home
