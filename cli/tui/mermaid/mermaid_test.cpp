// Mermaid diagrams: statements, the readers' refusals and the drawings, the
// larger drawings compared with golden files under cli/tui/testdata/diagrams
// (TOVRIN_UPDATE_GOLDEN=1 writes them afresh).
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include <gtest/gtest.h>

#include "base/text.hpp"
#include "cli/tui/mermaid/mermaid.hpp"

namespace tovrin::tui::mermaid {
namespace {

using Lines = std::vector<std::string>;

std::filesystem::path diagram_fixture(const std::string& name) {
  const char* root = std::getenv("TOVRIN_SOURCE_DIR");
  return std::filesystem::path(root ? root : ".") / "cli/tui/testdata/diagrams" / name;
}

std::string drawn_text(std::string_view source, std::size_t width) {
  auto lines = draw_mermaid(source, width);
  if (!lines) return "refused " + std::to_string(static_cast<int>(lines.error()));
  return diagram_text(*lines) + "\n";
}

void expect_diagram_golden(const std::string& name, std::string_view source, std::size_t width) {
  const std::string got = drawn_text(source, width);
  const auto path = diagram_fixture(name);
  if (std::getenv("TOVRIN_UPDATE_GOLDEN")) {
    std::ofstream(path, std::ios::binary) << got;
    return;
  }
  std::ifstream in(path, std::ios::binary);
  ASSERT_TRUE(in) << "missing fixture " << path;
  std::stringstream want;
  want << in.rdbuf();
  EXPECT_EQ(got, want.str()) << "drawing differs from " << path << ":\n" << got;
}

Drawn<void> refusal_of(std::string_view source, std::size_t width = 200) {
  auto lines = draw_mermaid(source, width);
  if (!lines) return std::unexpected(lines.error());
  return {};
}

constexpr auto kNo = DiagramRefusal::unsupported;
constexpr auto kLarge = DiagramRefusal::too_large;
constexpr auto kWide = DiagramRefusal::too_wide;

TEST(MermaidStatements, CutsLinesAndSemicolonsByKind) {
  struct Case {
    std::string_view source;
    std::vector<std::string_view> want;
  };
  const std::vector<Case> cases = {
      {"graph TD; A-->B; B-->C", {"graph TD", "A-->B", "B-->C"}},
      {"graph TD\nA[a; b] --> B\nA --> B; C", {"graph TD", "A[a; b] --> B", "A --> B", "C"}},
      {"graph TD\nA-->|a;b|B\nA{a;b}\nA[\"x;y\"]", {"graph TD", "A-->|a;b|B", "A{a;b}", "A[\"x;y\"]"}},
      {"sequenceDiagram\nA->>B: x; y", {"sequenceDiagram", "A->>B: x", "y"}},
      {"sequenceDiagram\nA->>B: \"x; y\"", {"sequenceDiagram", "A->>B: \"x", "y\""}},
      {"%% note\ngraph TD\n\nA-->B %% note", {"graph TD", "A-->B %% note"}},
      {"classDiagram\nclass Animal {\n+name; +age\n}", {"classDiagram", "class Animal {", "+name; +age", "}"}},
      {"classDiagram\nclass A; class B {", {"classDiagram", "class A", "class B {"}},
      {"stateDiagram\nA : x; y", {"stateDiagram", "A : x", "y"}},
      {"stateDiagram\nA : \"x; y\"", {"stateDiagram", "A : \"x", "y\""}},  // after ':' quotes protect nothing
      {"graph TD\n\u3000A-->B\u00a0\n\u2003", {"graph TD", "A-->B"}},      // Unicode white space trimmed
      {"graph TD\r\nA-->B\r\n", {"graph TD", "A-->B"}},
      {"pie\n\"a;b\" : 1", {"pie", "\"a;b\" : 1"}},
  };
  for (const Case& c : cases) {
    auto got = split_statements(c.source);
    ASSERT_TRUE(got) << c.source;
    EXPECT_EQ(*got, c.want) << c.source;
  }
  for (std::string_view refused : {"graph TD\n%%{init: {}}%%", "graph TD\nA[#35;]", "graph TD\nA[&amp;]", "graph TD\nx#y;"})
    EXPECT_EQ(split_statements(refused).error(), kNo) << refused;
  EXPECT_TRUE(split_statements("graph TD\nA & B;\nC[#;]"));
}

TEST(MermaidStatements, SplitOnceAfterQuote) {
  using Pair = std::optional<std::pair<std::string_view, std::string_view>>;
  EXPECT_EQ(split_once_after_quote("\"a|b\"|rest", "|"), (Pair{{"\"a|b\"", "rest"}}));
  EXPECT_EQ(split_once_after_quote("\"a|b\" |rest", "|"), Pair{});
  EXPECT_EQ(split_once_after_quote("\"a|b", "|"), Pair{});
  EXPECT_EQ(split_once_after_quote("a|b|c", "|"), (Pair{{"a", "b|c"}}));
  EXPECT_EQ(split_once_after_quote("abc", "|"), Pair{});
}

TEST(MermaidLabels, WordTextAndQuotedText) {
  EXPECT_EQ(is_word_text(std::string(40, 'a')), -1);
  EXPECT_EQ(is_word_text(std::string(41, 'a')), 1);
  std::string wide20, wide21;
  for (int i = 0; i < 20; ++i) wide20 += "漢";
  wide21 = wide20 + "漢";
  EXPECT_EQ(is_word_text(wide20), -1);
  EXPECT_EQ(is_word_text(wide21), 1);
  for (std::string_view plain : {"a < b", "a <3", "x"}) EXPECT_EQ(is_word_text(plain), -1) << plain;
  for (std::string_view bad : {"<b>x</b>", "a<br>", "a\tb", "a\u200db", "  ", "", "a┌b", "a◄", "x<!--", "e\u0301"})
    EXPECT_EQ(is_word_text(bad), 0) << bad;
  std::string_view cursor = "  \"open";
  EXPECT_EQ(read_quoted_label(cursor).error(), kNo);
  cursor = "  \"two words\" rest";
  EXPECT_EQ(read_quoted_label(cursor).value(), "two words");
  EXPECT_EQ(cursor, " rest");
  cursor = "  plain";
  EXPECT_EQ(read_quoted_label(cursor).value(), "");
  EXPECT_EQ(cursor, "plain");
}

TEST(MermaidGrid, TransposedGlyphsRunsAndTrailingBlanks) {
  DiagramGrid grid = make_grid(3, 6, true);
  grid_set(grid, 0, 1, U'─', CellKind::line);
  grid_set(grid, 1, 1, U'◄', CellKind::line);
  grid_set(grid, 2, 1, U'┘', CellKind::frame);
  EXPECT_EQ(grid.rows[0][1].ch, U'│');
  EXPECT_EQ(grid.rows[1][1].ch, U'▲');
  EXPECT_EQ(grid.rows[2][1].ch, U'┘');
  EXPECT_EQ(grid_get(grid, 1, 1), U'◄');

  DiagramGrid plain = make_grid(2, 8, false);
  ASSERT_TRUE(put_text(plain.rows[0], 1, "a漢"));
  EXPECT_FALSE(put_text(plain.rows[1], 0, "a\x01"));
  const auto lines = grid_lines(plain);
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0], (DiagramLine{{" ", CellKind::line}, {"a漢", CellKind::text}}));
  EXPECT_TRUE(lines[1].empty() || lines[1] == (DiagramLine{{"a", CellKind::text}}));
  EXPECT_EQ(text_display_width(lines[0][1].text), 3u);
  EXPECT_TRUE(grid_lines(make_grid(1, 4, false))[0].empty());
}

