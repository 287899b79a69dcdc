// The drawing primitives every full-screen view uses: text clipped or cut with
// an ellipsis, the painted screen, input bands, rules, and the shared pieces
// built on them (the corner badge, the screen header, the keys panel).
// Positions are relative to the buffer's area; nothing here fails, and what
// falls outside the area is not written.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "cli/tui/draw/buffer.hpp"
#include "cli/tui/draw/theme.hpp"

namespace tovrin::tui {

/// The side margin of a screen `width` columns wide: ⌊width / 32⌋ from 96
/// columns up, else 2; never more than 8.
std::uint16_t screen_margin(std::uint16_t width);

/// The selection colour: the background of chosen rows, marked lines, input
/// rows and badges under the theme (its own tint when it has one).
Colour selection_colour(const Theme& theme);
/// The style of a band cell laid over a reset cell.
Style band_style(const Theme& theme);

/// Writes `text` at (x, y), keeping the grapheme clusters whose widths fit
/// before the right edge (the first that doesn't ends the text; clusters of no
/// width are kept). Returns x plus the columns taken (plus the whole text's
/// width when x or y lies outside), which is where the cells written end.
std::uint16_t draw_text_clipped(Buffer& buf, std::uint16_t x, std::uint16_t y, std::string_view text,
                                const Style& style);
/// As `draw_text_clipped`, but a text wider than right − x is cut to leave a
/// column for "…".
std::uint16_t draw_text_truncated(Buffer& buf, std::uint16_t x, std::uint16_t y, std::string_view text,
                                  const Style& style, std::uint16_t right);

/// Paints the whole area in kind 0 with blank cells. Screens call it first.
void paint_screen(Buffer& buf, const Theme& theme);
/// Puts the band style (the selection colour) on row y, the cells blanked, so a row's
/// text is drawn after its band: the whole row; columns [first, end) (clipped to the
/// width); from first on.
void fill_input_row(Buffer& buf, std::uint16_t y, const Theme& theme);
void fill_input_span(Buffer& buf, std::uint16_t y, std::uint16_t first, std::uint16_t end, const Theme& theme);
void fill_input_row_from(Buffer& buf, std::uint16_t y, std::uint16_t first, const Theme& theme);

/// A full-width "─" rule on row y in kind 6; returns the column after it.
std::uint16_t draw_rule_line(Buffer& buf, std::uint16_t y, const Theme& theme);
/// A "┄" rule from first to end (not included) on row y in kind 6.
std::uint16_t draw_dashed_rule(Buffer& buf, std::uint16_t y, std::uint16_t first, std::uint16_t end,
                               const Theme& theme);

/// A short notice at the bottom right on the band; returns the column after it.
std::uint16_t draw_corner_badge(Buffer& buf, std::string_view text, const Theme& theme);

/// The header on row 0 ending at column `right`: the note, where questions go
/// (a private group or the public network) and the credits, dropping parts as
/// the room between `left` and `right` shrinks.
void draw_screen_header(Buffer& buf, std::uint16_t left, std::uint16_t right, std::string_view note,
                        const std::optional<std::string>& group, const std::optional<std::string>& credits,
                        const Theme& theme);

/// The KEYS AND COMMANDS panel from row 3: each key with its description,
/// wrapped to at most three rows.
void keys_help_draw(Buffer& buf, const std::vector<std::pair<std::string, std::string>>& entries,
                    const Theme& theme);

}  // namespace tovrin::tui
