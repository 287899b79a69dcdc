// Drawing the review: the header, the entry line, the list of files on wide
// windows, the change pane (unified or side by side) and the bottom rows.
#include <fmt/format.h>

#include <algorithm>

#include "base/text.hpp"
#include "cli/tui/draw/draw.hpp"
#include "cli/tui/review/review_view.hpp"

namespace tovrin::tui::review {
namespace {

using RdK = ColourKind;
using U16 = std::uint16_t;

constexpr std::string_view kMinus = "\u2212";

U16 rd_width(std::string_view s) { return U16(std::min<std::size_t>(text_display_width(s), 0xffff)); }

Style rd_style(const Theme& theme, RdK kind, bool on_band) {
  Style s = theme_colour(theme, kind);
  if (on_band) s.bg = selection_colour(theme);
  return s;
}

U16 rd_sub(U16 a, U16 b) { return a > b ? U16(a - b) : U16(0); }

std::string rd_counts(const ReviewFile& f) { return fmt::format("+{} {}{}", f.added, kMinus, f.removed); }

std::string rd_joined(const std::vector<std::string>& words, std::string_view between) {
  std::string out;
  for (const std::string& w : words) {
    if (!out.empty()) out += between;
    out += w;
  }
  return out;
}

const std::vector<std::pair<std::string, std::string>>& rd_keys_table() {
  static const std::vector<std::pair<std::string, std::string>> kKeys = {
      {"\u2191 \u2193  j k", "choose a line"},
      {"n  p", "the next change, or the one before, file after file"},
      {"\u2192 \u2190  ] [", "the next file, or the one before"},
      {"Tab  Shift+Tab", "a turn at a time, or the whole task"},
      {"s", "unified, or side by side where the window is wide enough"},
      {"m", "mark the file reviewed as it is now, or take the mark off; kept with the task"},
      {"c", "a comment on the line: it goes in your next message, with the file and the line"},
      {"u", "put the file back as it was before this turn or the task, after your yes; /undo takes it back"},
      {"mouse", "the wheel moves the line; a click chooses a file or a line"},
      {"PgUp PgDn  g G", "a page, the first line, the last"},
      {"?", "these keys"},
      {"q  Esc", "back to tovrin code, your comments in your message"},
  };
  return kKeys;
}

struct LineLook {
  std::string_view sign;
  RdK kind;
  bool band;
};
LineLook rd_look(char origin) {
  if (origin == '+') return {"+", RdK::TextBold, true};
  if (origin == '-') return {kMinus, RdK::MutedStruck, false};
  return {" ", RdK::Muted, false};
}

std::string rd_number(std::optional<std::uint64_t> n, std::size_t width) {
  std::string s = n ? std::to_string(*n) : std::string();
  if (s.size() < width) s.insert(0, width - s.size(), ' ');
  return s;
}

}  // namespace

void review_half_line(Buffer& buf, const Theme& theme, U16 left, U16 right, U16 y, const DiffLine* l, std::size_t n,
                      bool before) {
  if (!l) return;
  const LineLook look = rd_look(l->origin);
  if (look.band) fill_input_span(buf, y, left, std::min<U16>(right, buf.area().width), theme);
  const std::string prefix = rd_number(before ? l->old_number : l->new_number, n) + " " + std::string(look.sign) + " ";
  U16 x = draw_text_clipped(buf, left, y, prefix, rd_style(theme, RdK::Muted, look.band));
  std::string text;
  for (char c : l->text) text += c == '\t' ? std::string("    ") : std::string(1, c);
  const U16 room = rd_sub(right, x);
  if (rd_width(text) > room) {
    std::string cut;
    std::size_t used = 0;
    for (std::size_t pos = 0; pos < text.size();) {
      std::size_t next = pos;
      const char32_t c = decode_utf8_at(text, next);
      const std::size_t cw = c < 32 || (c >= 127 && c <= 159) ? 0 : char_display_width(c);
      if (used + cw + 1 > room) break;
      used += cw;
      cut.append(text, pos, next - pos);
      pos = next;
    }
    if (x < right) cut += "\u2026";
    text = std::move(cut);
  }
  draw_text_clipped(buf, x, y, text, rd_style(theme, look.kind, look.band));
}

namespace {

void rd_empty_sentence(Buffer& buf, const Theme& theme, const ReviewFile& f, U16 p, U16 r) {
  draw_text_truncated(buf, p, 4, review_empty_file_words(f), theme_colour(theme, RdK::Muted), r);
}

}  // namespace

// The change pane from row 3 (its header) to row b − 1, between columns p and r.
void review_diff_pane_draw(ReviewState& v, Buffer& buf, const Theme& theme, U16 p, U16 r, U16 b) {
  const U16 d = rd_sub(r, p);
  const bool narrow = buf.area().width < 120;
  const Style muted = theme_colour(theme, RdK::Muted);
  if (v.scope >= v.data.entries.size()) {
    draw_text_truncated(buf, p, 3, kNothingChangedYet, muted, r);
    return;
  }
  const ReviewScope& e = v.data.entries[v.scope];
  if (v.file >= e.files.size()) {
    draw_text_truncated(buf, p, 3, "nothing of this is left: every file is as it was before", muted, r);
    return;
  }
  const ReviewFile& f = e.files[v.file];
  const std::string prefix = narrow ? fmt::format("file {} of {}", v.file + 1, e.files.size()) : std::string();
  std::string counts = " " + rd_counts(f);
  if (auto marks = review_change_marks(v.data.reviewed, f); !marks.empty()) counts += " " + rd_joined(marks, " \u00b7 ");
  const U16 end = rd_sub(r, U16(rd_width(prefix) + 2));
  U16 x = draw_text_clipped(buf, p, 3, review_is_reviewed(v.data.reviewed, f) ? "\u25cf " : "\u25cb ", muted);
  x = draw_text_truncated(buf, x, 3, f.path, theme_colour(theme, RdK::TextBold),
                          rd_sub(end, std::min<U16>(rd_width(counts), 32)));
  draw_text_truncated(buf, x, 3, counts, muted, end);
  if (!prefix.empty()) draw_text_clipped(buf, rd_sub(r, rd_width(prefix)), 3, prefix, muted);

  const bool side = review_effective_side_by_side(v);
  const auto rows = review_lines(f.hunks, side);
  if (rows.empty()) {
    rd_empty_sentence(buf, theme, f, p, r);
    return;
  }
  const std::size_t n = review_number_width(f.hunks);
  const std::size_t t_width = d > n + 3 ? d - n - 3 : 0;
  auto height = [&](std::size_t i) {
    return rows[i].kind == DiffRow::Kind::Unified ? std::max<std::size_t>(review_line_rows(d, n, rows, i), 1) : 1;
  };
  const std::size_t cursor = std::min(v.cursor, rows.size() - 1);
  std::size_t top = std::min({v.top, cursor, rows.size() - 1});
  const std::size_t room = b > 4 ? b - 4 : 0;
  // The view moves down just enough that the rows from its first to the
  // cursor's fit: counted back from the cursor, so a far jump costs one pane.
  std::size_t fits = cursor, sum = height(cursor);
  while (fits > top && sum + height(fits - 1) <= room) sum += height(--fits);
  if (sum > room) fits = cursor;  // the cursor's row alone is taller than the pane
  top = std::max(top, fits);
  v.top = top;
  U16 y = 4;
  for (std::size_t i = top; i < rows.size() && y < b; ++i) {
    const DiffRow& row = rows[i];
    U16 used = 1;
    if (row.kind == DiffRow::Kind::Header) {
      U16 hx = draw_text_clipped(buf, p, y, std::string(n, ' ') + " \u22ee ", muted);
      draw_text_truncated(buf, hx, y, *row.header, muted, r);
    } else if (row.kind == DiffRow::Kind::Unified) {
      const LineLook look = rd_look(row.line->origin);
      const auto parts = review_wrap_line(row.line->text, look.kind, t_width);
      used = 0;
      for (std::size_t j = 0; j < parts.size() && y + j < b; ++j) {
        const U16 yy = U16(y + j);
        if (look.band) fill_input_span(buf, yy, p, std::min<U16>(r, buf.area().width), theme);
        const std::string pre = j == 0 ? rd_number(row.line->new_number ? row.line->new_number : row.line->old_number, n) +
                                             " " + std::string(look.sign) + " "
                                       : std::string(n + 3, ' ');
        U16 tx = draw_text_clipped(buf, p, yy, pre, rd_style(theme, RdK::Muted, look.band));
        for (const StyledSpan& s : parts[j]) tx = draw_text_clipped(buf, tx, yy, s.text, rd_style(theme, s.kind, look.band));
        ++used;
      }
      used = std::max<U16>(used, 1);
    } else {
      const U16 q = U16(p + (r - p) / 2);
      review_half_line(buf, theme, p, rd_sub(q, 1), y, row.left, n, true);
      draw_text_clipped(buf, q, y, "\u2502", theme_colour(theme, RdK::Rule));
      review_half_line(buf, theme, U16(q + 2), r, y, row.right, n, false);
    }
    for (U16 k = 0; k < used; ++k) v.line_rows.emplace_back(U16(y + k), i);
    if (i == cursor && p > 0) draw_text_clipped(buf, U16(p - 1), y, "\u203a", theme_colour(theme, RdK::Bright));
    y = U16(y + used);
  }
}

namespace {

void rd_file_list(ReviewState& v, Buffer& buf, const Theme& theme, U16 m, U16 h) {
  const U16 rows = rd_sub(h, 5);
  if (v.scope >= v.data.entries.size() || v.data.entries[v.scope].files.empty()) {
    draw_text_clipped(buf, m, 3, "no files left", theme_colour(theme, RdK::Muted));
    return;
  }
  const auto& files = v.data.entries[v.scope].files;
  const std::size_t first = v.file + 1 > rows ? v.file + 1 - rows : 0;
  for (std::size_t i = first; i < files.size() && i < first + rows; ++i) {
    const U16 y = U16(3 + (i - first));
    const bool chosen = i == v.file;
    if (chosen) fill_input_span(buf, y, rd_sub(m, 1), std::min<U16>(U16(m + 34), buf.area().width), theme);
    const ReviewFile& f = files[i];
    U16 x = draw_text_clipped(buf, m, y, review_is_reviewed(v.data.reviewed, f) ? "\u25cf " : "\u25cb ",
                              rd_style(theme, RdK::Muted, chosen));
    const std::string counts = rd_counts(f);
    const U16 s = rd_width(counts);
    draw_text_truncated(buf, x, y, f.path, rd_style(theme, chosen ? RdK::TextBold : RdK::Text, chosen),
                        rd_sub(U16(m + 33), U16(s + 1)));
    draw_text_clipped(buf, rd_sub(U16(m + 33), s), y, counts, rd_style(theme, RdK::Muted, chosen));
  }
}

void rd_bottom(const ReviewState& v, Buffer& buf, const Theme& theme, U16 m, U16 r, U16 w, U16 h) {
  const Style muted_band = rd_style(theme, RdK::Muted, true);
  if (v.draft) {
    fill_input_span(buf, U16(h - 2), 0, w, theme);
    fill_input_span(buf, U16(h - 1), 0, w, theme);
    const std::string_view hint = "enter keeps it \u00b7 esc drops it";
    draw_text_truncated(buf, m, U16(h - 2), "your comment on " + review_comment_place(v.draft->comment), muted_band,
                        rd_sub(r, U16(rd_width(hint) + 2)));
    draw_text_clipped(buf, rd_sub(r, rd_width(hint)), U16(h - 2), hint, muted_band);
    U16 x = draw_text_clipped(buf, m, U16(h - 1), "\u203a ", muted_band);
    const std::size_t room = w > m + x + 1 ? w - m - x - 1 : 0;
    std::string shown = v.draft->typed;
    if (std::size_t{rd_width(shown)} + 1 > room) {
      std::vector<std::size_t> starts;
      for (std::size_t pos = 0; pos < shown.size();) starts.push_back(pos), decode_utf8_at(shown, pos);
      const std::size_t keep = room > 0 ? room - 1 : 0;
      shown = keep == 0 ? std::string() : shown.substr(starts[starts.size() > keep ? starts.size() - keep : 0]);
    }
    x = draw_text_clipped(buf, x, U16(h - 1), shown, rd_style(theme, RdK::Text, true));
    Style cursor = rd_style(theme, RdK::Bright, true);
    cursor.add |= kReversed;
    draw_text_clipped(buf, x, U16(h - 1), " ", cursor);
    return;
  }
  if (v.question) {
    fill_input_span(buf, U16(h - 2), 0, w, theme);
    fill_input_span(buf, U16(h - 1), 0, w, theme);
    const std::string_view answer = "y put it back \u00b7 n keep it";
    const std::string& q = v.question->text;
    const std::size_t cut = q.find("? ");
    const std::string first = cut == std::string::npos ? q : q.substr(0, cut) + "?";
    draw_text_clipped(buf, m, U16(h - 2), first, rd_style(theme, RdK::TextBold, true));
    if (cut != std::string::npos)
      draw_text_truncated(buf, m, U16(h - 1), q.substr(cut + 2), rd_style(theme, RdK::Text, true),
                          rd_sub(r, U16(rd_width(answer) + 2)));
    draw_text_clipped(buf, rd_sub(r, rd_width(answer)), U16(h - 1), answer, muted_band);
    return;
  }
  const std::string_view longer =
      "\u2191\u2193 a line \u00b7 n p a change \u00b7 \u2190\u2192 a file \u00b7 tab a turn or the whole task \u00b7 s side "
      "by side \u00b7 m reviewed \u00b7 c comment \u00b7 u put back \u00b7 ? keys \u00b7 q back";
  const std::string_view shorter =
      "m reviewed \u00b7 c comment \u00b7 u put back \u00b7 n p \u2190\u2192 move \u00b7 tab turn \u00b7 ? keys";
  draw_text_truncated(buf, m, U16(h - 1), rd_width(longer) <= rd_sub(w, U16(2 * m)) ? longer : shorter,
                      theme_colour(theme, RdK::Muted), r);
}

}  // namespace

void review_screen_draw(ReviewState& v, Buffer& buf, const Theme& theme) {
  const U16 w = buf.area().width, h = buf.area().height;
  paint_screen(buf, theme);
  v.line_rows.clear();
  if (w < 30 || h < 10) {
    draw_text_clipped(buf, 0, 0, "the review needs a larger window", theme_colour(theme, RdK::Muted));
    return;
  }
  const U16 m = screen_margin(w), r = rd_sub(w, m);
  const Style muted = theme_colour(theme, RdK::Muted);
  U16 x = draw_text_clipped(buf, rd_sub(m, 1), 0, "t\u25cevrin", theme_colour(theme, RdK::TextBold));
  x = draw_text_clipped(buf, x, 0, " \u00b7 the review \u00b7 ", muted);
  draw_text_truncated(buf, x, 0, v.title, theme_colour(theme, RdK::Text), U16(w / 2));
  const bool valid = v.scope < v.data.entries.size();
  if (valid) {
    const auto [k, n] = review_reviewed_count(v.data.reviewed, v.data.entries[v.scope].files);
    const std::string count = n == 0   ? std::string("no files")
                              : n == 1 ? fmt::format("{} of 1 file reviewed", k)
                                       : fmt::format("{} of {} files reviewed", k, n);
    draw_text_clipped(buf, rd_sub(r, rd_width(count)), 0, count, muted);
  }
  draw_rule_line(buf, 1, theme);
  const bool wide = w >= 120;
  const U16 p = wide ? U16(m + 36) : m;
  v.pane_width = rd_sub(r, p);
  v.page_height = rd_sub(h, 6);
  const bool side = review_effective_side_by_side(v);
  if (valid) {
    const ReviewScope& e = v.data.entries[v.scope];
    const std::string right = fmt::format("{} of {} \u00b7 {}", v.scope + 1, v.data.entries.size(),
                                          side ? "side by side" : "unified");
    draw_text_clipped(buf, rd_sub(r, rd_width(right)), 2, right, muted);
    const U16 q = rd_sub(r, U16(rd_width(right) + 2));
    U16 nx = draw_text_truncated(buf, m, 2, review_tab_names(v.scope, e), theme_colour(theme, RdK::TextBold), q);
    if (!e.title.empty() && nx + 4 < q) {
      nx = draw_text_clipped(buf, nx, 2, "  ", muted);
      draw_text_truncated(buf, nx, 2, e.title, theme_colour(theme, RdK::Text), q);
    }
  } else {
    draw_text_clipped(buf, m, 2, "nothing changed yet", muted);
  }
  if (wide) {
    rd_file_list(v, buf, theme, m, h);
    for (U16 y = 3; y + 3 <= h; ++y) draw_text_clipped(buf, U16(m + 34), y, "\u2502", theme_colour(theme, RdK::Rule));
    v.file_list = FileListPlace{3, rd_sub(h, 5), U16(m + 34)};
  } else {
    v.file_list.reset();
  }
  review_diff_pane_draw(v, buf, theme, p, r, U16(h - 2));
  draw_rule_line(buf, U16(h - 2), theme);
  rd_bottom(v, buf, theme, m, r, w, h);
  if (v.notice && !v.draft && !v.question) draw_corner_badge(buf, *v.notice, theme);
  if (v.keys_shown) keys_help_draw(buf, rd_keys_table(), theme);
}

}  // namespace tovrin::tui::review
