// The row painter and the marks of found matches.
#include "cli/tui/draw/rows_paint.hpp"

#include <algorithm>

#include "base/text.hpp"
#include "base/unicode_props.hpp"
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
      // The characters of no width after it (combining marks) share its cell:
      // written with it, so the redrawn cell keeps them.
      std::size_t end = pos;
      while (end < text.size()) {
        std::size_t next = end;
        if (char_display_width(decode_utf8_at(text, next)) != 0) break;
        end = next;
      }
      draw_text_clipped(buf, static_cast<std::uint16_t>(std::min<std::size_t>(x + k, 0xFFFF)), y,
                        text.substr(start, end - start), style);
    }
    k += w;
  }
}

std::vector<MatchRange> match_ranges_in(std::string_view text, std::string_view words) {
  std::vector<MatchRange> out;
  const std::string want = unicode_lower(words);
  if (want.empty()) return out;
  // The text lowered as the message search lowers it (the full mapping, a
  // final sigma by its place), with where each character's lowered form and
  // the character itself begin, and one entry more for the end.
  const std::string lowered = unicode_lower(text);
  std::vector<std::pair<std::size_t, std::size_t>> starts;  // (in `lowered`, in `text`)
  std::size_t low = 0;
  for (std::size_t pos = 0; pos < text.size();) {
    const std::size_t start = pos;
    const char32_t c = decode_utf8_at(text, pos);
    starts.emplace_back(low, start);
    std::string one;
    unicode_lower_append(one, c);  // a final sigma is as long as the other
    low += one.size();
  }
  if (low != lowered.size()) return out;
  starts.emplace_back(lowered.size(), text.size());
  const auto by_lowered = [](const std::pair<std::size_t, std::size_t>& s, std::size_t at) { return s.first < at; };
  for (std::size_t from = 0; from < lowered.size();) {
    const std::size_t at = lowered.find(want, from);
    if (at == std::string::npos) break;
    // Whole characters: the one the match begins in, up to the end of the one it ends in.
    auto first = std::lower_bound(starts.begin(), starts.end(), at + 1, by_lowered) - 1;
    auto last = std::lower_bound(starts.begin(), starts.end(), at + want.size(), by_lowered);
    out.push_back(MatchRange{first->second, last->second, out.empty()});
    from = last->first;
  }
  return out;
}

}  // namespace tovrin::tui
