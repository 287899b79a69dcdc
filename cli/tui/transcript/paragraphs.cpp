// The paragraph builders, the look-alike warning words and the glossary rows.
#include "cli/tui/transcript/paragraphs.hpp"

#include <algorithm>

#include "base/text.hpp"

namespace tovrin::tui {

namespace {

std::size_t char_count(std::string_view text) {
  std::size_t n = 0, pos = 0;
  while (pos < text.size()) decode_utf8_at(text, pos), ++n;
  return n;
}

std::string pad_chars(std::string_view text, std::size_t to) {
  std::string out(text);
  for (std::size_t n = char_count(text); n < to; ++n) out.push_back(' ');
  return out;
}

std::size_t less_one(std::size_t width) { return width > 0 ? width - 1 : 0; }

std::vector<WrappedLine> build(SpanLine head, const SpanLine& spans, std::size_t first, std::size_t width,
                               std::size_t indent) {
  head.insert(head.end(), spans.begin(), spans.end());
  std::vector<WrappedLine> out;
  for (SpanLine& line : wrap_text(head, first, width, indent)) out.push_back({spans_plain_spaces(std::move(line)), {}, 0});
  return out;
}

std::vector<WrappedLine> labelled(std::string_view label, const SpanLine& spans, const SpanLine& tail,
                                  std::size_t width) {
  const std::size_t w = std::max<std::size_t>(less_one(width), 17);
  const std::string label_text = label.size() <= 5 ? pad_chars(label, 6) : std::string(label) + " ";
  std::size_t tail_width = 0;
  for (const StyledSpan& s : tail) tail_width += text_display_width(s.text);
  const std::size_t first = tail_width == 0 ? w : (w < tail_width + 2 ? 17 : std::max<std::size_t>(w - tail_width - 2, 17));
  std::vector<WrappedLine> out = build({{" ", ColourKind::Text}, {label_text, ColourKind::MutedBold}}, spans, first, w, 7);
  // The tail is glued as the body is: its no-break spaces go back to spaces too.
  out.front().right = spans_plain_spaces(tail);
  return out;
}

void warning_lines(const LookalikeWarning& warning, std::size_t indent, std::size_t width,
                   std::vector<WrappedLine>& out) {
  const std::size_t w = std::max(less_one(width), indent + 10);
  const SpanLine spans{{std::string(indent, ' '), ColourKind::Text}, {lookalike_warning_text(warning), ColourKind::Alert}};
  for (SpanLine& line : wrap_text(spans, w, w, indent)) out.push_back({spans_plain_spaces(std::move(line)), {}, 0});
}

}  // namespace

std::vector<WrappedLine> item_paragraph(const SpanLine& spans, std::size_t width) {
  const std::size_t w = std::max<std::size_t>(less_one(width), 17);
  return build({{std::string(7, ' '), ColourKind::Text}}, spans, w, w, 7);
}

std::vector<WrappedLine> indented_paragraph(const SpanLine& spans, std::size_t width, std::size_t indent) {
  const std::size_t w = std::max(less_one(width), indent + 10);
  return build({{std::string(indent, ' '), ColourKind::Text}}, spans, w, w, indent);
}

std::vector<WrappedLine> field_paragraph_10(std::string_view label, const SpanLine& spans, std::size_t width) {
  const std::size_t w = std::max<std::size_t>(less_one(width), 21);
  return build({{" ", ColourKind::Text}, {pad_chars(label, 10), ColourKind::MutedBold}}, spans, w, w, 11);
}

std::vector<WrappedLine> field_paragraph_15(std::string_view label, const SpanLine& spans, std::size_t width) {
  const std::size_t w = std::max<std::size_t>(less_one(width), 32);
  return build({{std::string(7, ' '), ColourKind::Text}, {pad_chars(label, 15), ColourKind::Muted}}, spans, w, w, 22);
}

std::vector<WrappedLine> labelled_paragraph(std::string_view label, const SpanLine& spans, const SpanLine& tail,
                                            std::size_t width) {
  return labelled(label, spans, tail, width);
}

std::vector<WrappedLine> labelled_paragraph_2(std::string_view label, const SpanLine& spans, const SpanLine& tail,
                                              std::size_t width) {
  return labelled(label, spans, tail, width);
}

std::vector<WrappedLine> lookalike_warning_lines(const std::vector<std::optional<LookalikeWarning>>& items,
                                                 std::size_t indent, std::size_t width) {
  std::vector<WrappedLine> out;
  for (const auto& item : items)
    if (item) warning_lines(*item, indent, width, out);
  return out;
}

std::vector<WrappedLine> lookalike_warning_lines_2(const std::vector<LookalikeWarning>& warnings, std::size_t indent,
                                                   std::size_t width) {
  std::vector<WrappedLine> out;
  for (const LookalikeWarning& w : warnings) warning_lines(w, indent, width, out);
  return out;
}

std::vector<std::string> glossary_rows(const std::vector<std::pair<std::string, std::string>>& pairs,
                                       std::size_t width, std::string_view separator) {
  std::vector<std::string> rows;
  for (const auto& [term, meaning] : pairs) rows.push_back("  " + pad_chars(term, width) + std::string(separator) + meaning);
  return rows;
}

}  // namespace tovrin::tui
