// The simple read-only page: the product word with a title and a text at the
// right on row 0, a rule, the body lines, a rule and a footer. Rows of a name
// and its text share one name column. The friends' hours page and the
// give-and-take page are drawn with it. Keeps no state.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "cli/tui/draw/buffer.hpp"
#include "cli/tui/draw/text.hpp"
#include "cli/tui/draw/theme.hpp"

namespace tovrin::tui {

/// The content width of a page `width` columns wide: max(width − 2·margin, 20).
std::size_t simple_page_content_width(std::uint16_t width);

/// Draws the page: nothing but the painted screen below 10 columns or 5 rows;
/// "t◎vrin" (kind 1) at the margin less one and the title (kind 4) after it,
/// `right` (kind 4) flush with the right margin less one; rules on rows 1 and
/// height − 2; body line i on row 3 + i while i < height − 6, each span in its
/// own kind from the margin; the footer (kind 4) on the last row.
void draw_simple_page(Buffer& buf, std::string_view title, std::string_view right, const std::vector<SpanLine>& body,
                      std::string_view footer, const Theme& theme);

/// The name column of rows whose names are `names`: min(⌊content / 3⌋, the
/// widest name) + 2. Pure.
std::size_t simple_page_name_column(const std::vector<std::string>& names, std::size_t content);
/// One row: the name (kind 1), spaces up to `column` (none when the name is as
/// wide or wider), and the text (kind 0), wrapped at the content width with
/// continuation lines starting at `column`. Pure.
std::vector<SpanLine> simple_page_row(std::string_view name, std::string_view text, std::size_t column,
                                      std::size_t content);
/// A paragraph in one kind wrapped at the content width. Pure.
std::vector<SpanLine> simple_page_paragraph(std::string_view text, ColourKind kind, std::size_t content);

}  // namespace tovrin::tui