TEST(MermaidEntry, SizeHeaderAndKind) {
  std::string exact = "graph TD\nA\n";
  exact += "%%" + std::string(kMaxSource - exact.size() - 2, 'x');
  ASSERT_EQ(exact.size(), kMaxSource);
  EXPECT_TRUE(refusal_of(exact));
  EXPECT_EQ(refusal_of(exact + "x").error(), kLarge);
  EXPECT_EQ(refusal_of("%% only\n\n").error(), kNo);
  EXPECT_EQ(refusal_of("").error(), kNo);
  for (std::string_view other : {"sequencediagram\nA->>B: x", "pie\n\"a\" : 1", "gantt", "mindmap", "graph lr\nA",
                                 "graph TD extra\nA", "graph"})
    EXPECT_EQ(refusal_of(other).error(), kNo) << other;
}

TEST(MermaidFlowchart, ReadsNodesEdgesAndLabels) {
  auto read = [](std::vector<std::string_view> statements) { return parse_flowchart("graph TD", statements); };
  auto g = read({"A[Start] --> B{Ready?}"});
  ASSERT_TRUE(g);
  ASSERT_EQ(g->nodes.size(), 2u);
  EXPECT_EQ(g->nodes[0].label, "Start");
  EXPECT_EQ(g->nodes[1].shape, NodeShape::decision);
  ASSERT_EQ(g->edges.size(), 1u);
  EXPECT_EQ(g->edges[0].end_mark, U'◄');

  g = read({"A & B --> C & D"});
  ASSERT_TRUE(g);
  std::vector<std::pair<std::size_t, std::size_t>> ends;
  for (const auto& e : g->edges) ends.emplace_back(e.from, e.to);
  EXPECT_EQ(ends, (std::vector<std::pair<std::size_t, std::size_t>>{{0, 2}, {0, 3}, {1, 2}, {1, 3}}));

  for (std::string_view s : {"A -->|yes| B", "A -- yes --> B", "A -. yes .-> B", "A --\u3000yes\u3000--> B"}) {
    g = read({s});
    ASSERT_TRUE(g) << s;
    EXPECT_EQ(g->edges[0].label, "yes") << s;
    EXPECT_EQ(g->edges[0].dotted, s.find('.') != std::string_view::npos) << s;
  }
  g = read({"A -->| yes | B"});
  ASSERT_TRUE(g);
  EXPECT_EQ(g->edges[0].label, " yes ");
  g = read({"A[One]", "A --> B", "A[One]", "C[\"a [b] c\"]", "D[a < b]"});
  ASSERT_TRUE(g);
  EXPECT_EQ(g->nodes[0].label, "One");
  EXPECT_EQ(g->nodes[2].label, "a [b] c");
  g = read({"A --> B --> C"});
  ASSERT_TRUE(g);
  EXPECT_EQ(g->edges.size(), 2u);
  EXPECT_EQ(g->edges[1].from, 1u);
  g = read({"A <-.-> B", "A --- B", "A -.- B"});
  ASSERT_TRUE(g);
  EXPECT_EQ(g->edges[0].start_mark, U'◄');
  EXPECT_EQ(g->edges[1].end_mark, U'─');
  EXPECT_TRUE(g->edges[2].dotted);
  EXPECT_EQ(parse_flowchart("graph LR", {"A"})->direction, FlowDirection::left_right);
  EXPECT_EQ(parse_flowchart("flowchart", {"A"})->direction, FlowDirection::top_down);
}

