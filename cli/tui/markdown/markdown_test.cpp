#include "cli/tui/markdown/markdown.hpp"

#include <thread>

#include <gtest/gtest.h>

#include <algorithm>

#include "base/text.hpp"
#include "cli/tui/draw/test_dump.hpp"

namespace tovrin::tui {
namespace {

using testing::dump;
using testing::texts;
using Lines = std::vector<std::string>;

Lines md(std::string_view text, std::size_t width = 40) { return dump(markdown_lines(text, width)); }

TEST(MarkdownBlocks, ParagraphsHeadingsAndBreaks) {
  EXPECT_EQ(md(""), Lines{});
  EXPECT_EQ(md("  \n\n"), Lines{});
  EXPECT_EQ(md("# Title\n\n###### Title"), (Lines{"<1>Title", "", "<1>Title"}));
  EXPECT_EQ(md("one\ntwo\n\nthree"), (Lines{"<0>one two", "", "<0>three"}));
  EXPECT_EQ(md("a<br>b <b>bold</b>  \nc"), (Lines{"<0>a", "<0>b bold", "<0>c"}));
  EXPECT_EQ(md("aaaa bbbb cccc", 3), md("aaaa bbbb cccc", 8));
  EXPECT_EQ(md("aaaa bbbb cccc", 3), (Lines{"<0>aaaa", "<0>bbbb", "<0>cccc"}));
  EXPECT_EQ(md("para\n\n<!-- hidden -->\n\nnext"), (Lines{"<0>para", "", "", "<0>next"}));
  EXPECT_EQ(md("<div>\nin <i>html</i>\n</div>"), (Lines{"", "<0>in html"}));
}

TEST(MarkdownBlocks, ListsAndQuotes) {
  EXPECT_EQ(md("- a\n- b"), (Lines{"<4>• <0>a", "<4>• <0>b"}));
  EXPECT_EQ(md("- a\n\n- b"), (Lines{"<4>• <0>a", "", "<4>• <0>b"}));
  EXPECT_EQ(md("- one two three four", 12), (Lines{"<4>• <0>one two", "<4>  <0>three four"}));
  EXPECT_EQ(md("9. a\n10. bbb ccc", 10), (Lines{"<4>9. <0>a", "<4>10. <0>bbb", "<4>    <0>ccc"}));
  EXPECT_EQ(md("- - a"), (Lines{"<4>• • <0>a"}));
  EXPECT_EQ(md("- [x] done\n- [ ] open"), (Lines{"<4>• [x] <0>done", "<4>• [ ] <0>open"}));
  EXPECT_EQ(md("> > deep\n>\n> > more\n\n> a\n>\n> b"),
            (Lines{"<6>│ │ <0>deep", "<6>│", "<6>│ │ <0>more", "", "<6>│ <0>a", "<6>│", "<6>│ <0>b"}));
}

TEST(MarkdownBlocks, Rules) {
  std::string long_rule, short_rule;
  for (int i = 0; i < 24; ++i) long_rule += "─";
  for (int i = 0; i < 6; ++i) short_rule += "─";
  EXPECT_EQ(md("---", 100), (Lines{"<6>" + long_rule}));
  EXPECT_EQ(md("> ---", 8), (Lines{"<6>│ " + short_rule}));
}

TEST(MarkdownInline, KindsLinksAndImages) {
  EXPECT_EQ(md("*em* **strong** ~~gone~~ `code`"), (Lines{"<2>em<0> <1>strong<0> <12>gone<0> <10>code"}));
  EXPECT_EQ(md("~~**both**~~ **`x`**"), (Lines{"<12>both<0> <10>x"}));
  EXPECT_EQ(md("[the guide](guide.md)"), (Lines{"<3>the guide<4> (guide.md)"}));
  EXPECT_EQ(md("[**bold** *em*](x)"), (Lines{"<1>bold<3> em<4> (x)"}));
  EXPECT_EQ(md("<http://a.b> <me@x.org> [top](#top) [http://a.b](http://a.b)"),
            (Lines{"<3>http://a.b<0> <3>me@x.org<0> <3>top<0> <3>http://a.b"}));
  EXPECT_EQ(md("[mail](mailto:me@x.org)"), (Lines{"<3>mail<4> (mailto:me@x.org)"}));
  EXPECT_EQ(md("![logo](l.png)"), (Lines{"<4>[image: logo]"}));
  EXPECT_EQ(md("[![logo](l.png)](home)"), (Lines{"<4>[image: logo] (home)"}));
  EXPECT_EQ(md("a[^1] and $x$ &amp; &copy; &#65; &bogus;"), (Lines{"<0>a[^1] and $x$ & © A &bogus;"}));
}

Lines tbl(std::string_view text, std::size_t width) { return texts(markdown_lines(text, width)); }

TEST(MarkdownTables, GridAlignmentAndSeparators) {
  EXPECT_EQ(md("| x | y |\n|---|---|\n| a | bb |"),
            (Lines{"<1>x<6> │ <1>y", "<6>" + std::string("─") + "─┼─" + "──", "<0>a<6> │ <0>bb"}));
  EXPECT_EQ(tbl("| centre | right |\n|:-:|--:|\n| ab | ab |", 40),
            (Lines{"centre │ right", "───────┼──────", "  ab   │    ab"}));
  EXPECT_EQ(tbl("| a | b | c |\n|---|---|---|\n| 1 |\n| | 2 | |", 40),
            (Lines{"a │ b │ c", "──┼───┼──", "1", "  │ 2"}));
  EXPECT_EQ(tbl("| a | b |\n|---|---|\n| one two three | x |\n| y | z |", 12),
            (Lines{"a" + std::string(8, ' ') + "│ b", "─────────┼──", "one two  │ x", "three", "─────────┼──",
                   "y" + std::string(8, ' ') + "│ z"}));
  EXPECT_EQ(tbl("| a | b |\n|---|---|\n| 1<br>2 | x |", 40), (Lines{"a │ b", "──┼──", "1 │ x", "2"}));
  EXPECT_EQ(tbl("> | a | b |\n> |---|---|\n> | 1 | 2 |", 40), (Lines{"│ a │ b", "│ ──┼──", "│ 1 │ 2"}));
}

// The column widths of a grid, read from its separator line.
std::vector<std::size_t> grid_widths(std::string_view table, std::size_t width) {
  const Lines lines = tbl(table, width);
  const std::string cross = "─┼─";
  const std::string sep = *std::find_if(lines.begin(), lines.end(), [&](const std::string& l) {
    return l.find(cross) != std::string::npos;
  });
  std::vector<std::size_t> out;
  std::size_t start = 0;
  for (std::size_t at; (at = sep.find(cross, start)) != std::string::npos; start = at + cross.size())
    out.push_back((at - start) / 3);
  out.push_back((sep.size() - start) / 3);
  return out;
}

TEST(MarkdownTables, ShrinkOrder) {
  // Natural widths 30, 10, 4 and word widths 12, 8, 4.
  const std::string table = "| aaaaaaaaaaaa bbbbbbbbbbbb cccc | dddddddd e | ffff |\n|---|---|---|\n| x | y | z |";
  EXPECT_EQ(grid_widths(table, 40), (std::vector<std::size_t>{20, 10, 4}));
  EXPECT_EQ(grid_widths(table, 20), (std::vector<std::size_t>{5, 5, 4}));
  // Of two equally wide columns the right one narrows first.
  EXPECT_EQ(grid_widths("| aaa aaa aa | bbb bbb bb |\n|---|---|\n| x | y |", 20), (std::vector<std::size_t>{9, 8}));
}

TEST(MarkdownTables, RecordsWhenTooNarrow) {
  EXPECT_EQ(md("| name | note |\n|---|---|\n| aaaaaaaaaa | bbbbbbbbbb<br>c |\n| d | e |", 9),
            (Lines{"<1>name:", "<0>  aaaaaaa", "<0>  aaa", "<1>note:", "<0>  bbbbbbb", "<0>  bbb<4>; <0>c", "",
                   "<1>name: <0>d", "<1>note: <0>e"}));
  const std::string seven = "|a|b|c|d|e|f|g|\n|---|---|---|---|---|---|---|\n|12345678|12345678|12345678|12345678|12345678|12345678|12345678|";
  EXPECT_EQ(tbl(seven, 30).front(), "a: 12345678");
}

TEST(MarkdownCode, MarginColoursAndWrapping) {
  EXPECT_EQ(md("    let x = 1;"), (Lines{"<0>  <1>let<0> x = <4>1<0>;"}));
  EXPECT_EQ(md("```\n\n\n\n```"), (Lines{"<0>  "}));
  EXPECT_EQ(md("```py\na\n\nb\n```"), (Lines{"<0>  a", "<0>  ", "<0>  b"}));
  EXPECT_EQ(texts(markdown_lines("```\nabcdefghijkl\n```", 10)), (Lines{"  abcdefgh", "    ijkl"}));
  EXPECT_EQ(texts(markdown_lines("text\n```\ncode\n```\nmore", 20)), (Lines{"text", "", "  code", "", "more"}));
  EXPECT_EQ(texts(markdown_lines("- ```\n  one\n  two\n  ```", 20)), (Lines{"•   one", "    two"}));
}

TEST(MarkdownCode, MermaidBlocks) {
  const std::string refused(diagram_refusal_sentence(0));
  // A closed block the drawer refuses shows its source under the reason; an
  // open one (a streamed answer) shows only its source.
  EXPECT_EQ(texts(markdown_lines("```mermaid\ngraph TD\n```", 80)), (Lines{"  " + refused, "  graph TD"}));
  EXPECT_EQ(texts(markdown_lines("```MERMAID extra words\ngraph TD\n```", 80)), (Lines{"  " + refused, "  graph TD"}));
  EXPECT_EQ(texts(markdown_lines("```mermaid-js\ngraph TD\n```", 80)), (Lines{"  graph TD"}));
  EXPECT_EQ(texts(markdown_lines("```mermaid\ngraph TD\nA\n", 80)), (Lines{"  graph TD", "  A"}));
  EXPECT_EQ(texts(markdown_lines("> ```mermaid\n> a\n> ```", 80)), (Lines{"│   " + refused, "│   a"}));
  // Blank lines before the closing fence are the block's own: it is closed all the same.
  EXPECT_EQ(texts(markdown_lines("```mermaid\ngraph TD\n\n\n```", 80)), (Lines{"  " + refused, "  graph TD"}));
  EXPECT_EQ(texts(markdown_lines("> ```mermaid\n> a\n>\n> ```", 80)), (Lines{"│   " + refused, "│   a"}));
  EXPECT_EQ(texts(markdown_lines("```mermaid\ngraph TD\n\n", 80)), (Lines{"  graph TD"}));
  EXPECT_EQ(dump(markdown_lines("```mermaid\na\n```", 80)), (Lines{"<0>  <4>" + refused, "<0>  a"}));

  // The program's hook draws what it reads: boxes in Text, lines Muted.
  EXPECT_EQ(dump(markdown_lines("```mermaid\ngraph TD\nA\n```", 80)),
            (Lines{"<0>  ┌───┐", "<0>  │<4> <0>A<4> <0>│", "<0>  └───┘",
                   "<0>  <4>a diagram drawn from its Mermaid source · ctrl+o shows the source"}));
  // Too wide for the room left: the reason, then the source.
  const auto narrow = texts(markdown_lines("```mermaid\ngraph TD\nA[a label]\n```", 12));
  EXPECT_EQ(narrow, (Lines{"  This", "  diagram is", "  too wide", "  for this", "  window: a", "  wider one", "  draws it.",
                           "  Its", "  source:", "  graph TD", "  A[a label]"}));

  const MermaidSourceNote drawn = [](std::string_view, std::size_t width) {
    MermaidOutcome o;
    o.diagram = std::vector<SpanLine>{{{"┌─┐ w=" + std::to_string(width), ColourKind::Text}}};
    return o;
  };
  EXPECT_EQ(texts(markdown_lines("```mermaid\na\n```", 40, drawn)),
            (Lines{"  ┌─┐ w=38", "  a diagram drawn from its Mermaid", "  source · ctrl+o shows the source"}));
}

TEST(MarkdownCode, LineModeThreadsShowDiagramsAsTheirSource) {
  const std::string_view answer = "```mermaid\ngraph TD\nA\n```";
  const auto drawn = texts(markdown_lines(answer, 80));
  std::vector<std::string> on_line_mode;
  std::thread([&] {
    mark_line_mode_thread();
    on_line_mode = texts(markdown_lines(answer, 80));
  }).join();
  EXPECT_EQ(on_line_mode, (Lines{"  " + std::string(kDiagramSourceNote), "  graph TD", "  A"}));
  // The mark belongs to that thread alone.
  EXPECT_FALSE(is_line_mode_thread());
  EXPECT_EQ(texts(markdown_lines(answer, 80)), drawn);
  EXPECT_EQ(drawn.front(), "  ┌───┐");
}

TEST(FenceClosed, ByTheClosingRun) {
  struct Case {
    std::string src;
    std::size_t start, end, content_end;
    bool want;
  };
  const Case cases[] = {
      {"```\nx\n```\n", 0, 9, 5, true},
      {"````\nx\n```", 0, 10, 6, false},   // a shorter closing run
      {"```\nx\n  \n", 0, 9, 5, false},     // only white space after the content
      {"~~~\nx\n~~~~", 0, 10, 5, true},
      {"   x", 0, 4, 0, false},             // not a fence
      {"```\nx\n```", 5, 3, 4, false},      // out of order
      {"```\nx\n```", 0, 99, 5, false},     // out of range
      {"```", 0, 0, 0, false},              // empty range
      {"```\nx\n```  \t\r\n", 0, 14, 5, true},  // spaces, tabs and line ends after the run are skipped
      {"```\nx\n```\f", 0, 10, 5, false},     // a form feed after the run is not
      {"```\nx\n```\v", 0, 10, 5, false},     // nor a vertical tab
      {"```\nx\n```\u3000", 0, 12, 5, false},  // nor a Unicode space
  };
  for (const Case& c : cases) EXPECT_EQ(code_fence_closed(c.src, c.start, c.end, c.content_end), c.want) << c.src;
}

// Broken, deep or hostile Markdown still gives lines, each of valid UTF-8.
TEST(MarkdownRobustness, AnyTextGivesLines) {
  const std::string nested_quotes = std::string(300, '>') + " x";
  std::string nested_lists;
  for (int i = 0; i < 100; ++i) nested_lists += std::string(static_cast<std::size_t>(2 * i), ' ') + "- item\n";
  const std::string inputs[] = {
      std::string("a\0b\xff\xfe\xc3", 7),
      "> - > - ```rust\nfn",
      "|a|b|\n|---|---|\n|",
      "| a |\n|:-:|\n| " + std::string(5000, 'x') + " |",
      std::string(2000, '*') + std::string(2000, '_'),
      std::string(1000, '[') + std::string(1000, ']') + "(x)",
      "<table><tr><td>cell</td></tr></table>\n\n<br/>",
      "```mermaid",
      "1. a\n   ```\n   b\n2. c\n\n---\n***\n",
      nested_quotes,
      nested_lists,
  };
  for (const std::string& text : inputs) {
    for (std::size_t width : {0, 8, 80}) {
      const std::vector<SpanLine> lines = markdown_lines(text, width);
      for (const SpanLine& line : lines)
        for (const StyledSpan& span : line) EXPECT_EQ(to_valid_utf8(span.text), span.text) << text.substr(0, 40);
    }
  }
  EXPECT_FALSE(markdown_lines(nested_quotes, 8).empty());
}

TEST(HtmlHelpers, BreakTagsAndStripping) {
  for (const char* t : {"<br>", "<BR />", "< br/ >", "</br>", "<br\n>"}) EXPECT_TRUE(is_line_break_tag(t)) << t;
  for (const char* t : {"<b>", "<brr>", "br"}) EXPECT_FALSE(is_line_break_tag(t)) << t;
  EXPECT_EQ(strip_html_tags("a <b>x</b> > y &amp;"), "a x > y &amp;");
  EXPECT_EQ(remove_whitespace("a \u00A0b\u3000c\n"), "abc");
}

}  // namespace
}  // namespace tovrin::tui
