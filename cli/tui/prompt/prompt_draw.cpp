// The prompt view's full screen: the header with the context used, the cost
// sentence, the change line, the bar and its legend, the list of parts (with
// the chosen part's preview beside it on wide windows), a reading, the status
// row and the keys or the name being typed.
#include <fmt/format.h>

#include <algorithm>
#include <cmath>

#include "base/text.hpp"
#include "cli/tui/draw/draw.hpp"
#include "cli/tui/draw/place_words.hpp"
#include "cli/tui/prompt/prompt_view.hpp"

namespace tovrin::tui {
namespace {

using PdK = ColourKind;

std::uint16_t pd_width(std::string_view text) {
  return static_cast<std::uint16_t>(std::min<std::size_t>(text_display_width(text), 0xFFFF));
}

std::uint16_t pd_put(Buffer& buf, std::uint16_t x, std::uint16_t y, std::string_view text, PdK kind,
                     const Theme& theme, std::uint16_t right, bool on_band = false) {
  Style s = theme_colour(theme, kind);
  if (on_band) s.bg = selection_colour(theme);
  return draw_text_truncated(buf, x, y, text, s, right);
}

std::string pd_pad(std::string_view text, std::size_t columns) {
  std::string out(text);
  for (std::size_t w = text_display_width(text); w < columns; ++w) out += ' ';
  return out;
}

std::string pd_right(std::string_view text, std::size_t columns) {
  const std::size_t w = text_display_width(text);
  return (w < columns ? std::string(columns - w, ' ') : std::string()) + std::string(text);
}

// The label cut to the room left: characters while their width plus one fits, then "…".
std::string pd_cut(std::string_view label, std::size_t room, bool ellipsis) {
  if (text_display_width(label) <= room) return std::string(label);
  std::string out;
  std::size_t used = 0, pos = 0;
  while (pos < label.size()) {
    const std::size_t start = pos;
    const char32_t c = decode_utf8_at(label, pos);
    const std::size_t w = c < 0x20 || c == 0x7f ? 0 : (c < 0x7f ? 1 : char_display_width(c));
    if (used + w + 1 > room) break;
    out.append(label, start, pos - start);
    used += w;
  }
  return ellipsis ? out + "\u2026" : out;
}

struct PdGroup {
  PartGroup look;
  std::uint64_t tokens = 0;
};

std::vector<PdGroup> pd_groups(const NextMessagePreview& s) {
  std::vector<PdGroup> groups;
  for (const PromptViewPart& p : s.parts) {
    const PartGroup g = prompt_part_group(p.kind);
    auto it = std::find_if(groups.begin(), groups.end(), [&](const PdGroup& x) { return x.look.group == g.group; });
    if (it == groups.end()) groups.push_back(PdGroup{g, p.tokens});
    else it->tokens += p.tokens;
  }
  return groups;
}

SpanLine pd_bar(const NextMessagePreview& s, std::size_t columns) {
  const std::uint64_t total = std::max<std::uint64_t>(std::max(s.window, s.tokens), 1);
  SpanLine spans;
  std::size_t filled = 0;
  for (const PdGroup& g : pd_groups(s)) {
    std::size_t n = static_cast<std::size_t>(
        std::round(static_cast<double>(g.tokens) / static_cast<double>(total) * static_cast<double>(columns)));
    if (g.tokens != 0) n = std::max<std::size_t>(n, 1);
    n = std::min(n, columns - filled);
    if (n == 0) continue;
    std::string glyphs;
    for (std::size_t i = 0; i < n; ++i) glyphs += g.look.glyph;
    spans.push_back(StyledSpan{std::move(glyphs), g.look.colour});
    filled += n;
  }
  if (filled < columns) {
    std::string dots;
    for (std::size_t i = filled; i < columns; ++i) dots += "\u00b7";
    spans.push_back(StyledSpan{std::move(dots), PdK::Dim});
  }
  return spans;
}

std::vector<SpanLine> pd_legend(const NextMessagePreview& s, std::size_t columns) {
  std::vector<std::pair<PartGroup, std::string>> entries;
  for (const PdGroup& g : pd_groups(s))
    entries.emplace_back(g.look, fmt::format("{} {}", g.look.group, tokens_short_text(g.tokens)));
  entries.emplace_back(PartGroup{"\u00b7", "", PdK::Dim, ""},
                       fmt::format("context left {}", tokens_short_text(s.tokens > s.window ? 0 : s.window - s.tokens)));
  std::vector<SpanLine> lines(1);
  std::size_t used = 0;
  for (auto& [look, text] : entries) {
    const std::size_t w = text_display_width(text);
    if (used > 0 && used + w + 4 > columns) {
      lines.emplace_back();
      used = 0;
    }
    lines.back().push_back(StyledSpan{std::string(look.glyph), look.colour});
    lines.back().push_back(StyledSpan{fmt::format(" {}  ", text), PdK::Muted});
    used += w + 4;
  }
  return lines;
}

}  // namespace

void prompt_reading_panel_draw(Buffer& buf, const Theme& theme, const PromptReading& reading, std::uint16_t left,
                               std::uint16_t top, std::uint16_t right, std::uint16_t rows, std::size_t scroll) {
  const std::size_t w = right > left ? right - left : 0;
  std::vector<SpanLine> lines;
  const auto add = [&](std::string_view text, PdK kind) {
    std::size_t start = 0;
    for (;;) {
      const std::size_t end = text.find('\n', start);
      const std::string piece(text.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start));
      std::vector<SpanLine> wrapped = wrap_text(SpanLine{StyledSpan{piece, kind}}, w, w, 0);
      if (wrapped.empty()) wrapped.emplace_back();
      for (SpanLine& l : wrapped) lines.push_back(std::move(l));
      if (end == std::string_view::npos) break;
      start = end + 1;
    }
  };
  add(reading.title, PdK::TextBold);
  add(reading.body, PdK::Text);
  const std::size_t n = lines.size();
  const std::size_t f = n == 0 ? 0 : std::min(scroll, n - 1);
  for (std::size_t i = 0; i < rows && f + i < n; ++i) {
    std::uint16_t x = left;
    for (const StyledSpan& span : lines[f + i])
      x = pd_put(buf, x, static_cast<std::uint16_t>(top + i), span.text, span.kind, theme, right);
  }
  if (rows > 0 && f + rows < n) {
    const std::string more = fmt::format(" {} more lines ", n - f - rows);
    const std::uint16_t mw = pd_width(more);
    pd_put(buf, right > mw ? static_cast<std::uint16_t>(right - mw) : 0, static_cast<std::uint16_t>(top + rows - 1),
           more, PdK::Muted, theme, right);
  }
}