TEST(MermaidFlowchart, Refusals) {
  struct Case {
    std::vector<std::string_view> statements;
    DiagramRefusal want;
  };
  const std::string id40(40, 'a'), id41(41, 'a'), wide_label = "A[" + std::string(41, 'w') + "]";
  std::vector<std::string_view> seventeen;
  std::vector<std::string> names;
  for (int i = 0; i < 17; ++i) names.push_back("N" + std::to_string(i));
  for (const auto& n : names) seventeen.push_back(n);
  std::vector<std::string_view> twenty_one(21, "X --> Y");
  twenty_one.push_back("A & B --> C & D");
  const std::vector<Case> cases = {
      {{"A[One]", "A[Two]"}, kNo},
      {{"A [x]"}, kNo},
      {{"A --o B"}, kNo},
      {{"A --x B"}, kNo},
      {{"A ==> B"}, kNo},
      {{"A ---o B"}, kNo},
      {{"A --yes--> B"}, kNo},
      {{"A ---> B"}, kNo},
      {{"A[a [b] c]"}, kNo},
      {{"A[\"`md`\"]"}, kNo},
      {{"A[<b>bold</b>]"}, kNo},
      {{"A[(db)]"}, kNo},
      {{"A{{hex}}"}, kNo},
      {{"subgraph one"}, kNo},
      {{"style A fill:#f9f"}, kNo},
      {{id41}, kNo},
      {seventeen, kLarge},
      {twenty_one, kLarge},
      {{wide_label}, kLarge},
      {{}, kNo},
  };
  for (std::size_t i = 0; i < cases.size(); ++i) {
    auto g = parse_flowchart("graph TD", cases[i].statements);
    ASSERT_FALSE(g) << "case " << i;
    EXPECT_EQ(g.error(), cases[i].want) << "case " << i;
  }
  EXPECT_TRUE(parse_flowchart("graph TD", {id40}));
}

TEST(MermaidGraphDraw, TopDownDrawingAndWidth) {
  const std::string_view source = "graph TD\nA[Start] --> B{Ready?}\nB -->|yes| C([Done])\nB -.->|no| A\n";
  expect_diagram_golden("flowchart_td.txt", source, 25);
  EXPECT_EQ(refusal_of(source, 24).error(), kWide);
  // One node and no edge: the label's width plus 4, three rows.
  EXPECT_EQ(drawn_text("graph TD\nA[Hello]", 200), "┌───────┐\n│ Hello │\n└───────┘\n");
}

