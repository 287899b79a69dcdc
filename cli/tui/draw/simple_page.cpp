// The simple read-only page.
#include "cli/tui/draw/simple_page.hpp"

#include <algorithm>

#include "base/text.hpp"
#include "cli/tui/draw/draw.hpp"

namespace tovrin::tui {
namespace {

std::uint16_t simple_page_at(long v) { return static_cast<std::uint16_t>(std::clamp<long>(v, 0, 0xFFFF)); }

}  // namespace

std::size_t simple_page_content_width(std::uint16_t width) {
  const long margin = screen_margin(width);
  return static_cast<std::size_t>(std::max<long>(long(width) - 2 * margin, 20));
}

void draw_simple_page(Buffer& buf, std::string_view title, std::string_view right, const std::vector<SpanLine>& body,
                      std::string_view footer, const Theme& theme) {
  paint_screen(buf, theme);
  const long width = buf.area().width, height = buf.area().height;
  if (width < 10 || height < 5) return;
  const long margin = screen_margin(buf.area().width);
  const Style muted = theme_colour(theme, ColourKind::Muted);
  const std::uint16_t after =
      draw_text_clipped(buf, simple_page_at(margin - 1), 0, "t◎vrin", theme_colour(theme, ColourKind::TextBold));
  draw_text_clipped(buf, after, 0, title, muted);
  draw_text_clipped(buf, simple_page_at(width - (margin - 1) - long(text_display_width(right))), 0, right, muted);
  draw_rule_line(buf, 1, theme);
  const long shown = std::max<long>(height - 6, 0);
  for (long i = 0; i < shown && i < long(body.size()); ++i) {
    std::uint16_t x = simple_page_at(margin);
    for (const StyledSpan& span : body[std::size_t(i)])
      x = draw_text_clipped(buf, x, simple_page_at(3 + i), span.text, theme_colour(theme, span.kind));
  }
  draw_rule_line(buf, simple_page_at(height - 2), theme);
  draw_text_clipped(buf, simple_page_at(margin), simple_page_at(height - 1), footer, muted);
}

std::size_t simple_page_name_column(const std::vector<std::string>& names, std::size_t content) {
  std::size_t widest = 0;
  for (const auto& n : names) widest = std::max(widest, text_display_width(n));
  return std::min(content / 3, widest) + 2;
}

std::vector<SpanLine> simple_page_row(std::string_view name, std::string_view text, std::size_t column,
                                      std::size_t content) {
  SpanLine line;
  line_push_span(line, name, ColourKind::TextBold);
  const std::size_t name_width = text_display_width(name);
  if (name_width < column) line_push_span(line, std::string(column - name_width, ' '), ColourKind::Text);
  line_push_span(line, text, ColourKind::Text);
  return wrap_text(line, content, content, column);
}

std::vector<SpanLine> simple_page_paragraph(std::string_view text, ColourKind kind, std::size_t content) {
  SpanLine line;
  line_push_span(line, text, kind);
  return wrap_text(line, content, content, 0);
}

}  // namespace tovrin::tui