namespace {

// The list from row T: rows chosen into view, the chosen one on the band.
void pd_list(PromptViewState& v, Buffer& buf, const Theme& theme, std::uint16_t m, std::uint16_t top, std::uint16_t rows_here,
             std::uint16_t limit) {
  const std::vector<PromptRow> rows = prompt_view_rows(v, limit > m ? limit - m : 0);
  const std::size_t n = rows.size();
  const std::size_t h = rows_here > 0 && rows_here < n ? rows_here - 1 : rows_here;
  std::size_t o = 0;
  for (std::size_t i = 0; i < n; ++i)
    if (rows[i].part == v.selected) {
      o = i;
      break;
    }
  std::size_t t = n == 0 ? 0 : std::min(v.scroll, n - 1);
  if (o < t) t = o;
  else if (o >= t + h) t = o - h + 1;
  if (t > 0 && o == t && !rows[o - 1].part) t = o - 1;
  v.scroll = t;
  for (std::size_t i = 0; i < h && t + i < n; ++i) {
    const PromptRow& row = rows[t + i];
    const std::uint16_t y = static_cast<std::uint16_t>(top + i);
    const bool chosen = row.part == v.selected;
    if (chosen) fill_input_span(buf, y, m > 0 ? m - 1 : 0, std::min<std::uint16_t>(limit, buf.area().width), theme);
    std::uint16_t x = m;
    for (const StyledSpan& span : row.spans) x = pd_put(buf, x, y, span.text, span.kind, theme, limit, chosen);
  }
  if (t + h < n)
    pd_put(buf, static_cast<std::uint16_t>(m + 2), static_cast<std::uint16_t>(top + h),
           fmt::format("{} more below: \u2193 or PgDn", n - t - h), PdK::Muted, theme, limit);
}

const std::vector<std::pair<std::string, std::string>>& pd_keys() {
  static const std::vector<std::pair<std::string, std::string>> keys{
      {"\u2191 \u2193  j k", "choose a part"},
      {"Enter  \u2192", "read the chosen part whole, as the model will read it"},
      {"w", "read the whole of what the next step sends, part by part"},
      {"x", "drop the chosen result from what the next step reads; again puts it back"},
      {"p", "pin a file: read again into each step until unpinned; on a pinned file, unpin it"},
      {"a", "add a file to your next message; again takes it back out"},
      {"m", "the repository map on or off"},
      {"Tab", "while you name a file, fill in the rest of its name"},
      {"mouse", "click to choose, click again to read; the wheel scrolls"},
      {"PgUp PgDn  g G", "a page, the top, the foot"},
      {"q  Esc  Ctrl+P", "back to tovrin code"},
      {"", "every change is written in the tree as shaped by you"},
  };
  return keys;
}

void pd_header(const PromptViewState& v, Buffer& buf, const Theme& theme, std::uint16_t m, std::uint16_t r) {
  const NextMessagePreview& s = v.snap;
  const std::uint16_t w = buf.area().width;
  std::uint16_t x = pd_put(buf, m > 0 ? m - 1 : 0, 0, "t\u25cevrin", PdK::TextBold, theme, w);
  x = pd_put(buf, x, 0, " \u00b7 the prompt view \u00b7 ", PdK::Muted, theme, w);
  pd_put(buf, x, 0, fmt::format("step {}", s.next_step), PdK::Text, theme, w / 2);
  const std::string context =
      fmt::format("{} of {} context", tokens_short_text(s.tokens), tokens_short_text(s.window));
  if (s.price) {
    const std::string first = context + " \u00b7 ";
    const std::string second = fmt::format("{} credits", credits_short_text(s.tokens > UINT64_MAX / std::max<std::uint64_t>(*s.price, 1) ? UINT64_MAX : s.tokens * *s.price));
    const std::uint16_t both = static_cast<std::uint16_t>(pd_width(first) + pd_width(second));
    const std::uint16_t at = r > both ? r - both : 0;
    pd_put(buf, pd_put(buf, at, 0, first, PdK::Muted, theme, w), 0, second, PdK::Amber, theme, w);
  } else {
    const bool server = s.place && (*s.place == "your server" || place_parse_your_server(*s.place));
    const std::string text = context + " \u00b7 " + (server ? "no credits" : "free");
    const std::uint16_t tw = pd_width(text);
    pd_put(buf, r > tw ? r - tw : 0, 0, text, PdK::Muted, theme, w);
  }
}

}  // namespace

