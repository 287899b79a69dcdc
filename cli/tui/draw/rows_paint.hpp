// Two painters of the session's live screen: whole rows of styled spans, some
// on the input band and some with spans pinned to their right end; and the
// marks of found matches laid over a line already drawn.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>
#include <vector>

#include "cli/tui/draw/buffer.hpp"
#include "cli/tui/draw/text.hpp"
#include "cli/tui/draw/theme.hpp"

namespace tovrin::tui {

/// A found match: bytes [start, end) of the whole text; `current` is the one
/// the person is at, drawn reversed.
struct MatchRange {
  std::size_t start = 0;
  std::size_t end = 0;
  bool current = false;
  bool operator==(const MatchRange&) const = default;
};

/// Paints the whole buffer, then row i from the rows' i-th line while both
/// last: its left spans from column 0, its right spans ending one column
/// before the right edge but never starting less than two columns after the
/// left ones. A line with a mark is a band row: the whole row on the input
/// background, its spans too.
void paint_rows(Buffer& buf, const std::vector<WrappedLine>& rows, const Theme& theme);

/// Re-draws, emphasised on the input background, the characters of one drawn
/// line that fall in a range: `text` is the line, `offset` its first byte's
/// place in the whole text the ranges count in, `first` the line's first
/// display column shown at x, `last` the columns it may take. A character in
/// several ranges takes the first's look; characters of no width are written
/// with the character before them, in its cell, never alone.
void paint_match_marks(Buffer& buf, std::uint16_t x, std::uint16_t y, std::string_view text, std::size_t offset,
                       std::size_t first, std::size_t last, const std::vector<MatchRange>& ranges, const Theme& theme);

/// Every place `words` occur in `text`, compared with both lowered by the
/// full mapping as the message search compares them, left to right without
/// overlap, each widened to whole characters of `text`; the first is the
/// current one. Empty words match nowhere. Pure.
std::vector<MatchRange> match_ranges_in(std::string_view text, std::string_view words);

}  // namespace tovrin::tui
