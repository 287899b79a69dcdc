// The row painter and the marks of found matches.
#include "cli/tui/draw/rows_paint.hpp"

#include <utf8proc.h>

#include <algorithm>

#include "base/text.hpp"
#include "cli/tui/draw/draw.hpp"

namespace tovrin::tui {
namespace {

Style rp_style(const Theme& theme, ColourKind kind, bool band) {
  Style style = theme_colour(theme, kind);
  if (band) style.bg = selection_colour(theme);
  return style;
}

std::uint16_t rp_spans(Buffer& buf, std::uint16_t x, std::uint16_t y, const SpanLine& spans, const Theme& theme,
                       bool band) {
  for (const StyledSpan& span : spans) x = draw_text_clipped(buf, x, y, span.text, rp_style(theme, span.kind, band));
  return x;
}

char32_t rp_lowered(char32_t c) {
  return static_cast<char32_t>(utf8proc_tolower(static_cast<utf8proc_int32_t>(c)));
}

}  // namespace

void paint_rows(Buffer& buf, const std::vector<WrappedLine>& rows, const Theme& theme) {
  paint_screen(buf, theme);
  const std::uint16_t width = buf.area().width, height = buf.area().height;
  for (std::size_t i = 0; i < rows.size() && i < height; ++i) {
    const WrappedLine& row = rows[i];
    const auto y = static_cast<std::uint16_t>(i);
    const bool band = row.mark != 0;
    if (band) fill_input_row(buf, y, theme);
    const std::uint16_t reached = rp_spans(buf, 0, y, row.left, theme, band);
    std::size_t right = 0;
    for (const StyledSpan& span : row.right) right += text_display_width(span.text);
    if (right == 0) continue;
    const std::size_t flush = width > right + 1 ? width - right - 1 : 0;
    const std::size_t from = std::max<std::size_t>(flush, static_cast<std::size_t>(reached) + 2);
    if (from < width) rp_spans(buf, static_cast<std::uint16_t>(from), y, row.right, theme, band);
  }
}

void paint_match_marks(Buffer& buf, std::uint16_t x, std::uint16_t y, std::string_view text, std::size_t offset,
                       std::size_t first, std::size_t last, const std::vector<MatchRange>& ranges, const Theme& theme) {
  if (ranges.empty() || text.empty()) return;
  std::size_t pos = 0, column = 0;
  while (pos < text.size()) {
    std::size_t next = pos;
    const std::size_t w = char_display_width(decode_utf8_at(text, next));
    if (column >= first) break;
    column += w;
    pos = next;
  }
  if (pos >= text.size()) return;
  Style marked = theme_colour(theme, ColourKind::TextBold);
  marked.bg = selection_colour(theme);
  for (std::size_t k = 0; pos < text.size();) {
    const std::size_t start = pos;
    const std::size_t w = char_display_width(decode_utf8_at(text, pos));
    if (k + w > last) break;
    const std::size_t at = offset + start;
    const auto range = std::find_if(ranges.begin(), ranges.end(), [&](const MatchRange& r) { return r.start <= at && at < r.end; });
    if (range != ranges.end() && w > 0) {
      Style style = marked;
      if (range->current) style.add |= kReversed;
      draw_text_clipped(buf, static_cast<std::uint16_t>(std::min<std::size_t>(x + k, 0xFFFF)), y,
                        text.substr(start, pos - start), style);
    }
    k += w;
  }
}

std::vector<MatchRange> match_ranges_in(std::string_view text, std::string_view words) {
  std::vector<char32_t> want;
  for (std::size_t pos = 0; pos < words.size();) want.push_back(rp_lowered(decode_utf8_at(words, pos)));
  std::vector<std::pair<char32_t, std::size_t>> chars;  // each lowered character and where it starts
  for (std::size_t pos = 0; pos < text.size();) {
    const std::size_t start = pos;
    chars.emplace_back(rp_lowered(decode_utf8_at(text, pos)), start);
  }
  std::vector<MatchRange> out;
  if (want.empty()) return out;
  for (std::size_t i = 0; i + want.size() <= chars.size();) {
    std::size_t n = 0;
    while (n < want.size() && chars[i + n].first == want[n]) ++n;
    if (n < want.size()) {
      ++i;
      continue;
    }
    const std::size_t end = i + n < chars.size() ? chars[i + n].second : text.size();
    out.push_back(MatchRange{chars[i].second, end, out.empty()});
    i += n;
  }
  return out;
}

}  // namespace tovrin::tui
