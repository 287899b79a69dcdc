// Styled text in terminal cells: spans with a colour kind, the one styled
// word-wrapper every pane uses, list wrapping that keeps items whole, and the
// plain hanging wrapper for messages at exit.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "cli/tui/draw/theme.hpp"

namespace tovrin::tui {

/// A run of text in one colour kind.
struct StyledSpan {
  std::string text;
  ColourKind kind = ColourKind::Text;
  bool operator==(const StyledSpan&) const = default;
};

/// One screen line: its spans, left to right.
using SpanLine = std::vector<StyledSpan>;

/// One terminal line of a transcript item or card: spans drawn from column 0,
/// spans drawn flush against the right edge (empty for most lines), and a mark
/// (1 on an added line of a change, which a screen may give a line-wide look).
struct WrappedLine {
  SpanLine left;
  SpanLine right;
  std::uint8_t mark = 0;
  bool operator==(const WrappedLine&) const = default;
};

/// The no-break space, which glues words the wrapper must not part.
inline constexpr std::string_view kNoBreakSpace = "\u00A0";

/// Wraps spans to `width` columns, the first line to `first` columns, every
/// further line starting with `indent` spaces (kind 0). Breaks only at U+0020;
/// a word wider than a line is split between grapheme clusters. Always at least
/// one line. Pure.
std::vector<SpanLine> wrap_text(const SpanLine& spans, std::size_t first, std::size_t width, std::size_t indent);

/// Appends text in a kind, joining it onto the last span when that has the
/// same kind. An empty text adds nothing.
void line_push_span(SpanLine& line, std::string_view text, ColourKind kind);
/// Removes U+0020 from the end of the line, dropping spans left empty.
void line_trim_end(SpanLine& line);

/// Wraps a " · "-separated list so that an item that fits on a line is never
/// split, and a line breaks only after a dot. Pure.
std::vector<SpanLine> wrap_list_items(const SpanLine& spans, std::size_t width, std::size_t indent);

/// The display width of a line: its spans' `text_display_width` added up (0
/// for an empty line). Pure.
std::size_t line_display_width(const SpanLine& line);

/// The line with every no-break space (U+00A0) of its spans turned into one
/// plain space; spans without one and every role stay as they are. Pure.
SpanLine spans_plain_spaces(SpanLine line);

/// A plain message wrapped for a terminal `columns` wide, each long line's
/// continuation indented under its own marker ("(x_x)  ", "1  "). Pure.
std::string wrap_hanging(std::string_view text, std::size_t columns);

/// The leading grapheme clusters of `text` whose widths fit in `budget`
/// columns; the budget keeps what is left. Control characters cost nothing.
std::string take_chars_within(std::string_view text, std::size_t& budget);
/// The text itself when it fits in `width` columns; else its leading
/// characters and "…", the whole within `width` ("…" alone at 0). Control
/// characters take no columns. Pure.
std::string text_cut_to_width(std::string_view text, std::size_t width);

/// A text laid out in at most `rows` rows of at most `width` characters
/// (Unicode scalar values), words joined by single spaces; a word longer than a
/// row is cut (after its last "-" inside the cut, its first character
/// included, when it has one); the last row ends in "…" when the text needed
/// more rows. A blank text gives no rows. A width of 0 counts as 1; rows below
/// 1 as 1. Pure; the one row layout of every screen and text.
std::vector<std::string> lay_out_rows(std::string_view text, std::size_t width, std::size_t rows);

/// The text of all spans joined.
std::string spans_joined_text(const SpanLine& line);

}  // namespace tovrin::tui
