// The diagram's entry, the character grid and its lines, and the label check
// every reader applies.
#include <algorithm>

#include "base/text.hpp"
#include "cli/tui/mermaid/mermaid.hpp"

namespace tovrin::tui::mermaid {

namespace {

char32_t mirrored(char32_t c) {
  switch (c) {
    case U'─': return U'│';
    case U'│': return U'─';
    case U'┄': return U'┆';
    case U'┆': return U'┄';
    case U'┐': return U'└';
    case U'└': return U'┐';
    case U'├': return U'┬';
    case U'┬': return U'├';
    case U'╮': return U'╰';
    case U'╰': return U'╮';
    case U'◄': return U'▲';
    case U'▲': return U'◄';
    case U'◁': return U'△';
    case U'△': return U'◁';
    default: return c;
  }
}

bool is_control(char32_t c) { return c < 32 || (c >= 127 && c <= 159); }

std::size_t cell_width(char32_t c) { return c >= 32 && c < 127 ? 1 : char_display_width(c); }

bool is_ascii_word_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
}

}  // namespace

DiagramGrid make_grid(std::size_t rows, std::size_t columns, bool transposed) {
  DiagramGrid grid;
  grid.rows.assign(rows, std::vector<DiagramCell>(columns));
  grid.transposed = transposed;
  return grid;
}

void grid_set(DiagramGrid& grid, std::size_t x, std::size_t y, char32_t ch, CellKind kind) {
  DiagramCell& cell = grid.transposed ? grid.rows[x][y] : grid.rows[y][x];
  cell.ch = grid.transposed ? mirrored(ch) : ch;
  cell.kind = kind;
}

char32_t grid_get(const DiagramGrid& grid, std::size_t x, std::size_t y) {
  return grid.transposed ? mirrored(grid.rows[x][y].ch) : grid.rows[y][x].ch;
}

Checked put_text(std::vector<DiagramCell>& row, std::size_t column, std::string_view text) {
  std::size_t pos = 0;
  while (pos < text.size()) {
    const char32_t c = decode_utf8_at(text, pos);
    if (is_control(c)) return std::unexpected(DiagramRefusal::unsupported);
    const std::size_t w = cell_width(c);
    if (column < row.size()) row[column] = {c, CellKind::text};
    if (w == 2 && column + 1 < row.size()) row[column + 1] = {0, CellKind::text};
    column += w;
  }
  return {};
}

DiagramLine grid_row_runs(const std::vector<DiagramCell>& row) {
  DiagramLine line;
  for (const DiagramCell& cell : row) {
    if (cell.ch == 0) continue;
    if (line.empty() || line.back().kind != cell.kind) line.push_back({{}, cell.kind});
    append_utf8(line.back().text, cell.ch);
  }
  while (!line.empty()) {
    std::string& t = line.back().text;
    t.erase(trim_white_space_end(t).size());
    if (!t.empty()) break;
    line.pop_back();
  }
  return line;
}

std::vector<DiagramLine> grid_lines(const DiagramGrid& grid) {
  std::vector<DiagramLine> lines;
  lines.reserve(grid.rows.size());
  for (const auto& row : grid.rows) lines.push_back(grid_row_runs(row));
  return lines;
}

std::string diagram_text(const std::vector<DiagramLine>& lines) {
  std::string out;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    if (i) out += '\n';
    for (const DiagramRun& run : lines[i]) out += run.text;
  }
  return out;
}

int is_word_text(std::string_view text) {
  for (std::size_t i = 0; i + 1 < text.size(); ++i) {
    if (text[i] != '<') continue;
    const char n = text[i + 1];
    if ((n >= 'a' && n <= 'z') || (n >= 'A' && n <= 'Z') || n == '!' || n == '/' || n == '?') return 0;
  }
  if (trim_white_space(text).empty()) return 0;
  std::size_t sum = 0;
  for (std::size_t pos = 0; pos < text.size();) {
    const char32_t c = decode_utf8_at(text, pos);
    if (is_control(c)) return 0;
    switch (c) {
      case U'┌': case U'┐': case U'└': case U'┘': case U'├': case U'┤': case U'╪': case U'◄': return 0;
      default: break;
    }
    const std::size_t w = cell_width(c);
    if (c >= 0xA0 && w == 0) return 0;
    sum += w;
  }
  if (sum != text_display_width(text)) return 0;
  return sum <= 40 ? -1 : 1;
}

Checked diagram_text_check(std::string_view text) {
  switch (is_word_text(text)) {
    case -1: return {};
    case 1: return std::unexpected(DiagramRefusal::too_large);
    default: return std::unexpected(DiagramRefusal::unsupported);
  }
}

Drawn<std::string> read_quoted_label(std::string_view& cursor) {
  cursor = trim_white_space_start(cursor);
  if (cursor.empty() || cursor.front() != '"') return std::string();
  const std::size_t close = cursor.find('"', 1);
  if (close == std::string_view::npos) return std::unexpected(DiagramRefusal::unsupported);
  const std::string_view text = cursor.substr(1, close - 1);
  if (auto ok = diagram_text_check(text); !ok) return std::unexpected(ok.error());
  cursor.remove_prefix(close + 1);
  return std::string(text);
}

std::optional<std::string_view> take_identifier(std::string_view& cursor) {
  cursor = trim_white_space_start(cursor);
  std::size_t n = 0;
  while (n < cursor.size() && is_ascii_word_char(cursor[n])) ++n;
  if (n == 0 || n > kMaxIdentifier) return std::nullopt;
  const char first = cursor[0];
  if (!((first >= 'a' && first <= 'z') || (first >= 'A' && first <= 'Z'))) return std::nullopt;
  const std::string_view id = cursor.substr(0, n);
  cursor.remove_prefix(n);
  return id;
}

Drawn<std::vector<DiagramLine>> draw_mermaid(std::string_view source, std::size_t width) {
  if (source.size() > kMaxSource) return std::unexpected(DiagramRefusal::too_large);
  auto statements = split_statements(source);
  if (!statements) return std::unexpected(statements.error());
  if (statements->empty()) return std::unexpected(DiagramRefusal::unsupported);
  const std::string_view header = statements->front();
  const std::vector<std::string_view> rest(statements->begin() + 1, statements->end());
  if (header == "sequenceDiagram") return draw_sequence(rest, width);
  Drawn<Graph> graph = header == "stateDiagram" || header == "stateDiagram-v2" || header == "classDiagram" ||
                               header == "erDiagram"
                           ? parse_states_relations(header, rest)
                           : parse_flowchart(header, rest);
  if (!graph) return std::unexpected(graph.error());
  return draw_graph(*graph, width);
}

}  // namespace tovrin::tui::mermaid