std::vector<PromptRow> prompt_view_rows(const PromptViewState& v, std::size_t width) {
  const NextMessagePreview& s = v.snap;
  std::vector<PromptRow> rows;
  bool next_heading = false, pinned_heading = false;
  for (std::size_t i = 0; i < s.parts.size(); ++i) {
    const PromptViewPart& p = s.parts[i];
    if (p.in_next_message && !next_heading) {
      next_heading = true;
      rows.push_back({{StyledSpan{"YOUR NEXT MESSAGE, NOT SENT YET", PdK::MutedBold}}, std::nullopt});
      if (trim_white_space(s.typed).empty())
        rows.push_back({{StyledSpan{std::string(kWordsGoFirst), PdK::Muted}}, std::nullopt});
    }
    if (p.kind == "pinned" && !pinned_heading) {
      pinned_heading = true;
      rows.push_back({{StyledSpan{"PINNED: READ AGAIN AT EACH STEP", PdK::MutedBold}}, std::nullopt});
    }
    const PartGroup g = prompt_part_group(p.kind);
    SpanLine spans;
    if (s.compare) spans.push_back(p.change == 0   ? StyledSpan{"+ ", PdK::Bright}
                                   : p.change == 1 ? StyledSpan{"\u2212 ", PdK::Muted}
                                                   : StyledSpan{"  ", PdK::Muted});
    else spans.push_back(StyledSpan{"  ", PdK::Muted});
    spans.push_back(StyledSpan{std::string(g.glyph), g.colour});
    spans.push_back(StyledSpan{" " + pd_pad(g.shown, 12), PdK::MutedBold});
    spans.push_back(StyledSpan{" " + pd_right(tokens_short_text(p.tokens), 6), PdK::Muted});
    if (s.price) {
      spans.push_back(StyledSpan{" ", PdK::Muted});
      const std::uint64_t cost = p.tokens > UINT64_MAX / std::max<std::uint64_t>(*s.price, 1) ? UINT64_MAX : p.tokens * *s.price;
      spans.push_back(StyledSpan{pd_right(prompt_micro_credits_text(cost), 16), PdK::Amber});
    }
    spans.push_back(StyledSpan{"  ", PdK::Muted});
    std::size_t before = 0;
    for (const StyledSpan& span : spans) before += text_display_width(span.text);
    const std::string label = outside_line(p.step ? fmt::format("step {}: {}", *p.step, p.text) : p.text);
    const std::size_t room = width > before ? width - before : 0;
    spans.push_back(StyledSpan{pd_cut(label, room, before < width), p.kind == "cleared" ? PdK::MutedStruck : PdK::Text});
    rows.push_back({std::move(spans), i});
  }
  if (s.compare && !s.gone.empty()) {
    rows.push_back({{StyledSpan{fmt::format("GONE SINCE STEP {}", s.compare->since_step), PdK::MutedBold}}, std::nullopt});
    for (std::size_t j = 0; j < s.gone.size(); ++j) {
      const GonePart& gp = s.gone[j];
      SpanLine spans{StyledSpan{"\u2212 ", PdK::Muted}, StyledSpan{" ", PdK::Muted},
                     StyledSpan{" " + pd_pad(prompt_part_group(gp.kind).shown, 12), PdK::MutedBold},
                     StyledSpan{" " + pd_right("0", 6), PdK::Muted}};
      if (s.price) spans.push_back(StyledSpan{std::string(16, ' '), PdK::Muted});
      spans.push_back(StyledSpan{"  ", PdK::Muted});
      spans.push_back(StyledSpan{outside_line(gp.text), PdK::MutedStruck});
      rows.push_back({std::move(spans), s.parts.size() + j});
    }
  }
  return rows;
}

