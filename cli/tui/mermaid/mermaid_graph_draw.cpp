// Every graph drawn on the character grid: boxes in one column (or, left to
// right, one row) in the order they were first named, each edge in a lane of
// its own beside them, leaving and entering the boxes at ports.
#include <algorithm>

#include "base/text.hpp"
#include "cli/tui/mermaid/mermaid.hpp"

namespace tovrin::tui::mermaid {

namespace {

std::vector<std::string> node_lines(const GraphNode& node) {
  std::vector<std::string> lines;
  lines.push_back(node.shape == NodeShape::decision ? "◇ " + node.label : node.label);
  if (!node.members.empty()) {
    std::string rule;
    for (std::size_t i = text_display_width(node.label); i > 0; --i) rule += "─";
    lines.push_back(std::move(rule));
    lines.insert(lines.end(), node.members.begin(), node.members.end());
  }
  return lines;
}

struct Placed {
  std::vector<std::string> lines;
  std::size_t widest = 0;
  std::size_t degree = 0;
  std::size_t extent = 0;
  std::size_t start = 0;  // along the flow
};

struct EdgePorts {
  std::size_t from_port = 0;
  std::size_t to_port = 0;
};

struct Layout {
  bool across = false;  // left to right (or right to left)
  std::size_t box_cross = 0;
  std::size_t pitch = 1;
  std::size_t first_lane = 0;
  std::size_t cross = 0;
  std::size_t flow = 0;
};

std::size_t port_position(const Layout& l, const Placed& node, std::size_t port) {
  return l.across ? node.start + 1 + port * l.pitch : node.start + node.lines.size() + 1 + port;
}

void draw_box(DiagramGrid& grid, const Layout& l, const Placed& node, NodeShape shape) {
  const std::size_t y0 = node.start, y1 = node.start + node.extent - 1, x1 = l.box_cross - 1;
  const bool round = shape == NodeShape::stadium;
  grid_set(grid, 0, y0, round ? U'╭' : U'┌', CellKind::frame);
  grid_set(grid, x1, y0, round ? U'╮' : U'┐', CellKind::frame);
  grid_set(grid, 0, y1, round ? U'╰' : U'└', CellKind::frame);
  grid_set(grid, x1, y1, round ? U'╯' : U'┘', CellKind::frame);
  for (std::size_t x = 1; x < x1; ++x) {
    grid_set(grid, x, y0, U'─', CellKind::frame);
    grid_set(grid, x, y1, U'─', CellKind::frame);
  }
  for (std::size_t y = y0 + 1; y < y1; ++y) {
    grid_set(grid, 0, y, U'│', CellKind::frame);
    grid_set(grid, x1, y, U'│', CellKind::frame);
  }
}

Checked write_node_lines(DiagramGrid& grid, const Layout& l, const Placed& node) {
  for (std::size_t k = 1; k <= node.lines.size(); ++k) {
    const std::string& text = node.lines[k - 1];
    auto ok = l.across ? put_text(grid.rows[k], node.start + 2, text) : put_text(grid.rows[node.start + k], 2, text);
    if (!ok) return ok;
  }
  return {};
}

Checked draw_edge(DiagramGrid& grid, const Layout& l, const GraphEdge& edge, std::size_t lane, std::size_t a,
                  std::size_t b) {
  const char32_t run = edge.dotted ? U'┄' : U'─';
  for (std::size_t y : {a, b}) {
    for (std::size_t x = l.box_cross; x < lane; ++x) {
      const char32_t there = grid_get(grid, x, y);
      grid_set(grid, x, y, there == U'│' || there == U'┆' ? U'╪' : run, CellKind::line);
    }
    grid_set(grid, l.box_cross - 1, y, U'├', CellKind::frame);
  }
  grid_set(grid, l.box_cross, a, edge.start_mark, CellKind::line);
  grid_set(grid, l.box_cross, b, edge.end_mark, CellKind::line);
  grid_set(grid, lane, a, a < b ? U'┐' : U'┘', CellKind::line);
  grid_set(grid, lane, b, a < b ? U'┘' : U'┐', CellKind::line);
  for (const auto& [text, at] : {std::pair{&edge.label, a}, std::pair{&edge.end_label, b}}) {
    if (text->empty()) continue;
    auto ok = l.across ? put_text(grid.rows[l.box_cross + 1], at + 1, *text) : put_text(grid.rows[at], l.box_cross + 2, *text);
    if (!ok) return ok;
  }
  return {};
}

}  // namespace

Drawn<std::vector<DiagramLine>> draw_graph(const Graph& graph, std::size_t width) {
  Layout l;
  l.across = graph.direction == FlowDirection::left_right || graph.direction == FlowDirection::right_left;
  std::vector<Placed> placed(graph.nodes.size());
  std::size_t widest_line = 0, most_lines = 0, max_label = 0;
  for (std::size_t i = 0; i < graph.nodes.size(); ++i) {
    placed[i].lines = node_lines(graph.nodes[i]);
    for (const std::string& line : placed[i].lines) placed[i].widest = std::max(placed[i].widest, text_display_width(line));
    widest_line = std::max(widest_line, placed[i].widest);
    most_lines = std::max(most_lines, placed[i].lines.size());
  }
  for (const GraphEdge& e : graph.edges)
    max_label = std::max({max_label, text_display_width(e.label), text_display_width(e.end_label)});
  l.box_cross = l.across ? most_lines + 2 : widest_line + 4;
  l.pitch = l.across ? max_label + 2 : 1;
  l.first_lane = l.across ? l.box_cross + 4 : l.box_cross + max_label + 5;
  l.cross = graph.edges.empty() ? l.box_cross : l.first_lane - 1 + 2 * graph.edges.size();

  std::vector<EdgePorts> ports(graph.edges.size());
  for (std::size_t j = 0; j < graph.edges.size(); ++j) {
    ports[j].from_port = placed[graph.edges[j].from].degree++;
    ports[j].to_port = placed[graph.edges[j].to].degree++;
  }
  for (Placed& p : placed)
    p.extent = l.across ? std::max(p.widest + 4, l.pitch * p.degree + 2) : p.lines.size() + p.degree + 2;

  const bool reversed = graph.direction == FlowDirection::bottom_up || graph.direction == FlowDirection::right_left;
  std::size_t position = 0;
  for (std::size_t k = 0; k < placed.size(); ++k) {
    Placed& p = placed[reversed ? placed.size() - 1 - k : k];
    p.start = position;
    l.flow = position + p.extent;
    position = l.flow + 2;
  }

  const std::size_t needed = l.across ? l.flow : l.cross;
  if (needed > width) return std::unexpected(DiagramRefusal::too_wide);
  if (l.cross * l.flow > kMaxCells) return std::unexpected(DiagramRefusal::too_large);

  DiagramGrid grid = l.across ? make_grid(l.cross, l.flow, true) : make_grid(l.flow, l.cross, false);
  for (std::size_t i = 0; i < placed.size(); ++i) {
    draw_box(grid, l, placed[i], graph.nodes[i].shape);
    if (auto ok = write_node_lines(grid, l, placed[i]); !ok) return std::unexpected(ok.error());
  }
  auto ends = [&](std::size_t j) {
    const GraphEdge& e = graph.edges[j];
    return std::pair{port_position(l, placed[e.from], ports[j].from_port), port_position(l, placed[e.to], ports[j].to_port)};
  };
  for (std::size_t j = 0; j < graph.edges.size(); ++j) {
    const auto [a, b] = ends(j);
    const std::size_t lane = l.first_lane + 2 * j;
    for (std::size_t y = std::min(a, b) + 1; y < std::max(a, b); ++y)
      grid_set(grid, lane, y, graph.edges[j].dotted ? U'┆' : U'│', CellKind::line);
  }
  for (std::size_t j = 0; j < graph.edges.size(); ++j) {
    const auto [a, b] = ends(j);
    if (auto ok = draw_edge(grid, l, graph.edges[j], l.first_lane + 2 * j, a, b); !ok) return std::unexpected(ok.error());
  }
  return grid_lines(grid);
}

}  // namespace tovrin::tui::mermaid
