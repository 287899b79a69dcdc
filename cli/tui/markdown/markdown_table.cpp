// Markdown tables: a grid of columns fitted to the width, or records when the
// columns can't be made narrow enough.
#include <algorithm>

#include "base/text.hpp"
#include "cli/tui/markdown/markdown_render.hpp"

namespace tovrin::tui::md {

namespace {

struct Measures {
  std::size_t columns = 0;
  std::vector<std::size_t> natural;
  std::vector<std::size_t> word;
};

std::size_t line_width(const SpanLine& line) {
  std::size_t w = 0;
  for (const StyledSpan& s : line) w += text_display_width(s.text);
  return w;
}

std::size_t widest_word(const SpanLine& line) {
  std::size_t widest = 0;
  // The words are views into the text: it must outlive the loop.
  const std::string text = spans_joined_text(line);
  for (std::string_view word : split_white_space(text)) widest = std::max(widest, text_display_width(word));
  return widest;
}

Measures measure(const OpenTable& table) {
  Measures m;
  m.columns = table.head.size();
  for (const TableRow& row : table.rows) m.columns = std::max(m.columns, row.size());
  m.natural.assign(m.columns, 0);
  m.word.assign(m.columns, 0);
  const auto take = [&](const TableRow& row) {
    for (std::size_t j = 0; j < row.size(); ++j)
      for (const SpanLine& line : row[j]) {
        m.natural[j] = std::max(m.natural[j], line_width(line));
        m.word[j] = std::max(m.word[j], std::min<std::size_t>(widest_word(line), 24));
      }
  };
  take(table.head);
  for (const TableRow& row : table.rows) take(row);
  return m;
}

std::size_t sum(const std::vector<std::size_t>& v) {
  std::size_t s = 0;
  for (std::size_t x : v) s += x;
  return s;
}

// Narrows the widest column that `may_shrink` allows (the rightmost among
// equals) by one; false when none may.
template <typename Pred>
bool shrink_once(std::vector<std::size_t>& widths, Pred may_shrink) {
  std::optional<std::size_t> pick;
  for (std::size_t j = 0; j < widths.size(); ++j)
    if (may_shrink(j) && (!pick || widths[j] >= widths[*pick])) pick = j;
  if (!pick) return false;
  --widths[*pick];
  return true;
}

// The widths that fit `room`, or nothing when the table can't fit.
std::optional<std::vector<std::size_t>> fit_widths(const Measures& m, std::size_t room) {
  std::vector<std::size_t> widths = m.natural;
  while (sum(widths) > room)
    if (!shrink_once(widths, [&](std::size_t j) { return widths[j] > std::max<std::size_t>(m.word[j], 5); })) break;
  while (sum(widths) > room)
    if (!shrink_once(widths, [&](std::size_t j) { return widths[j] >= 6; })) return std::nullopt;
  return widths;
}

std::string spaces(std::size_t n) { return std::string(n, ' '); }

void clean_row_end(SpanLine& line) {
  while (!line.empty()) {
    const std::string_view t = trim_white_space(line.back().text);
    if (!t.empty() && t != "│") break;
    line.pop_back();
  }
  if (!line.empty()) {
    std::string& last = line.back().text;
    last.erase(trim_white_space_end(last).size());
  }
}

SpanLine joined(const SpanLine& spans) {
  SpanLine out;
  for (const StyledSpan& s : spans) line_push_span(out, s.text, s.kind);
  return out;
}

std::vector<SpanLine> record_lines(const MarkdownRenderer& r, const OpenTable& table) {
  const std::size_t avail = available_width(r);
  std::vector<std::string> labels;
  for (const TableCell& cell : table.head) {
    std::string label;
    for (const SpanLine& line : cell) label += spans_joined_text(line);
    labels.emplace_back(trim_white_space(label));
  }
  std::vector<SpanLine> out;
  for (std::size_t i = 0; i < table.rows.size(); ++i) {
    if (i > 0) out.emplace_back();
    const TableRow& row = table.rows[i];
    for (std::size_t j = 0; j < row.size(); ++j) {
      SpanLine para;
      if (j < labels.size() && !labels[j].empty()) line_push_span(para, labels[j] + ": ", ColourKind::TextBold);
      for (std::size_t k = 0; k < row[j].size(); ++k) {
        if (k > 0) line_push_span(para, "; ", ColourKind::Muted);
        for (const StyledSpan& s : row[j][k]) line_push_span(para, s.text, s.kind);
      }
      for (SpanLine& line : wrap_text(para, avail, avail, 2)) out.push_back(std::move(line));
    }
  }
  return out;
}

}  // namespace

std::vector<SpanLine> cell_wrapped_lines(const TableCell& cell, std::size_t width) {
  std::vector<SpanLine> out;
  for (const SpanLine& hard : cell)
    for (SpanLine& line : wrap_text(hard, width, width, 0)) out.push_back(std::move(line));
  return out;
}

SpanLine table_separator_line(const std::vector<std::size_t>& widths) {
  std::string text;
  for (std::size_t j = 0; j < widths.size(); ++j) {
    if (j > 0) text += "─┼─";
    for (std::size_t i = 0; i < widths[j]; ++i) text += "─";
  }
  return {{text, ColourKind::Rule}};
}

std::vector<SpanLine> table_row_lines(const TableRow& row, std::size_t columns, const std::vector<std::size_t>& widths,
                                      const std::vector<Align>& alignments) {
  std::vector<std::vector<SpanLine>> cols(columns);
  std::size_t height = 1;
  for (std::size_t j = 0; j < columns; ++j) {
    if (j < row.size()) cols[j] = cell_wrapped_lines(row[j], widths[j]);
    if (cols[j].empty()) cols[j].emplace_back();
    height = std::max(height, cols[j].size());
  }
  std::vector<SpanLine> out;
  for (std::size_t i = 0; i < height; ++i) {
    SpanLine line;
    for (std::size_t j = 0; j < columns; ++j) {
      if (j > 0) line.push_back({" │ ", ColourKind::Rule});
      const SpanLine* text = i < cols[j].size() ? &cols[j][i] : nullptr;
      const std::size_t w = text ? line_width(*text) : 0;
      const std::size_t gap = widths[j] > w ? widths[j] - w : 0;
      const Align align = j < alignments.size() ? alignments[j] : Align::None;
      const std::size_t before = align == Align::Right ? gap : align == Align::Centre ? gap / 2 : 0;
      if (before > 0) line.push_back({spaces(before), ColourKind::Text});
      if (text) line.insert(line.end(), text->begin(), text->end());
      if (gap - before > 0 && j + 1 < columns) line.push_back({spaces(gap - before), ColourKind::Text});
    }
    clean_row_end(line);
    out.push_back(joined(line));
  }
  return out;
}

std::vector<SpanLine> table_lines(const MarkdownRenderer& r, const OpenTable& table) {
  const std::size_t avail = available_width(r);
  const Measures m = measure(table);
  if (m.columns == 0) return {};
  const std::size_t gaps = 3 * (m.columns - 1);
  const std::size_t room = avail > gaps ? avail - gaps : 0;
  const std::optional<std::vector<std::size_t>> widths = fit_widths(m, room);
  if (!widths) return record_lines(r, table);
  bool tall = false;
  for (const TableRow& row : table.rows)
    for (std::size_t j = 0; j < row.size() && !tall; ++j) tall = cell_wrapped_lines(row[j], (*widths)[j]).size() >= 2;
  std::vector<SpanLine> out = table_row_lines(table.head, m.columns, *widths, table.alignments);
  out.push_back(table_separator_line(*widths));
  for (std::size_t i = 0; i < table.rows.size(); ++i) {
    if (i > 0 && tall) out.push_back(table_separator_line(*widths));
    for (SpanLine& line : table_row_lines(table.rows[i], m.columns, *widths, table.alignments)) out.push_back(std::move(line));
  }
  return out;
}

}  // namespace tovrin::tui::md
