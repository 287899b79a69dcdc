// A full-screen page of labelled rows: the header with the page's title, each
// label with its value wrapped to at most three rows, and the key hints at the
// foot. The account screen is one. Keeps no state.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "cli/tui/draw/buffer.hpp"
#include "cli/tui/draw/theme.hpp"

namespace tovrin::tui {

/// One row of a labelled page.
struct PageRow {
  std::string label;
  std::string value;
  bool operator==(const PageRow&) const = default;
};

/// Draws the page over the whole buffer: "t◎vrin · {title}" and the theme's
/// name on row 0 and a rule under them; from row 3 each label (kind 5) at the
/// margin with its value (kind 0, at most three rows, 99 columns at most) from
/// 11 columns further and a blank row after it, while rows remain above the
/// rule on the last row but one; the hints (kind 4) on the last row.
void draw_labelled_page(Buffer& buf, std::string_view title, const std::vector<PageRow>& rows,
                        std::string_view hints, const Theme& theme);

}  // namespace tovrin::tui