TEST(MermaidGraphDraw, OrderDirectionsAndLoops) {
  // The node order places the boxes; the lane runs up into A.
  expect_diagram_golden("flowchart_upwards.txt", "graph TD\nA\nB --> A", 200);
  expect_diagram_golden("flowchart_bottom_up.txt", "graph BT\nA --> B", 200);
  expect_diagram_golden("flowchart_self_loop.txt", "graph TD\nA --> A", 200);
  expect_diagram_golden("flowchart_left_right.txt", "graph LR\nA[Start] -->|go| B[Finish line]\nB --> C", 200);
  // Left to right the width needed is the flow length.
  EXPECT_EQ(refusal_of("graph LR\nA --> B", 10).error(), kWide);
  // Twenty-four edges: the first lane (5 + 0 + 5) plus 47, every lane counted however short.
  std::string many = "graph TD";
  for (int i = 0; i < 24; ++i) many += "\nA --> B";
  EXPECT_TRUE(refusal_of(many, 57));
  EXPECT_EQ(refusal_of(many, 56).error(), kWide);
}

TEST(MermaidStates, ReadsTransitionsAndDescriptions) {
  auto g = parse_states_relations("stateDiagram-v2", {"[*] --> Idle", "Idle --> Busy : start", "Busy --> [*]"});
  ASSERT_TRUE(g);
  ASSERT_EQ(g->nodes.size(), 4u);
  EXPECT_EQ(g->nodes[0].label, "● initial");
  EXPECT_EQ(g->nodes[3].label, "◎ final");
  ASSERT_EQ(g->edges.size(), 3u);
  EXPECT_EQ(g->edges[1].label, "start");
  g = parse_states_relations("stateDiagram", {"Idle : waiting", "Idle : more", "state \"Long name\" as L"});
  ASSERT_TRUE(g);
  EXPECT_EQ(g->nodes[0].label, "waiting");
  EXPECT_EQ(g->nodes[0].members, (std::vector<std::string>{"more"}));
  EXPECT_EQ(g->nodes[1].label, "Long name");
  for (std::string_view bad : {"A --> B --> C", "[*]", "[*] : x", "state A {", "note right of A : x", "direction",
                               "accTitle: x"})
    EXPECT_EQ(parse_states_relations("stateDiagram", {bad}).error(), kNo) << bad;
  EXPECT_EQ(parse_states_relations("stateDiagram", {"direction LR", "direction TD"}).error(), kNo);
  expect_diagram_golden("state.txt", "stateDiagram-v2\n[*] --> Idle\nIdle --> Busy : start\nBusy --> [*]\n", 200);
}

TEST(MermaidRelations, ClassesAndEntities) {
  auto g = parse_states_relations("classDiagram", {"class Animal {", "+name", "+eat()", "}", "class Cat",
                                                   "Animal <|-- Dog", "Dog ..|> Animal",
                                                   "A \"1\" --> \"many\" B : has", "Cat : +purr()", "A *--o C",
                                                   "A --oC"});
  ASSERT_TRUE(g);
  EXPECT_EQ(g->nodes[0].members, (std::vector<std::string>{"+name", "+eat()"}));
  EXPECT_EQ(g->nodes[1].members, (std::vector<std::string>{"+purr()"}));
  EXPECT_EQ(g->edges[0].start_mark, U'◁');
  EXPECT_TRUE(g->edges[1].dotted);
  EXPECT_EQ(g->edges[1].end_mark, U'◁');
  EXPECT_EQ(g->edges[2].label, "(1) has");
  EXPECT_EQ(g->edges[2].end_label, "(many)");
  EXPECT_EQ(g->edges[3].start_mark, U'◆');
  EXPECT_EQ(g->edges[3].end_mark, U'◇');
  EXPECT_EQ(g->edges[4].end_mark, U'─');  // the o begins the other class's name
  EXPECT_EQ(g->nodes[g->edges[4].to].id, "oC");
  for (std::string_view bad : {"Animal", "class Animal extra", "A --|> <B>", "accTitle: x"})
    EXPECT_EQ(parse_states_relations("classDiagram", {bad}).error(), kNo) << bad;
  EXPECT_EQ(parse_states_relations("classDiagram", {"class A {", "+x"}).error(), kNo);

  g = parse_states_relations("erDiagram", {"CUSTOMER ||--o{ ORDER : places", "CUSTOMER {",
                                           "string id PK, FK \"the key\"", "int\u3000age", "}"});
  ASSERT_TRUE(g);
  EXPECT_EQ(g->edges[0].label, "(1) places");
  EXPECT_EQ(g->edges[0].end_label, "(0..many)");
  EXPECT_EQ(g->edges[0].start_mark, U'─');
  EXPECT_EQ(g->nodes[0].members, (std::vector<std::string>{"string id PK, FK · the key", "int age"}));
  for (std::vector<std::string_view> bad : std::vector<std::vector<std::string_view>>{
           {"CUSTOMER ||--o{ ORDER : \"places\""}, {"CUSTOMER ||--o{ ORDER"}, {"C {", "string id XK", "}"}, {"C {"}})
    EXPECT_EQ(parse_states_relations("erDiagram", bad).error(), kNo) << bad[0];
  expect_diagram_golden("class.txt", "classDiagram\nclass Animal {\n+name\n+eat()\n}\nAnimal <|-- Dog\n", 200);
  expect_diagram_golden("entities.txt",
                        "erDiagram\nCUSTOMER ||--o{ ORDER : places\nCUSTOMER {\nstring id PK\n}\n", 200);
}