void prompt_view_screen_draw(PromptViewState& v, Buffer& buf, const Theme& theme) {
  paint_screen(buf, theme);
  const std::uint16_t w = buf.area().width, h = buf.area().height;
  if (w < 40 || h < 12) {
    draw_text_clipped(buf, 0, 0, "the prompt view needs a larger window", theme_colour(theme, PdK::Muted));
    return;
  }
  const std::uint16_t m = screen_margin(w), r = static_cast<std::uint16_t>(w - m), c = static_cast<std::uint16_t>(w - 2 * m);
  pd_header(v, buf, theme, m, r);
  draw_rule_line(buf, 1, theme);
  SpanLine sentence{StyledSpan{fmt::format("What step {} will send ", v.snap.next_step), PdK::TextBold}};
  for (StyledSpan& span : prompt_view_cost_spans(v.snap)) sentence.push_back(std::move(span));
  sentence.push_back(StyledSpan{".", PdK::Muted});
  const std::vector<SpanLine> wrapped = wrap_text(sentence, c, c, 0);
  std::uint16_t row = 2;
  for (std::size_t i = 0; i < wrapped.size() && i < 2; ++i, ++row) {
    std::uint16_t x = m;
    for (const StyledSpan& span : wrapped[i]) x = pd_put(buf, x, row, span.text, span.kind, theme, r);
  }
  pd_put(buf, m, row, prompt_change_line(v.snap.compare), PdK::Muted, theme, r);
  std::uint16_t x = m;
  for (const StyledSpan& span : pd_bar(v.snap, c)) x = pd_put(buf, x, row + 1, span.text, span.kind, theme, r);
  const std::vector<SpanLine> legend = pd_legend(v.snap, c);
  std::uint16_t next = static_cast<std::uint16_t>(row + 2);
  for (std::size_t i = 0; i < legend.size() && i < 2; ++i, ++next) {
    x = m;
    for (const StyledSpan& span : legend[i]) x = pd_put(buf, x, next, span.text, span.kind, theme, r);
  }
  const std::uint16_t top = std::min<std::uint16_t>(h - 3, next + 1);
  const std::uint16_t rows = static_cast<std::uint16_t>(h - 3 - top);
  v.list_top = top;
  v.list_rows = rows;
  if (v.reading) {
    v.list_split = r;
    v.split = false;
    prompt_reading_panel_draw(buf, theme, *v.reading, m, top, r, rows, v.reading_top);
  } else {
    const bool split = w >= 120;
    const std::uint16_t s = split ? std::max<std::uint16_t>(80, static_cast<std::uint16_t>(w * 29 / 50)) : r;
    v.list_split = s;
    v.split = split;
    pd_list(v, buf, theme, m, top, rows, split ? static_cast<std::uint16_t>(s - 1) : r);
    if (split) {
      for (std::uint16_t y = top; y + 3 < h; ++y) pd_put(buf, s, y, "\u2502", PdK::Rule, theme, w);
      if (v.selected < v.snap.parts.size()) {
        const PromptViewPart& part = v.snap.parts[v.selected];
        prompt_reading_panel_draw(buf, theme, PromptReading{prompt_part_line(v.snap.price, part), prompt_part_reading_lines(part)},
                         static_cast<std::uint16_t>(s + 2), top, r, rows, 0);
      }
    }
  }
  const std::uint16_t status = static_cast<std::uint16_t>(h - 3);
  if (v.notice) pd_put(buf, m, status, outside_line(*v.notice), v.notice_alarm ? PdK::Alert : PdK::Text, theme, r);
  else if (!v.snap.notes.empty()) pd_put(buf, m, status, outside_line(v.snap.notes.front()), PdK::Muted, theme, r);
  else if (v.change_pending) pd_put(buf, m, status, "a moment: the change is on its way", PdK::Muted, theme, r);
  draw_rule_line(buf, static_cast<std::uint16_t>(h - 2), theme);
  const std::uint16_t foot = static_cast<std::uint16_t>(h - 1);
  if (v.input) {
    fill_input_row(buf, foot, theme);
    x = pd_put(buf, m, foot, v.input_pins ? "pin a file: " : "add a file to your next message: ", PdK::MutedBold, theme,
               r, true);
    x = pd_put(buf, x, foot, outside_line(*v.input), PdK::TextBold, theme, r, true);
    x = pd_put(buf, x, foot, "\u2588", PdK::Text, theme, r, true);
    pd_put(buf, static_cast<std::uint16_t>(x + 2), foot, "Enter \u00b7 Tab fills in \u00b7 Esc", PdK::Muted, theme, r,
           true);
  } else if (v.reading) {
    pd_put(buf, m, foot, "\u2191\u2193 scroll \u00b7 PgUp PgDn a page \u00b7 \u2190 back to the parts \u00b7 q back to tovrin code",
           PdK::Muted, theme, r);
  } else {
    pd_put(buf, m, foot,
           fmt::format("x drop \u00b7 p pin \u00b7 a add \u00b7 m {} \u00b7 Enter read \u00b7 w whole \u00b7 ? keys "
                       "\u00b7 q back",
                       v.snap.map_state < 2 ? "map off" : "map on"),
           PdK::Muted, theme, r);
  }
  if (v.keys_shown) keys_help_draw(buf, pd_keys(), theme);
}

}  // namespace tovrin::tui
