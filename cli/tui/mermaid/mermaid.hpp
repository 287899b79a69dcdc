// Mermaid diagrams drawn in characters: the source cut into statements, read
// as a graph (flowcharts, states, classes, entities) or a sequence, and drawn
// with box-drawing characters into a grid of cells, line by line. Pure: the
// same source and width always give the same lines or the same refusal.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tovrin::tui::mermaid {

/// Why a diagram is not drawn.
enum class DiagramRefusal : std::uint8_t {
  unsupported = 0,  // Mermaid this drawer does not read: a kind, statement, shape, directive or markup
  too_large = 1,    // a count or size limit is passed
  too_wide = 2,     // the drawing is wider than the width given
};

template <class T>
using Drawn = std::expected<T, DiagramRefusal>;
/// Success or a refusal.
using Checked = std::expected<void, DiagramRefusal>;

/// What a cell shows; callers style cells by kind.
enum class CellKind : std::uint8_t { frame = 0, line = 1, text = 2 };

/// One cell: a character (0 for the second cell of a wide character) and its kind.
struct DiagramCell {
  char32_t ch = U' ';
  CellKind kind = CellKind::line;
};

/// The grid a drawing is made in: rows of one fixed width. When `transposed`,
/// drawing coordinates (x, y) name row x and column y and glyphs are mirrored
/// across the diagonal, so a left-to-right graph is laid out as a top-down one.
struct DiagramGrid {
  std::vector<std::vector<DiagramCell>> rows;
  bool transposed = false;
};

/// A run of cells of one kind, as UTF-8 text.
struct DiagramRun {
  std::string text;
  CellKind kind = CellKind::line;
  bool operator==(const DiagramRun&) const = default;
};
using DiagramLine = std::vector<DiagramRun>;

/// The diagram in `source` (a fenced block's content without its fences) drawn
/// to fit `width` columns, top to bottom; or why it is not drawn. No line has a
/// visible character at or beyond column `width`.
Drawn<std::vector<DiagramLine>> draw_mermaid(std::string_view source, std::size_t width);

// ---- the grid ----

/// A grid of `rows` × `columns` output cells, all blanks of kind `line`.
DiagramGrid make_grid(std::size_t rows, std::size_t columns, bool transposed);
/// Sets the cell at drawing coordinates (x, y), mirrored when the grid is transposed.
void grid_set(DiagramGrid& grid, std::size_t x, std::size_t y, char32_t ch, CellKind kind);
/// The character at drawing coordinates (x, y), as a drawer wrote it (unmirrored).
char32_t grid_get(const DiagramGrid& grid, std::size_t x, std::size_t y);
/// Writes `text` into `row` from `column` with kind `text`; a wide character takes
/// two cells, the second holding 0. A control character refuses with `unsupported`.
/// The text must fit inside the row.
Checked put_text(std::vector<DiagramCell>& row, std::size_t column, std::string_view text);
/// One row's runs: cells of one kind joined left to right (the second cell of a
/// wide character passed over), trailing blanks cut, a blank row no runs. Pure.
DiagramLine grid_row_runs(const std::vector<DiagramCell>& row);
/// The finished grid's lines, one per row, each `grid_row_runs` of it.
std::vector<DiagramLine> grid_lines(const DiagramGrid& grid);

// ---- statements ----

/// The source cut into trimmed statements (lines, cut again at semicolons that end
/// a statement), comments and blank lines gone. Directives and entity codes refuse.
Drawn<std::vector<std::string_view>> split_statements(std::string_view source);
/// `text` split at `separator`; a text opening with a double quote is split only
/// right after its closing quote. Nothing when the separator is not there.
std::optional<std::pair<std::string_view, std::string_view>> split_once_after_quote(std::string_view text,
                                                                                    std::string_view separator);

// ---- labels ----

/// −1 for a plain label at most 40 columns wide, 1 for a plain one that is wider,
/// 0 for one that is not plain (markup, controls, invisible or box characters,
/// characters that combine, nothing but white space).
int is_word_text(std::string_view text);
/// `is_word_text` as a refusal: 0 `unsupported`, 1 `too_large`.
Checked diagram_text_check(std::string_view text);
/// An optional double-quoted text at the cursor (white space skipped first); no
/// quote gives an empty text. The text must pass `diagram_text_check`.
Drawn<std::string> read_quoted_label(std::string_view& cursor);

// ---- graphs ----

enum class NodeShape : std::uint8_t { box = 0, decision = 1, stadium = 2 };
enum class FlowDirection : std::uint8_t { top_down = 0, bottom_up = 1, left_right = 2, right_left = 3 };

struct GraphNode {
  std::string id;
  std::string label;
  std::vector<std::string> members;
  bool label_set = false;
  NodeShape shape = NodeShape::box;
};

struct GraphEdge {
  std::string label;
  std::string end_label;
  std::size_t from = 0;
  std::size_t to = 0;
  char32_t start_mark = U'─';
  char32_t end_mark = U'◄';
  bool dotted = false;
};

struct Graph {
  std::vector<GraphNode> nodes;
  std::vector<GraphEdge> edges;
  FlowDirection direction = FlowDirection::top_down;
};

inline constexpr std::size_t kMaxNodes = 16;
inline constexpr std::size_t kMaxEdges = 24;
inline constexpr std::size_t kMaxGroup = 24;
inline constexpr std::size_t kMaxMembers = 16;
inline constexpr std::size_t kMaxIdentifier = 40;
inline constexpr std::size_t kMaxCells = 65536;
inline constexpr std::size_t kMaxSource = 16384;

/// An ASCII identifier at the cursor (a letter, then letters, digits and
/// underscores, at most 40); white space before it is skipped either way.
std::optional<std::string_view> take_identifier(std::string_view& cursor);
/// The node named `id`, added when new; `too_large` past 16 nodes.
Drawn<std::size_t> node_index(std::vector<GraphNode>& nodes, std::string_view id);
/// "TD"/"TB", "BT", "LR", "RL".
Drawn<FlowDirection> flow_direction(std::string_view word);
/// A label as written (maybe double-quoted) as its text.
Drawn<std::string> clean_label(std::string_view label);

/// A flowchart ("graph"/"flowchart" header) read into a graph.
Drawn<Graph> parse_flowchart(std::string_view header, const std::vector<std::string_view>& statements);
/// A state, class or entity-relation diagram read into a graph.
Drawn<Graph> parse_states_relations(std::string_view header, const std::vector<std::string_view>& statements);
/// A graph drawn: boxes in one column (or row), each edge in a lane of its own.
Drawn<std::vector<DiagramLine>> draw_graph(const Graph& graph, std::size_t width);
/// A sequence diagram's statements (after its header) read and drawn.
Drawn<std::vector<DiagramLine>> draw_sequence(const std::vector<std::string_view>& statements, std::size_t width);

/// The drawn lines as plain text, one line each, joined by line feeds (tests and exports).
std::string diagram_text(const std::vector<DiagramLine>& lines);

}  // namespace tovrin::tui::mermaid