TEST(MermaidSequence, DrawsTheGoldenAndItsWidth) {
  const std::string_view source =
      "sequenceDiagram\nparticipant Alice\nAlice->>Bob: Hello\nBob-->>Alice: Hi\nBob->>Bob: think\n"
      "Note over Alice,Bob: done\n";
  expect_diagram_golden("sequence.txt", source, 35);
  EXPECT_EQ(refusal_of(source, 34).error(), kWide);
  expect_diagram_golden("sequence_three.txt",
                        "sequenceDiagram\nparticipant A\nparticipant B\nparticipant C\nA->>B: ask\nB->>C: forward\n"
                        "C-->>A: answer\nA->B: thanks\n",
                        200);
  expect_diagram_golden("sequence_blocks.txt",
                        "sequenceDiagram\nactor U as User\nparticipant S as Server\nU->>S: sign in\nS->>D: look up\n"
                        "D-->>S: row\nalt found\nS->>U: welcome\nelse missing\nS--xU: refused\nend\nopt retry\n"
                        "U->S: again\nend\n",
                        200);
}

TEST(MermaidSequence, Refusals) {
  struct Case {
    std::string source;
    DiagramRefusal want;
  };
  std::string nine = "sequenceDiagram\n";
  for (int i = 0; i < 9; ++i) nine += "P" + std::to_string(i) + "->>P0: x\n";
  std::string eight = "sequenceDiagram\n";
  for (int i = 0; i < 8; ++i) eight += "P" + std::to_string(i) + "->>P0: x\n";
  std::string events = "sequenceDiagram\n";
  for (int i = 0; i < 65; ++i) events += "A->>B: x\n";
  const std::vector<Case> cases = {
      {"sequenceDiagram\nparticipant A\nparticipant A", kNo},
      {"sequenceDiagram\nA->>B: x\nparticipant A\nparticipant A", kNo},
      {"sequenceDiagram\nA->>B: x\nelse y", kNo},
      {"sequenceDiagram\nalt a\nA->>B: x\nelse b\nelse c\nend", kNo},
      {"sequenceDiagram\nopt a\nA->>B: x\nelse b\nend", kNo},
      {"sequenceDiagram\nA->>B: x\nend", kNo},
      {"sequenceDiagram\nloop a\nA->>B: x", kNo},
      {"sequenceDiagram\nloop a\nloop b\nloop c\nloop d\nloop e\nend\nend\nend\nend\nend", kLarge},
      {nine, kLarge},
      {eight + "participant P8", kLarge},
      // A ninth declaration whose label can't be read is refused for its label.
      {eight + "participant P8 extra", kNo},
      {eight + "actor P8 as a<b>c", kNo},
      {events, kLarge},
      {"sequenceDiagram\nA->>B", kNo},
      {"sequenceDiagram\nA->>B: x; y", kNo},
      {"sequenceDiagram\nactivate A", kNo},
      {"sequenceDiagram\nautonumber", kNo},
      {"sequenceDiagram\nNote left of A: x", kNo},
      {"sequenceDiagram\nA-)B: x", kNo},
      {"sequenceDiagram\npar a\nA->>B: x\nend", kNo},
      {"sequenceDiagram", kNo},
  };
  for (const Case& c : cases) EXPECT_EQ(refusal_of(c.source).error(), c.want) << c.source;
  EXPECT_TRUE(refusal_of("sequenceDiagram\nA->>B: x\nparticipant A as First\nactor B"));
}

}  // namespace
}  // namespace tovrin::tui::mermaid
