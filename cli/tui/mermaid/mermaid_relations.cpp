// State, class and entity-relation diagrams read into the graph model: states
// and their transitions, classes and entities with their members, relations
// with their end marks and cards.
#include <array>

#include "base/text.hpp"
#include "cli/tui/mermaid/mermaid.hpp"

namespace tovrin::tui::mermaid {

namespace {

constexpr DiagramRefusal kRefused = DiagramRefusal::unsupported;

bool is_word_byte(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
}

// A ':' that opens a description (":::" never does).
bool opens_description(std::string_view rest) { return rest.starts_with(':') && !rest.starts_with(":::"); }

Checked add_node_text(GraphNode& node, std::string text) {
  if (!node.label_set) {
    node.label = std::move(text);
    node.label_set = true;
    return {};
  }
  if (node.members.size() >= kMaxMembers) return std::unexpected(DiagramRefusal::too_large);
  node.members.push_back(std::move(text));
  return {};
}

Drawn<std::string> checked_text(std::string_view text) {
  if (auto ok = diagram_text_check(text); !ok) return std::unexpected(ok.error());
  return std::string(text);
}

Drawn<std::size_t> fixed_point(Graph& graph, std::string_view id, std::string_view label) {
  auto index = node_index(graph.nodes, id);
  if (index && !graph.nodes[*index].label_set) {
    graph.nodes[*index].label = std::string(label);
    graph.nodes[*index].label_set = true;
  }
  return index;
}

struct DirectionState {
  bool given = false;
};

Checked read_direction(std::string_view rest, Graph& graph, DirectionState& d) {
  if (d.given) return std::unexpected(kRefused);
  auto direction = flow_direction(trim_white_space(rest));
  if (!direction) return std::unexpected(direction.error());
  graph.direction = *direction;
  d.given = true;
  return {};
}

bool is_acc_word(std::string_view id, bool any_case) {
  const std::string word = any_case ? ascii_lower(id) : std::string(id);
  return any_case ? (word == "acctitle" || word == "accdescr") : (word == "accTitle" || word == "accDescr");
}

Checked read_state(std::string_view s, Graph& graph, DirectionState& d) {
  for (std::string_view w : {"end", "note", "hide", "state", "direction"})
    if (s == w) return std::unexpected(kRefused);
  if (s.starts_with("direction ")) return read_direction(s.substr(10), graph, d);
  if (s.starts_with("state \"")) {
    std::string_view rest = s.substr(6);
    auto description = read_quoted_label(rest);
    if (!description) return std::unexpected(description.error());
    rest = trim_white_space_start(rest);
    if (!rest.starts_with("as ")) return std::unexpected(kRefused);
    rest.remove_prefix(3);
    const auto id = take_identifier(rest);
    if (!id || !trim_white_space(rest).empty()) return std::unexpected(kRefused);
    auto index = node_index(graph.nodes, *id);
    if (!index) return std::unexpected(index.error());
    return add_node_text(graph.nodes[*index], std::move(*description));
  }
  std::string_view cursor = s;
  Drawn<std::size_t> source = 0;
  const bool initial = s.starts_with("[*]");
  if (initial) {
    source = fixed_point(graph, "[initial]", "● initial");
    cursor.remove_prefix(3);
  } else {
    const auto id = take_identifier(cursor);
    if (!id) return std::unexpected(kRefused);
    if (is_acc_word(*id, true) && cursor.starts_with(':')) return std::unexpected(kRefused);
    source = node_index(graph.nodes, *id);
  }
  if (!source) return std::unexpected(source.error());
  std::string_view rest = trim_white_space(cursor);
  if (rest.empty()) return initial ? Checked(std::unexpected(kRefused)) : Checked();
  if (opens_description(rest)) {
    if (initial) return std::unexpected(kRefused);
    auto text = checked_text(trim_white_space(rest.substr(1)));
    if (!text) return std::unexpected(text.error());
    return add_node_text(graph.nodes[*source], std::move(*text));
  }
  if (!rest.starts_with("-->")) return std::unexpected(kRefused);
  rest = trim_white_space_start(rest.substr(3));
  Drawn<std::size_t> target = 0;
  if (rest.starts_with("[*]")) {
    target = fixed_point(graph, "[final]", "◎ final");
    rest.remove_prefix(3);
  } else {
    const auto id = take_identifier(rest);
    if (!id) return std::unexpected(kRefused);
    target = node_index(graph.nodes, *id);
  }
  if (!target) return std::unexpected(target.error());
  rest = trim_white_space(rest);
  std::string label;
  if (opens_description(rest)) {
    auto text = checked_text(trim_white_space(rest.substr(1)));
    if (!text) return std::unexpected(text.error());
    label = std::move(*text);
  } else if (!rest.empty()) {
    return std::unexpected(kRefused);
  }
  if (graph.edges.size() >= kMaxEdges) return std::unexpected(DiagramRefusal::too_large);
  graph.edges.push_back({std::move(label), {}, *source, *target, U'─', U'◄', false});
  return {};
}

struct Body {
  bool in_body = false;
  std::size_t node = 0;
};

struct Cardinality {
  std::string_view left;
  std::string_view right;
  std::string_view word;
};
constexpr std::array<Cardinality, 4> kCards{{
    {"||", "||", "1"},
    {"|o", "o|", "0..1"},
    {"}|", "|{", "1..many"},
    {"}o", "o{", "0..many"},
}};

Checked read_attribute(std::string_view s, GraphNode& node) {
  std::string_view cursor = s;
  const auto type = take_identifier(cursor);
  // Between the type and the name, one white-space character of any of Unicode's.
  if (!type || trim_white_space_start(cursor).size() == cursor.size()) return std::unexpected(kRefused);
  const auto name = take_identifier(cursor);
  if (!name) return std::unexpected(kRefused);
  const std::string_view rest = trim_white_space(cursor);
  std::string_view keys = rest;
  std::string comment;
  const std::size_t quote = rest.find('"');
  if (quote != std::string_view::npos) {
    const std::string_view after = rest.substr(quote + 1);
    if (!after.ends_with('"') || after.substr(0, after.size() - 1).find('"') != std::string_view::npos)
      return std::unexpected(kRefused);
    auto text = checked_text(after.substr(0, after.size() - 1));
    if (!text) return std::unexpected(text.error());
    comment = std::move(*text);
    keys = trim_white_space(rest.substr(0, quote));
  }
  if (!keys.empty()) {
    std::string_view list = keys;
    while (true) {
      const std::size_t comma = list.find(',');
      const std::string_view item = trim_white_space(list.substr(0, comma));
      if (item != "PK" && item != "FK" && item != "UK") return std::unexpected(kRefused);
      if (comma == std::string_view::npos) break;
      list.remove_prefix(comma + 1);
    }
  }
  std::string line = std::string(*type) + " " + std::string(*name);
  if (!keys.empty()) line += " " + std::string(keys);
  if (quote != std::string_view::npos) line += " · " + comment;
  if (auto ok = diagram_text_check(line); !ok) return ok;
  if (node.members.size() >= kMaxMembers) return std::unexpected(DiagramRefusal::too_large);
  node.members.push_back(std::move(line));
  return {};
}

Checked read_relation(std::string_view rest, std::size_t first, Graph& graph, bool er) {
  std::string left_card;
  if (!er) {
    auto card = read_quoted_label(rest);
    if (!card) return std::unexpected(card.error());
    left_card = std::move(*card);
  }
  rest = trim_white_space_start(rest);
  const std::size_t dashes = rest.find("--"), dots = rest.find("..");
  const std::size_t link = std::min(dashes, dots);
  if (link == std::string_view::npos || link > 2) return std::unexpected(kRefused);
  const bool dotted = link == dots;
  const std::string_view left = rest.substr(0, link);
  rest.remove_prefix(link + 2);
  char32_t start_mark = U'─', end_mark = U'─';
  std::string right_card;
  if (!er) {
    if (left.empty()) start_mark = U'─';
    else if (left == "<|") start_mark = U'◁';
    else if (left == "<") start_mark = U'◄';
    else if (left == "*") start_mark = U'◆';
    else if (left == "o") start_mark = U'◇';
    else return std::unexpected(kRefused);
    if (rest.starts_with("|>")) end_mark = U'◁', rest.remove_prefix(2);
    else if (rest.starts_with(">")) end_mark = U'◄', rest.remove_prefix(1);
    else if (rest.starts_with("*")) end_mark = U'◆', rest.remove_prefix(1);
    else if (rest.starts_with("o") && !(rest.size() > 1 && is_word_byte(rest[1]))) end_mark = U'◇', rest.remove_prefix(1);
    auto card = read_quoted_label(rest);
    if (!card) return std::unexpected(card.error());
    right_card = std::move(*card);
  } else {
    const Cardinality* l = nullptr;
    const Cardinality* r = nullptr;
    for (const Cardinality& c : kCards) {
      if (left == c.left) l = &c;
      if (rest.starts_with(c.right)) r = &c;
    }
    if (!l || !r) return std::unexpected(kRefused);
    left_card = std::string(l->word);
    right_card = std::string(r->word);
    rest.remove_prefix(2);
  }
  const auto other_id = take_identifier(rest);
  if (!other_id) return std::unexpected(kRefused);
  auto other = node_index(graph.nodes, *other_id);
  if (!other) return std::unexpected(other.error());
  rest = trim_white_space(rest);
  std::string label;
  if (opens_description(rest)) {
    const std::string_view text = trim_white_space(rest.substr(1));
    if (er && text.find('"') != std::string_view::npos) return std::unexpected(kRefused);
    auto checked = checked_text(text);
    if (!checked) return std::unexpected(checked.error());
    label = std::move(*checked);
  } else if (!rest.empty() || er) {
    return std::unexpected(kRefused);
  }
  if (graph.edges.size() >= kMaxEdges) return std::unexpected(DiagramRefusal::too_large);
  std::string shown = left_card.empty() ? label
                      : label.empty()   ? "(" + left_card + ")"
                                        : "(" + left_card + ") " + label;
  std::string end_label = right_card.empty() ? std::string() : "(" + right_card + ")";
  graph.edges.push_back({std::move(shown), std::move(end_label), first, *other, start_mark, end_mark, dotted});
  return {};
}

Checked read_relation_statement(std::string_view s, Graph& graph, Body& body, DirectionState& d, bool er) {
  if (body.in_body) {
    if (s == "}") {
      body.in_body = false;
      return {};
    }
    GraphNode& node = graph.nodes[body.node];
    if (er) return read_attribute(s, node);
    if (s.find_first_of("{}") != std::string_view::npos) return std::unexpected(kRefused);
    auto text = checked_text(s);
    if (!text) return std::unexpected(text.error());
    if (node.members.size() >= kMaxMembers) return std::unexpected(DiagramRefusal::too_large);
    node.members.push_back(std::move(*text));
    return {};
  }
  if (s.starts_with("direction ") && s.size() >= 10) return read_direction(s.substr(10), graph, d);
  const bool declaration = !er && s.starts_with("class ");
  std::string_view cursor = declaration ? s.substr(6) : s;
  const auto id = take_identifier(cursor);
  if (!id) return std::unexpected(kRefused);
  std::string_view rest = trim_white_space_start(cursor);
  if (!declaration && is_acc_word(*id, er)) {
    const bool title = er ? ascii_lower(*id) == "acctitle" : *id == "accTitle";
    if (rest.starts_with(':') || (!title && rest.starts_with('{'))) return std::unexpected(kRefused);
  }
  auto index = node_index(graph.nodes, *id);
  if (!index) return std::unexpected(index.error());
  if (rest == "{" && (declaration || er)) {
    body = {true, *index};
    return {};
  }
  if (declaration) return rest.empty() ? Checked() : Checked(std::unexpected(kRefused));
  if (er && rest.empty()) return {};
  if (!er && opens_description(rest)) {
    auto text = checked_text(trim_white_space(rest.substr(1)));
    if (!text) return std::unexpected(text.error());
    GraphNode& node = graph.nodes[*index];
    if (node.members.size() >= kMaxMembers) return std::unexpected(DiagramRefusal::too_large);
    node.members.push_back(std::move(*text));
    return {};
  }
  return read_relation(rest, *index, graph, er);
}

}  // namespace

Drawn<Graph> parse_states_relations(std::string_view header, const std::vector<std::string_view>& statements) {
  Graph graph;
  DirectionState direction;
  const bool states = header == "stateDiagram" || header == "stateDiagram-v2";
  const bool er = header == "erDiagram";
  Body body;
  for (std::string_view s : statements) {
    auto ok = states ? read_state(s, graph, direction) : read_relation_statement(s, graph, body, direction, er);
    if (!ok) return std::unexpected(ok.error());
  }
  if (body.in_body || graph.nodes.empty()) return std::unexpected(kRefused);
  return graph;
}

}  // namespace tovrin::tui::mermaid
