// A plugin view's pane and the frame around it: the title row, the gutter,
// the lines with their faces and styles, the scroll trailer, the notes and
// keys rows; the header, the rules, the footer, the notice and the keys panel.
#include <fmt/format.h>

#include <algorithm>

#include "base/terminal_clean.hpp"
#include "base/text.hpp"
#include "cli/session/plugin_lists.hpp"
#include "cli/session/view_pane.hpp"
#include "cli/tui/draw/draw.hpp"
#include "cli/tui/draw/hidden_chars.hpp"

namespace tovrin::tui::rozadu {
namespace {

using agent::plugins::ViewFace;
using agent::plugins::ViewResult;
using agent::plugins::ViewStyle;

// One pane line: its spans, each a text and a colour kind's number.
using PaneLine = std::vector<std::pair<std::string, std::uint8_t>>;

std::uint8_t style_kind(ViewStyle style) {
  switch (style) {
    case ViewStyle::plain: return 0;
    case ViewStyle::bold: return 1;
    case ViewStyle::soft: return 4;
    case ViewStyle::label: return 5;
  }
  return 0;
}

std::pair<std::string_view, std::uint8_t> face_shown(ViewFace face) {
  switch (face) {
    case ViewFace::working: return {"(o_o)", 10};
    case ViewFace::done: return {"(^_^)", 1};
    case ViewFace::waiting: return {"(-_-)", 4};
    case ViewFace::asleep: return {"(u_u)", 4};
    case ViewFace::wrong: return {"(x_x)", 9};
  }
  return {"", 0};
}

Style kind_style(const Theme& theme, std::uint8_t kind) { return theme_colour(theme, colour_kind_of(kind)); }

std::vector<PaneLine> pane_lines(const PaneInput& input) {
  std::vector<PaneLine> out;
  const ViewResult* a = input.answer;
  if (!a) {
    out.push_back({{input.asking ? "asking the plugin" : "not asked yet", 4}});
  } else if (a->error) {
    out.push_back({{"(x_x) ", 9}, {"the view didn't answer: " + display_safe_text(*a->error), 0}});
    if (!a->stderr_tail.empty()) out.push_back({{"what it wrote to its standard error:", 4}});
    for (const std::string& line : a->stderr_tail) out.push_back({{display_safe_text(line), 4}});
  } else if (a->lines.empty()) {
    out.push_back({{"(it shows nothing now)", 4}});
  } else {
    for (const agent::plugins::ViewLine& line : a->lines) {
      PaneLine spans;
      if (line.face) {
        const auto [face, kind] = face_shown(*line.face);
        spans.emplace_back(std::string(face) + " ", kind);
      }
      spans.emplace_back(display_safe_text(line.text), style_kind(line.style));
      out.push_back(std::move(spans));
    }
  }
  return out;
}

// Draws the pane into a buffer of its own size; gives what it measured.
PaneMeasure pane_draw(Buffer& scratch, const PaneInput& input, const Theme& theme) {
  const std::uint16_t w = scratch.area().width, h = scratch.area().height;
  std::string title = input.answer ? display_safe_text(input.answer->title) : std::string();
  if (trim_white_space(title).empty()) title = display_safe_text(input.view);
  std::uint16_t x = draw_text_truncated(scratch, 0, 0, title, kind_style(theme, 1), w);
  // The scratch buffer is the pane's own width: what runs past it is cut, with no "…".
  draw_text_clipped(scratch, x, 0, " \u00b7 the plugin " + display_safe_text(input.plugin) + "'s view",
                    kind_style(theme, 4));
  if (h < 2) return {};
  std::uint16_t limit = h;
  const ViewResult* a = input.answer;
  if (a && !a->keys.empty() && h != 2) {
    limit = h - 1;
    std::uint16_t at = 0;
    for (std::size_t i = 0; i < a->keys.size() && at < w; ++i) {
      if (i > 0) at = draw_text_clipped(scratch, at, h - 1, " \u00b7 ", kind_style(theme, 4));
      at = draw_text_clipped(scratch, at, h - 1, std::string(1, a->keys[i].key), kind_style(theme, 1));
      at = draw_text_clipped(scratch, at, h - 1, " " + display_safe_text(a->keys[i].label), kind_style(theme, 4));
    }
  }
  if (a && !a->notes.empty() && limit > 2) {
    draw_text_clipped(scratch, 0, limit - 1, "tovrin: " + a->notes.front(), kind_style(theme, 4));
    --limit;
  }
  const std::vector<PaneLine> lines = pane_lines(input);
  const std::uint64_t n = lines.size(), p = limit > 0 ? limit - 1 : 0;
  std::uint64_t first = 0, shown = n, page = p;
  const Style gutter = kind_style(theme, 6);
  if (p < n) {
    const std::uint64_t r = p > 0 ? p - 1 : 0;
    first = std::min(input.scroll, n - r);
    shown = r;
    page = r;
    const std::string trailer =
        first + r == n ? std::string("the end of what it shows") : fmt::format("{} more lines below", n - first - r);
    draw_text_clipped(scratch, 0, static_cast<std::uint16_t>(p), "\u2502 ", gutter);
    const std::size_t tw = text_display_width(trailer);
    draw_text_clipped(scratch, static_cast<std::uint16_t>(w > tw ? w - tw : 0), static_cast<std::uint16_t>(p), trailer,
                      kind_style(theme, 4));
  }
  for (std::uint64_t k = 0; k < shown && first + k < n; ++k) {
    const auto row = static_cast<std::uint16_t>(k + 1);
    std::uint16_t col = draw_text_clipped(scratch, 0, row, "\u2502 ", gutter);
    for (const auto& [text, kind] : lines[first + k])
      col = draw_text_truncated(scratch, col, row, text, kind_style(theme, kind), w);
  }
  return {n, page};
}

}  // namespace

std::string display_safe_text(std::string_view text) {
  const std::string clean = outside_line(strip_terminal_controls(text));
  std::string out;
  std::size_t at = 0;
  while (at < clean.size()) {
    const std::size_t start = at;
    const char32_t c = decode_utf8_at(clean, at);
    if (!hidden_char_class(c)) out.append(clean, start, at - start);
  }
  return out;
}

PaneMeasure plugin_view_pane(Buffer& buf, Rect area, const PaneInput& input, const Theme& theme) {
  const Rect& b = buf.area();
  const std::uint16_t x0 = std::max(area.x, b.x), y0 = std::max(area.y, b.y);
  const std::uint32_t x1 = std::min<std::uint32_t>(area.x + area.width, b.x + b.width);
  const std::uint32_t y1 = std::min<std::uint32_t>(area.y + area.height, b.y + b.height);
  if (x1 <= x0 || y1 <= y0) return {};
  Buffer scratch(Rect{0, 0, static_cast<std::uint16_t>(x1 - x0), static_cast<std::uint16_t>(y1 - y0)});
  paint_screen(scratch, theme);
  const PaneMeasure measured = pane_draw(scratch, input, theme);
  Cell plain;
  plain.apply(theme_colour(theme, ColourKind::Text));
  const Rect& s = scratch.area();
  for (std::uint16_t y = 0; y < s.height; ++y) {
    std::size_t covered = 0;  // cells still under a wide character
    for (std::uint16_t x = 0; x < s.width; ++x) {
      Cell cell = *scratch.at(x, y);
      if (covered > 0) {
        --covered;
        cell.fg = plain.fg;
        cell.bg = plain.bg;
      } else {
        const std::size_t width = text_display_width(cell.symbol);
        covered = width > 1 ? width - 1 : 0;
      }
      *buf.at(static_cast<std::uint16_t>(x0 + x), static_cast<std::uint16_t>(y0 + y)) = std::move(cell);
    }
  }
  return measured;
}

void view_frame(PluginViewState& state, Buffer& buf, const Theme& theme) {
  paint_screen(buf, theme);
  const std::uint16_t w = buf.area().width, h = buf.area().height;
  if (w < 30 || h < 8) {
    draw_text_clipped(buf, 0, 0, "a view needs a larger window", kind_style(theme, 4));
    return;
  }
  const std::uint16_t m = screen_margin(w);
  std::uint16_t x = draw_text_clipped(buf, m - 1, 0, "t\u25cevrin", kind_style(theme, 1));
  x = draw_text_clipped(buf, x, 0, " \u00b7 view \u00b7 ", kind_style(theme, 4));
  draw_text_truncated(buf, x, 0, display_safe_text(state.view), kind_style(theme, 0), w / 2);
  std::string right = "the plugin " + display_safe_text(state.plugin) + "'s";
  if (state.asking) right += " \u00b7 asking";
  else if (state.answer && !state.answer->again_secs) right += " \u00b7 asked again after its keys";
  else if (state.answer) right += fmt::format(" \u00b7 asked again every {} s", *state.answer->again_secs);
  const std::size_t rw = text_display_width(right);
  const std::size_t edge = static_cast<std::size_t>(w - m);
  draw_text_clipped(buf, static_cast<std::uint16_t>(edge > rw ? edge - rw : 0), 0, right, kind_style(theme, 4));
  draw_rule_line(buf, 1, theme);
  const PaneInput input{state.plugin, state.view, state.answer ? &*state.answer : nullptr, state.asking, state.scroll};
  const PaneMeasure measured = plugin_view_pane(
      buf, Rect{static_cast<std::uint16_t>(buf.area().x + m), static_cast<std::uint16_t>(buf.area().y + 2),
                static_cast<std::uint16_t>(w - 2 * m), static_cast<std::uint16_t>(h - 4)},
      input, theme);
  state.line_count = measured.line_count;
  state.page_rows = measured.page_rows;
  draw_rule_line(buf, h - 2, theme);
  draw_text_truncated(buf, m, h - 1, "\u2191\u2193 scroll \u00b7 PgUp PgDn a page \u00b7 ? keys \u00b7 q back",
                      kind_style(theme, 4), w - m);
  if (state.notice) draw_corner_badge(buf, display_safe_text(*state.notice), theme);
  if (!state.keys_shown) return;
  std::vector<std::pair<std::string, std::string>> entries;
  if (state.answer)
    for (const agent::plugins::ViewKey& k : state.answer->keys) entries.push_back(plugin_view_key_entry(k));
  entries.emplace_back("\u2191 \u2193  j k", "scroll what it shows");
  entries.emplace_back("PgUp PgDn  g G", "a page, the top, the foot");
  entries.emplace_back("mouse", "the wheel scrolls");
  entries.emplace_back("q  Esc", "back");
  keys_help_draw(buf, entries, theme);
}

}  // namespace tovrin::tui::rozadu
