// The drawing primitives and the shared header, badge and keys panel.
#include "cli/tui/draw/draw.hpp"

#include <algorithm>

#include "base/text.hpp"
#include "cli/tui/draw/text.hpp"

namespace tovrin::tui {

namespace {

constexpr std::uint32_t kDayInput = 0xE7EEF2;
constexpr std::uint32_t kNightInput = 0x13355A;

std::uint16_t clamp16(std::size_t v) { return static_cast<std::uint16_t>(std::min<std::size_t>(v, 0xFFFF)); }

std::string repeat(std::string_view unit, std::size_t count) {
  std::string out;
  out.reserve(unit.size() * count);
  for (std::size_t i = 0; i < count; ++i) out.append(unit);
  return out;
}

Style on_input(const Theme& theme, ColourKind kind) {
  Style style = theme_colour(theme, kind);
  style.bg = selection_colour(theme);
  return style;
}

void band_cells(Buffer& buf, std::uint16_t y, std::size_t first, std::size_t end, const Theme& theme) {
  const Rect& a = buf.area();
  if (y >= a.height) return;
  end = std::min<std::size_t>(end, a.width);
  const Style style = band_style(theme);
  for (std::size_t x = first; x < end; ++x) {
    Cell* cell = buf.at(clamp16(a.x + x), clamp16(a.y + y));
    cell->reset();
    cell->apply(style);
  }
}

}  // namespace

std::uint16_t screen_margin(std::uint16_t width) {
  if (width < 96) return 2;
  return static_cast<std::uint16_t>(std::min(width / 32, 8));
}

Colour selection_colour(const Theme& theme) {
  if (theme.background) return theme_rgb(theme, *theme.background);
  return theme_rgb(theme, theme.day ? kDayInput : kNightInput);
}

Style band_style(const Theme& theme) {
  const Style kind0 = theme_colour(theme, ColourKind::Text);
  Style style;
  style.fg = kind0.fg;
  style.underline = kind0.underline;
  style.add = kind0.add;
  style.sub = kind0.sub;
  style.bg = selection_colour(theme);
  return style;
}

std::uint16_t draw_text_clipped(Buffer& buf, std::uint16_t x, std::uint16_t y, std::string_view text,
                                const Style& style) {
  const Rect& a = buf.area();
  if (x >= a.width || y >= a.height) return clamp16(x + text_display_width(text));
  const std::size_t room = a.width - x;
  std::size_t pos = 0, sum = 0;
  while (pos < text.size()) {
    const std::size_t next = next_grapheme_end(text, pos);
    const std::size_t w = grapheme_display_width(text.substr(pos, next - pos));
    if (w > 0 && sum + w > room) break;
    sum += w;
    pos = next;
  }
  buf.set_string(clamp16(a.x + x), clamp16(a.y + y), text.substr(0, pos), style);
  return clamp16(x + sum);
}

std::uint16_t draw_text_truncated(Buffer& buf, std::uint16_t x, std::uint16_t y, std::string_view text,
                                  const Style& style, std::uint16_t right) {
  const std::size_t room = right > x ? right - x : 0;
  if (text_display_width(text) <= room) return draw_text_clipped(buf, x, y, text, style);
  std::size_t pos = 0, sum = 0;
  while (pos < text.size()) {
    const std::size_t next = next_grapheme_end(text, pos);
    const std::size_t w = grapheme_display_width(text.substr(pos, next - pos));
    if (sum + w + 1 > room) break;
    sum += w;
    pos = next;
  }
  std::string cut(text.substr(0, pos));
  if (x < right) cut += "…";
  return draw_text_clipped(buf, x, y, cut, style);
}

void paint_screen(Buffer& buf, const Theme& theme) {
  buf.set_style(buf.area(), theme_colour(theme, ColourKind::Text));
  const Rect& a = buf.area();
  for (std::size_t row = 0; row < a.height; ++row)
    for (std::size_t col = 0; col < a.width; ++col) buf.at(clamp16(a.x + col), clamp16(a.y + row))->symbol = " ";
}

void fill_input_row(Buffer& buf, std::uint16_t y, const Theme& theme) {
  band_cells(buf, y, 0, buf.area().width, theme);
}

void fill_input_span(Buffer& buf, std::uint16_t y, std::uint16_t first, std::uint16_t end, const Theme& theme) {
  band_cells(buf, y, first, end, theme);
}

void fill_input_row_from(Buffer& buf, std::uint16_t y, std::uint16_t first, const Theme& theme) {
  band_cells(buf, y, first, buf.area().width, theme);
}

std::uint16_t draw_rule_line(Buffer& buf, std::uint16_t y, const Theme& theme) {
  return draw_text_clipped(buf, 0, y, repeat("─", buf.area().width), theme_colour(theme, ColourKind::Rule));
}

std::uint16_t draw_dashed_rule(Buffer& buf, std::uint16_t y, std::uint16_t first, std::uint16_t end,
                               const Theme& theme) {
  return draw_text_clipped(buf, first, y, repeat("┄", end > first ? end - first : 0), theme_colour(theme, ColourKind::Rule));
}

std::uint16_t draw_corner_badge(Buffer& buf, std::string_view text, const Theme& theme) {
  const Rect& a = buf.area();
  if (a.height == 0) return 0;
  const std::string badge = " " + std::string(text) + " ";
  const long t = static_cast<long>(text_display_width(badge));
  const long m = screen_margin(a.width);
  const long x = std::max(0L, static_cast<long>(a.width) - (m + t - 1));
  const long end = std::min(static_cast<long>(a.width), x + t);
  const auto row = static_cast<std::uint16_t>(a.height - 1);
  if (x < end) band_cells(buf, row, static_cast<std::size_t>(x), static_cast<std::size_t>(end), theme);
  return draw_text_clipped(buf, clamp16(static_cast<std::size_t>(x)), row, badge, on_input(theme, ColourKind::TextBold));
}

void keys_help_draw(Buffer& buf, const std::vector<std::pair<std::string, std::string>>& entries,
                    const Theme& theme) {
  const std::size_t width = buf.area().width;
  const std::size_t margin = screen_margin(buf.area().width);
  const std::size_t key_col = margin + 2;
  std::size_t key_width = 0;
  for (const auto& [key, _] : entries) key_width = std::max(key_width, text_display_width(key));
  const std::size_t desc_col = key_col + (entries.empty() ? 20 : std::max<std::size_t>(key_width + 4, 20));
  const long wrap = std::max(static_cast<long>(width) - static_cast<long>(margin) - static_cast<long>(desc_col), 20L);
  std::vector<std::pair<std::string, std::string>> rows;
  for (const auto& [key, description] : entries) {
    bool first = true;
    std::vector<std::string> laid = lay_out_rows(description, static_cast<std::size_t>(wrap), 3);
    if (laid.empty()) laid.emplace_back();  // a key without words still has its row
    for (std::string& line : laid) {
      rows.emplace_back(first ? key : std::string(), std::move(line));
      first = false;
    }
  }
  for (std::size_t row = 3; row <= rows.size() + 5; ++row) band_cells(buf, clamp16(row), 0, width, theme);
  draw_text_clipped(buf, clamp16(key_col), 3, "KEYS AND COMMANDS", on_input(theme, ColourKind::MutedBold));
  for (std::size_t i = 0; i < rows.size(); ++i) {
    const std::uint16_t y = clamp16(5 + i);
    draw_text_clipped(buf, clamp16(key_col), y, rows[i].first, on_input(theme, ColourKind::TextBold));
    draw_text_clipped(buf, clamp16(desc_col), y, rows[i].second, on_input(theme, ColourKind::Text));
  }
}

}  // namespace tovrin::tui
