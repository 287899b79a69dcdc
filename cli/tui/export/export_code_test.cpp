// Code coloured as HTML lines, the languages fence words and file names
// select, and the rich form of Markdown as HTML (anchors, coloured code).
#include <gtest/gtest.h>

#include <map>

#include "cli/tui/export/export_html.hpp"

namespace tovrin::tui::exporting {
namespace {

using highlight::CodeLanguage;

TEST(ExportCodeLanguages, FenceWordsFileNamesAndTheTailOfAnHtmlText) {
  struct Fence {
    std::string_view word;
    std::optional<CodeLanguage> want;
  };
  const Fence fences[] = {
      {" RS ", CodeLanguage::rust}, {"Python3", CodeLanguage::python}, {"XML", CodeLanguage::html},
      {"jsx", CodeLanguage::javascript}, {"tsx", CodeLanguage::tsx},   {"golang", CodeLanguage::go},
      {"rb", CodeLanguage::ruby},   {"c", std::nullopt},              {"", std::nullopt},
      {"   ", std::nullopt},        {"mermaid", std::nullopt},
  };
  for (const Fence& f : fences) EXPECT_EQ(fence_language_of(f.word), f.want) << f.word;

  const Fence paths[] = {
      {"index.HTM", CodeLanguage::html},  {"a.cjs", CodeLanguage::javascript}, {"lib.mts", CodeLanguage::typescript},
      {"stubs.pyi", CodeLanguage::python}, {"src/x.y/main.rs", CodeLanguage::rust}, {"Makefile", std::nullopt},
      {".bashrc", std::nullopt},          {"page.xml", std::nullopt},          {"dir.rs/README", std::nullopt},
      {"a.\xff", std::nullopt},           {"trailing.", std::nullopt},
  };
  for (const Fence& p : paths) EXPECT_EQ(highlight_language_of(p.word), p.want) << p.word;

  const Fence tails[] = {
      {"<p>x</p><SCRIPT>let a", CodeLanguage::javascript},
      {"<script>a</script>", CodeLanguage::html},
      {"<script>a</script><style>", CodeLanguage::css},
      {"<style>p{}</style> <p>", CodeLanguage::html},
      {"no tags at all", std::nullopt},
  };
  for (const Fence& t : tails) EXPECT_EQ(html_tail_language(t.word), t.want) << t.word;
}

// A golden written as "[name|text]" with the highlight names of the grammar's
// captures, turned into the HTML lines by the class each name gives.
std::vector<std::string> golden_lines(std::string_view marked) {
  static const std::map<std::string, std::string, std::less<>> kClass = {
      {"comment", "hl-comment"},   {"keyword", "hl-keyword"},   {"function", "hl-function"},
      {"constructor", "hl-function"}, {"punctuation", "hl-punctuation"}, {"operator", "hl-punctuation"},
      {"type", "hl-type"},         {"constant", "hl-number"},   {"number", "hl-number"},
      {"string", "hl-string"},     {"property", "hl-attr"}};
  std::vector<std::string> lines(1);
  std::vector<std::string> open;
  for (std::size_t i = 0; i < marked.size(); ++i) {
    const char c = marked[i];
    if (c == '[') {
      const std::size_t bar = marked.find('|', i);
      open.push_back(kClass.at(std::string(marked.substr(i + 1, bar - i - 1))));
      lines.back() += "<span class=\"" + open.back() + "\">";
      i = bar;
    } else if (c == ']') {
      lines.back() += "</span>";
      open.pop_back();
    } else if (c == '\n') {
      for (std::size_t k = 0; k < open.size(); ++k) lines.back() += "</span>";
      lines.emplace_back();
      for (const std::string& cls : open) lines.back() += "<span class=\"" + cls + "\">";
    } else {
      lines.back() += code_html_escape(std::string_view(&c, 1));
    }
  }
  return lines;
}

std::string without_marks(std::string_view marked) {
  std::string code;
  for (std::size_t i = 0; i < marked.size(); ++i) {
    if (marked[i] == '[') i = marked.find('|', i);
    else if (marked[i] != ']') code += marked[i];
  }
  return code;
}

TEST(ExportCodeLines, GoldenSpansOfRustPythonAndTypeScript) {
  struct Case {
    CodeLanguage language;
    std::string_view marked;
  };
  const Case cases[] = {
      {CodeLanguage::rust,
       "[comment|// Sum.]\n"
       "[keyword|fn] [function|add][punctuation|(]a[punctuation|:] [type|u32][punctuation|,] b[punctuation|:] "
       "[operator|&][type|str][punctuation|)] -> [type|Option][punctuation|<][type|u32][punctuation|>] [punctuation|{]\n"
       "    [keyword|let] n = [constant|0x1F][punctuation|;]\n"
       "    [function|Some][punctuation|(]a + n[punctuation|)] [comment|// done]\n"
       "[punctuation|}]"},
      {CodeLanguage::python,
       "[keyword|import] os\n"
       "\n"
       "[keyword|class] [constructor|Box]:\n"
       "    [keyword|def] [function|size](self, n[operator|=][number|2]):\n"
       "        [keyword|return] [function|len]([string|\"ab\"]) [operator|+] n  [comment|# two]\n"},
      {CodeLanguage::typescript,
       "[keyword|interface] [type|Point] [punctuation|{] [property|x]: [type|number] [punctuation|}]\n"
       "[keyword|const] p: [type|Point] [operator|=] [punctuation|{] [property|x]: [number|1] [punctuation|}][punctuation|;]\n"
       "[keyword|export] [keyword|function] [function|show][punctuation|(]q: [type|Point][punctuation|)]: [type|string] "
       "[punctuation|{]\n"
       "  [keyword|return] [string|`at [punctuation|${]q[punctuation|.][property|x][punctuation|}]`][punctuation|;] "
       "[comment|// text]\n"
       "[punctuation|}]"},
  };
  for (const Case& c : cases) {
    const std::string code = without_marks(c.marked);
    EXPECT_EQ(watch_page_highlight(code, c.language), golden_lines(c.marked)) << code;
    // The same block in an answer's rich form: its lines joined inside the language's code element.
    std::string joined;
    for (const std::string& line : golden_lines(c.marked)) joined += (joined.empty() ? "" : "\n") + line;
    std::string fence = "```" + std::string(highlight::code_language_name(c.language)) + "\n" + code + "\n```\n";
    EXPECT_EQ(export_html_table(fence, true),
              "<pre class=\"code\"><code class=\"lang-" + std::string(highlight::code_language_name(c.language)) + "\">" +
                  (code.ends_with('\n') ? joined.substr(0, joined.size() - 1) : joined) + "</code></pre>\n")
        << code;
  }
}

TEST(ExportCodeLines, OneEntryPerLineEscapedInEveryPath) {
  EXPECT_EQ(code_html_escape("<a href=\"x\">'&'</a>\r"), "&lt;a href=&quot;x&quot;&gt;&#39;&amp;&#39;&lt;/a&gt;\r");
  EXPECT_EQ(uncoloured_code_lines(""), std::vector<std::string>{""});
  EXPECT_EQ(uncoloured_code_lines("a\n"), (std::vector<std::string>{"a", ""}));
  EXPECT_EQ(uncoloured_code_lines("a\r\n<b>"), (std::vector<std::string>{"a", "&lt;b&gt;"}));
  for (std::size_t i = 0; i < highlight::kCodeLanguageCount; ++i) {
    const auto language = static_cast<CodeLanguage>(i);
    EXPECT_EQ(watch_page_highlight("", language), std::vector<std::string>{""});
    const auto two = watch_page_highlight("a\n", language);
    ASSERT_EQ(two.size(), 2u);
    EXPECT_EQ(two[1], "");
    const auto crlf = watch_page_highlight("a\r\nb", language);
    ASSERT_EQ(crlf.size(), 2u);
    EXPECT_EQ(crlf[0].find('\r'), std::string::npos);
    // Whatever the grammar makes of it, the special characters come out as entities.
    const std::string joined = [&] {
      std::string all;
      for (const auto& line : watch_page_highlight("x = \"<&>'\" // '<'\n", language)) all += line;
      return all;
    }();
    EXPECT_EQ(joined.find("<&"), std::string::npos) << joined;
    EXPECT_NE(joined.find("&lt;"), std::string::npos) << joined;
    EXPECT_NE(joined.find("&amp;"), std::string::npos) << joined;
  }
}

TEST(ExportCodeLines, EveryLineOpensAndClosesItsOwnSpans) {
  const auto lines = watch_page_highlight("\"\"\"first\nsecond\"\"\"", CodeLanguage::python);
  ASSERT_EQ(lines.size(), 2u);
  for (const std::string& line : lines) {
    EXPECT_TRUE(line.starts_with("<span class=\"hl-string\">")) << line;
    EXPECT_TRUE(line.ends_with("</span>")) << line;
  }
  const auto comment = watch_page_highlight("/* a\nb\nc */ x", CodeLanguage::javascript);
  ASSERT_EQ(comment.size(), 3u);
  for (std::size_t i = 0; i < 3; ++i) EXPECT_TRUE(comment[i].starts_with("<span class=\"hl-comment\">")) << comment[i];
}

TEST(ExportCodeLines, AChangeIsColouredAsOneTextPerKeptMark) {
  const std::vector<ChangeLine> change = {{' ', "x = 1"}, {'-', "y = \"\"\"old"}, {'+', "y = 2"}, {'-', "gone\"\"\""}};
  const auto removed = highlight_lines(change, [](char m) { return m == '-'; }, CodeLanguage::python);
  ASSERT_EQ(removed.size(), 2u);
  // The string that opens on the first removed line runs on into the second.
  EXPECT_TRUE(removed[1].starts_with("<span class=\"hl-string\">gone")) << removed[1];
  const auto others = highlight_lines(change, [](char m) { return m != '-'; }, CodeLanguage::python);
  ASSERT_EQ(others.size(), 2u);
  EXPECT_NE(others[1].find("hl-number"), std::string::npos) << others[1];
  EXPECT_TRUE(highlight_lines(change, [](char) { return false; }, CodeLanguage::python).empty());
}

TEST(ExportRichMarkdown, AnchorsOnlyForSafeWebAndMailAddresses) {
  struct Case {
    std::string_view markdown;
    std::string_view want;
  };
  const Case cases[] = {
      {"[site](https://example.com)",
       "<p><a href=\"https://example.com\" target=\"_blank\" rel=\"noopener noreferrer\">site</a></p>\n"},
      {"[up](HTTPS://Example.com/A)",
       "<p><a href=\"HTTPS://Example.com/A\" target=\"_blank\" rel=\"noopener noreferrer\">up</a></p>\n"},
      {"[me](mailto:me@example.com)",
       "<p><a href=\"mailto:me@example.com\" target=\"_blank\" rel=\"noopener noreferrer\">me</a></p>\n"},
      {"[x](javascript:alert(1))", "<p><span class=\"link\">x</span> <span class=\"url\">(javascript:alert(1))</span></p>\n"},
      {"[s](<https://a.com/b c>)", "<p><span class=\"link\">s</span> <span class=\"url\">(https://a.com/b c)</span></p>\n"},
      {"[q](https://a.com/\"x)", "<p><span class=\"link\">q</span> <span class=\"url\">(https://a.com/&quot;x)</span></p>\n"},
      {"[top](#top)", "<p><span class=\"link\">top</span></p>\n"},
  };
  for (const Case& c : cases) EXPECT_EQ(export_html_table(c.markdown, true), c.want) << c.markdown;
  // The exported page's own form never makes an anchor.
  EXPECT_EQ(export_html_table("[site](https://example.com)", false).find("<a "), std::string::npos);
}

TEST(ExportRichMarkdown, CodeBlocksColouredByTheirFenceWord) {
  const std::string rust = export_html_table("```rust ignore\nfn main() {}\n```\n", true);
  EXPECT_TRUE(rust.starts_with("<pre class=\"code\"><code class=\"lang-rust\">")) << rust;
  EXPECT_NE(rust.find("<span class=\"hl-keyword\">fn</span>"), std::string::npos) << rust;
  EXPECT_TRUE(rust.ends_with("</code></pre>\n")) << rust;
  EXPECT_NE(export_html_table("```RS\nfn a() {}\n```\n", true).find("lang-rust"), std::string::npos);
  // Without rich, and for a word no grammar answers to, the code is plain.
  EXPECT_EQ(export_html_table("```rust\nfn a() {}\n```\n", false), "<pre class=\"code\">fn a() {}</pre>\n");
  EXPECT_EQ(export_html_table("```c\nint a;\n```\n", true), "<pre class=\"code\">int a;</pre>\n");
  // A closed Mermaid block is a figure whichever form is asked for.
  const std::string diagram = export_html_table("```mermaid\ngraph TD\nA-->B\n```\n", true);
  EXPECT_TRUE(diagram.starts_with("<figure class=\"diagram\">")) << diagram;
}

}  // namespace
}  // namespace tovrin::tui::exporting
