// The labelled page.
#include "cli/tui/draw/labelled_page.hpp"

#include <algorithm>

#include "base/text.hpp"
#include "cli/tui/draw/draw.hpp"
#include "cli/tui/draw/text.hpp"

namespace tovrin::tui {

void draw_labelled_page(Buffer& buf, std::string_view title, const std::vector<PageRow>& rows,
                        std::string_view hints, const Theme& theme) {
  const int width = buf.area().width, height = buf.area().height;
  const int margin = screen_margin(buf.area().width);
  const auto at = [](int v) { return static_cast<std::uint16_t>(std::clamp(v, 0, 0xFFFF)); };
  paint_screen(buf, theme);
  const Style muted = theme_colour(theme, ColourKind::Muted);
  const std::uint16_t after_logo =
      draw_text_clipped(buf, at(margin - 1), 0, "t◎vrin", theme_colour(theme, ColourKind::TextBold));
  draw_text_clipped(buf, after_logo, 0, " · " + std::string(title), muted);
  const std::string theme_name = theme_name_text(theme);
  draw_text_clipped(buf, at(width - margin + 1 - static_cast<int>(text_display_width(theme_name))), 0, theme_name,
                    muted);
  draw_rule_line(buf, 1, theme);

  const int value_column = margin + 11;
  const int value_width = std::max(0, std::min(width - margin, margin + 110) - value_column);
  const int last = height - 2;  // the body stays above this row
  int row = 3;
  for (const PageRow& page_row : rows) {
    if (row >= last) break;
    draw_text_clipped(buf, at(margin), at(row), page_row.label, theme_colour(theme, ColourKind::MutedBold));
    for (const std::string& line : lay_out_rows(page_row.value, static_cast<std::size_t>(value_width), 3)) {
      if (row >= last) break;
      draw_text_clipped(buf, at(value_column), at(row), line, theme_colour(theme, ColourKind::Text));
      ++row;
    }
    ++row;
  }
  if (height >= 2) draw_rule_line(buf, at(height - 2), theme);
  if (height >= 1) draw_text_clipped(buf, at(margin), at(height - 1), hints, muted);
}

}  // namespace tovrin::tui
