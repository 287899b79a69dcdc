// Flowcharts read into the graph model, with the small readers every graph
// kind shares: node lookup, labels and directions.
#include <array>

#include "base/text.hpp"
#include "cli/tui/mermaid/mermaid.hpp"

namespace tovrin::tui::mermaid {

namespace {

constexpr DiagramRefusal kUnsupported = DiagramRefusal::unsupported;

bool is_space_at(std::string_view text, std::size_t at) {
  if (at >= text.size()) return false;
  std::size_t pos = at;
  return is_white_space(decode_utf8_at(text, pos));
}

struct LinkOperator {
  std::string_view text;
  bool dotted;
  char32_t start_mark;
  char32_t end_mark;
  bool refuse_o_x;
};

constexpr std::array<LinkOperator, 6> kLinkOperators{{
    {"<-.->", true, U'◄', U'◄', false},
    {"<-->", false, U'◄', U'◄', false},
    {"-.->", true, U'─', U'◄', false},
    {"-.-", true, U'─', U'─', true},
    {"-->", false, U'─', U'◄', false},
    {"---", false, U'─', U'─', true},
}};

struct ReadLink {
  bool dotted = false;
  char32_t start_mark = U'─';
  char32_t end_mark = U'◄';
  std::optional<std::string> label;  // carried by the operator itself
};

// "-- text -->" and "-. text .->": the label between the opening and the closing.
Drawn<ReadLink> read_labelled_link(std::string_view& cursor, std::string_view closing, bool dotted) {
  const std::string_view rest = cursor.substr(2);
  if (!is_space_at(rest, 0)) return std::unexpected(kUnsupported);
  const std::size_t at = rest.find(closing);
  if (at == std::string_view::npos || at == 0) return std::unexpected(kUnsupported);
  // White space before the closing may be any of Unicode's, several bytes long.
  const bool spaced = trim_white_space_end(rest.substr(0, at)).size() < at;
  if (!spaced || at + 2 >= rest.size() || rest[at + 2] != '>')
    return std::unexpected(kUnsupported);
  auto label = clean_label(trim_white_space(rest.substr(0, at)));
  if (!label) return std::unexpected(label.error());
  cursor = rest.substr(at + 3);
  return ReadLink{dotted, U'─', U'◄', std::move(*label)};
}

Drawn<ReadLink> read_link(std::string_view& cursor) {
  for (const LinkOperator& op : kLinkOperators) {
    if (!cursor.starts_with(op.text)) continue;
    const std::string_view after = cursor.substr(op.text.size());
    if (op.refuse_o_x && !after.empty() && (after.front() == 'o' || after.front() == 'x'))
      return std::unexpected(kUnsupported);
    cursor = after;
    return ReadLink{op.dotted, op.start_mark, op.end_mark, std::nullopt};
  }
  if (cursor.starts_with("--")) return read_labelled_link(cursor, "--", false);
  if (cursor.starts_with("-.")) return read_labelled_link(cursor, ".-", true);
  return std::unexpected(kUnsupported);
}

bool is_keyword(std::string_view id) {
  static constexpr std::array<std::string_view, 8> kWords{"end", "style", "class", "click", "subgraph",
                                                          "classDef", "direction", "linkStyle"};
  for (std::string_view w : kWords)
    if (id == w) return true;
  return false;
}

Drawn<std::size_t> parse_node(std::string_view& cursor, std::vector<GraphNode>& nodes) {
  const auto id = take_identifier(cursor);
  if (!id || is_keyword(*id)) return std::unexpected(kUnsupported);
  for (std::string_view shape : {"[(", "[[", "[/", "{{", "[\\"})
    if (cursor.starts_with(shape)) return std::unexpected(kUnsupported);
  std::optional<NodeShape> shape;
  std::string_view closing;
  std::size_t opening = 0;
  if (cursor.starts_with("([")) {
    shape = NodeShape::stadium, closing = "])", opening = 2;
  } else if (cursor.starts_with("{")) {
    shape = NodeShape::decision, closing = "}", opening = 1;
  } else if (cursor.starts_with("[")) {
    shape = NodeShape::box, closing = "]", opening = 1;
  }
  auto index = node_index(nodes, *id);
  if (!index) return std::unexpected(index.error());
  if (!shape) return *index;
  const auto split = split_once_after_quote(cursor.substr(opening), closing);
  if (!split) return std::unexpected(kUnsupported);
  auto label = clean_label(split->first);
  if (!label) return std::unexpected(label.error());
  cursor = split->second;
  GraphNode& node = nodes[*index];
  if (node.label_set && (node.label != *label || node.shape != *shape)) return std::unexpected(kUnsupported);
  node.label = std::move(*label);
  node.shape = *shape;
  node.label_set = true;
  return *index;
}

Drawn<std::vector<std::size_t>> parse_node_group(std::string_view& cursor, std::vector<GraphNode>& nodes) {
  std::vector<std::size_t> group;
  auto first = parse_node(cursor, nodes);
  if (!first) return std::unexpected(first.error());
  group.push_back(*first);
  while (true) {
    cursor = trim_white_space_start(cursor);
    if (!cursor.starts_with('&')) break;
    cursor.remove_prefix(1);
    if (group.size() >= kMaxGroup) return std::unexpected(DiagramRefusal::too_large);
    auto next = parse_node(cursor, nodes);
    if (!next) return std::unexpected(next.error());
    group.push_back(*next);
  }
  return group;
}

Checked parse_flow_statement(std::string_view cursor, Graph& graph) {
  auto sources = parse_node_group(cursor, graph.nodes);
  if (!sources) return std::unexpected(sources.error());
  while (!(cursor = trim_white_space_start(cursor)).empty()) {
    auto link = read_link(cursor);
    if (!link) return std::unexpected(link.error());
    std::string label;
    if (link->label) {
      label = std::move(*link->label);
    } else {
      cursor = trim_white_space_start(cursor);
      if (cursor.starts_with('|')) {
        const auto split = split_once_after_quote(cursor.substr(1), "|");
        if (!split) return std::unexpected(kUnsupported);
        auto cleaned = clean_label(split->first);
        if (!cleaned) return std::unexpected(cleaned.error());
        label = std::move(*cleaned);
        cursor = split->second;
      }
    }
    auto targets = parse_node_group(cursor, graph.nodes);
    if (!targets) return std::unexpected(targets.error());
    if (sources->size() * targets->size() > kMaxEdges - graph.edges.size())
      return std::unexpected(DiagramRefusal::too_large);
    for (std::size_t from : *sources)
      for (std::size_t to : *targets)
        graph.edges.push_back({label, {}, from, to, link->start_mark, link->end_mark, link->dotted});
    sources = std::move(targets);
  }
  return {};
}

}  // namespace

Drawn<std::size_t> node_index(std::vector<GraphNode>& nodes, std::string_view id) {
  for (std::size_t i = 0; i < nodes.size(); ++i)
    if (nodes[i].id == id) return i;
  if (nodes.size() >= kMaxNodes) return std::unexpected(DiagramRefusal::too_large);
  nodes.push_back({std::string(id), std::string(id), {}, false, NodeShape::box});
  return nodes.size() - 1;
}

Drawn<FlowDirection> flow_direction(std::string_view word) {
  if (word == "TD" || word == "TB") return FlowDirection::top_down;
  if (word == "BT") return FlowDirection::bottom_up;
  if (word == "LR") return FlowDirection::left_right;
  if (word == "RL") return FlowDirection::right_left;
  return std::unexpected(kUnsupported);
}

Drawn<std::string> clean_label(std::string_view label) {
  if (label.starts_with("\"`")) return std::unexpected(kUnsupported);
  std::string_view text = label;
  if (label.starts_with('"')) {
    if (label.size() < 2 || !label.ends_with('"')) return std::unexpected(kUnsupported);
    text = label.substr(1, label.size() - 2);
  } else if (label.find_first_of("|[]{}") != std::string_view::npos) {
    return std::unexpected(kUnsupported);
  }
  if (text.find('"') != std::string_view::npos) return std::unexpected(kUnsupported);
  if (auto ok = diagram_text_check(text); !ok) return std::unexpected(ok.error());
  return std::string(text);
}

Drawn<Graph> parse_flowchart(std::string_view header, const std::vector<std::string_view>& statements) {
  Graph graph;
  const auto words = split_white_space(header);
  if (words.empty() || words.size() > 2 || (words[0] != "graph" && words[0] != "flowchart"))
    return std::unexpected(kUnsupported);
  if (words.size() == 2) {
    auto direction = flow_direction(words[1]);
    if (!direction) return std::unexpected(direction.error());
    graph.direction = *direction;
  }
  for (std::string_view statement : statements)
    if (auto ok = parse_flow_statement(statement, graph); !ok) return std::unexpected(ok.error());
  if (graph.nodes.empty()) return std::unexpected(kUnsupported);
  return graph;
}

}  // namespace tovrin::tui::mermaid
