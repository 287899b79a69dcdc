// The HTML export's pieces: escaping, Markdown as HTML (diagrams as figures),
// long texts shown once, diffs, counts, dates and the page around it all.
#include <gtest/gtest.h>

#include "base/text.hpp"
#include "cli/tui/export/export_html.hpp"

namespace tovrin::tui::exporting {
namespace {

struct FixedOffset {
  explicit FixedOffset(std::optional<std::int32_t> minutes) { set_fixed_utc_offset_minutes(minutes); }
  ~FixedOffset() { set_fixed_utc_offset_minutes(std::nullopt); }
};

TEST(ExportEscape, PlainAndMarked) {
  EXPECT_EQ(html_escape("<a href=\"x\">'&'</a>"), "&lt;a href=&quot;x&quot;&gt;&#39;&amp;&#39;&lt;/a&gt;");
  // A lone carriage return stays, shown as the control it is.
  EXPECT_EQ(html_escape_marked("a\r\nb\rc"), "a\nb<span class=\"mark\">\u2039U+000D\u203a</span>c");
  EXPECT_EQ(html_escape_marked("x\u202Ey<"), "x<span class=\"mark\">\u2039U+202E\u203a</span>y&lt;");
  // A run of tag characters spells a hidden message: it is shown, not dropped.
  const std::string tags = "ok\U000E0068\U000E0069";
  EXPECT_NE(html_escape_marked(tags).find("class=\"mark\""), std::string::npos);
}

TEST(ExportMarkdown, ElementsAsThePageStylesThem) {
  struct Case {
    std::string_view markdown;
    std::string_view want;
  };
  const Case cases[] = {
      {"# Title", "<h4>Title</h4>\n"},
      {"#### Deep", "<h6>Deep</h6>\n"},
      {"1. a", "<ol start=\"1\"><li>a</li>\n</ol>\n"},
      {"3. a", "<ol start=\"3\"><li>a</li>\n</ol>\n"},
      {"- [x] done", "<ul><li>[x] done</li>\n</ul>\n"},
      {"*e* **s** ~~d~~ `c<`", "<p><em>e</em> <strong>s</strong> <del>d</del> <code>c&lt;</code></p>\n"},
      {"a  \nb\nc", "<p>a<br>\nb\nc</p>\n"},
      {"---", "<hr>\n"},
      {"> q", "<blockquote><p>q</p>\n</blockquote>\n"},
      {"![alt](x.png) ![](y.png)", "<p><span class=\"soft\">[picture: alt]</span> <span class=\"soft\">[picture: ]</span></p>\n"},
      {"[site](https://example.com)",
       "<p><span class=\"link\">site</span> <span class=\"url\">(https://example.com)</span></p>\n"},
      {"<https://example.com>", "<p><span class=\"link\">https://example.com</span></p>\n"},
      {"[me](mailto:me@example.com)", "<p><span class=\"link\">me</span> <span class=\"url\">(mailto:me@example.com)</span></p>\n"},
      {"<me@example.com>", "<p><span class=\"link\">me@example.com</span></p>\n"},
      {"[up](#top)", "<p><span class=\"link\">up</span></p>\n"},
      {"[x](javascript:alert(1))", "<p><span class=\"link\">x</span> <span class=\"url\">(javascript:alert(1))</span></p>\n"},
      {"a <b>bold</b>", "<p>a <code class=\"html\">&lt;b&gt;</code>bold<code class=\"html\">&lt;/b&gt;</code></p>\n"},
      {"<div>\n<script>x</script>\n</div>", "<pre class=\"html\">&lt;div&gt;\n&lt;script&gt;x&lt;/script&gt;\n&lt;/div&gt;\n</pre>\n"},
      {"```rust ignore\nfn a() {}\n\n\n```", "<pre class=\"code\">fn a() {}</pre>\n"},
      {"```\n```", "<pre class=\"code\"></pre>\n"},
      {"```mermaid\ngraph TD\nA\n", "<pre class=\"code\">graph TD\nA</pre>\n"},
      {"````mermaid\ngraph TD\nA\n```", "<pre class=\"code\">graph TD\nA\n```</pre>\n"},
  };
  for (const Case& c : cases) EXPECT_EQ(export_html_table(c.markdown), c.want) << c.markdown;
}

TEST(ExportMarkdown, TablesByColumnAlignment) {
  EXPECT_EQ(export_html_table("| a | b | c |\n|:--|--:|:-:|\n| 1 | 2 | 3 |\n"),
            "<table><thead><tr><th>a</th><th class=\"right\">b</th><th class=\"centre\">c</th></tr></thead><tbody>"
            "<tr><td>1</td><td class=\"right\">2</td><td class=\"centre\">3</td></tr></tbody></table>\n");
}

TEST(ExportMarkdown, ClosedMermaidBlockIsAFigure) {
  const std::string drawn = export_html_table("```mermaid\ngraph TD\nA[a & b] --> B\n```\n");
  ASSERT_TRUE(drawn.starts_with("<figure class=\"diagram\"><pre><span class=\"box\">┌")) << drawn;
  EXPECT_NE(drawn.find("<span class=\"box\">a &amp; b</span>"), std::string::npos) << drawn;
  EXPECT_NE(drawn.find("<span class=\"line\">"), std::string::npos);
  EXPECT_TRUE(drawn.ends_with("</pre><details><summary>A diagram drawn from its Mermaid source</summary>"
                              "<pre class=\"code\">graph TD\nA[a &amp; b] --&gt; B</pre></details></figure>\n"))
      << drawn;
  // Blank lines before the closing fence leave the block closed.
  EXPECT_TRUE(export_html_table("```mermaid\ngraph TD\nA --> B\n\n```").starts_with("<figure class=\"diagram\">"));
  EXPECT_EQ(export_html_table("```mermaid\npie\n```"),
            "<p class=\"soft\">This diagram uses Mermaid that tovrin doesn&#39;t draw as text. Its source:</p>\n"
            "<pre class=\"code\">pie</pre>\n");
  std::string wide = "```mermaid\ngraph LR\n";
  for (int i = 0; i < 12; ++i) wide += "N" + std::to_string(i) + "[a label of some width] --> N" + std::to_string(i + 1) + "\n";
  EXPECT_NE(export_html_table(wide + "```").find("This diagram is too wide to draw as text. Its source:"), std::string::npos);
}

TEST(ExportBlocks, LongTextsOnceAndDiffs) {
  ExportCollector c;
  EXPECT_EQ(export_text_block(c, 1, "S", " \n\n ", "result"), "");
  EXPECT_EQ(export_text_block(c, 1, "What it gave back", "a<b", "result"),
            "<details id=\"t1-x1\" class=\"result\"><summary>What it gave back</summary><pre>a&lt;b</pre></details>\n");
  EXPECT_EQ(export_text_block(c, 2, "Again", "a<b", "result"),
            "<p class=\"again\">Again · <a href=\"#t1-x1\">the same text as above</a></p>\n");
  EXPECT_TRUE(export_text_block(c, 2, "S", "a<b ", "result").starts_with("<details id=\"t2-x2\""));

  EXPECT_EQ(export_diff_html("diff --git a b\n+++ b\n++x\n--y\n@@ -1 +1 @@\n\n ctx\r\n"),
            "<pre class=\"diff\"><span class=\"file\">diff --git a b</span><span class=\"file\">+++ b</span>"
            "<span class=\"add\">++x</span><span class=\"del\">--y</span><span class=\"hunk\">@@ -1 +1 @@</span>"
            "<span class=\"same\"> </span><span class=\"same\"> ctx</span></pre>\n");
  std::string lines;
  for (int i = 0; i < 3000; ++i) lines += "+x\n";
  EXPECT_EQ(export_diff_html(lines).find("more lines"), std::string::npos);
  EXPECT_NE(export_diff_html(lines + "+y\n").find("and 1 more lines, which /diff in tovrin code shows"), std::string::npos);
}

TEST(ExportBlocks, CountsAndDates) {
  EXPECT_EQ(token_count_words(999), "999");
  EXPECT_EQ(token_count_words(1000), "1.0k");
  EXPECT_EQ(token_count_words(12345), "12.3k");
  EXPECT_EQ(token_count_words(1049), "1.0k");
  EXPECT_EQ(token_count_words(1050), "1.1k");
  // A count a record file holds at the top of its range keeps its size.
  EXPECT_EQ(token_count_words(UINT64_MAX), "18446744073709551.6k");
  const FixedOffset utc(0);
  EXPECT_EQ(local_date_words(1797292800000ULL), "15 Dec 2026");  // 2026-12-15 00:00 UTC
  EXPECT_EQ(local_time_words(1797292800000ULL + 5 * 60 * 1000), "00:05");
  const FixedOffset behind(-60);
  EXPECT_EQ(local_date_words(1797292800000ULL), "14 Dec 2026");
  EXPECT_EQ(local_time_words(1797292800000ULL), "23:00");
  EXPECT_EQ(local_date_words(0), "31 Dec 1969");
}

TEST(ExportPage, SkeletonPolicyAndNothingThatLoads) {
  const FixedOffset utc(0);
  EXPECT_EQ(export_palette_vars(false).substr(0, 16), "--paper:#0F2C4A;");
  ExportCollector empty;
  const std::string page = export_html_page(empty, "a <b> & \"c\" \u202E · tovrin code", std::nullopt, 1797292800000ULL);
  EXPECT_TRUE(page.starts_with("<!DOCTYPE html>\n<html lang=\"en\">\n<head>\n<meta charset=\"utf-8\">\n"));
  EXPECT_NE(page.find("content=\"default-src 'none'; style-src 'unsafe-inline'; base-uri 'none'; form-action 'none'\""),
            std::string::npos);
  EXPECT_NE(page.find("<title>a &lt;b&gt; &amp; &quot;c&quot; \u202E · tovrin code</title>"), std::string::npos);
  EXPECT_NE(page.find("<p class=\"label\">The task</p>\n<ol class=\"tasks\">\n</ol>\n</nav>\n<main>\n</main>"),
            std::string::npos);
  EXPECT_EQ(page.find("#project"), std::string::npos);
  EXPECT_NE(page.find("Written by tovrin code on 15 Dec 2026, 00:00. It loads nothing from the network: no scripts, "
                      "fonts or pictures; its styles are inside it."),
            std::string::npos);
  for (std::string_view loads : {"<script", "<link", "<img", "@import", "url(", "src=", "href=\"http"})
    EXPECT_EQ(page.find(loads), std::string::npos) << loads;
  EXPECT_TRUE(page.ends_with("</footer>\n</body>\n</html>\n"));

  ExportCollector c;
  c.nav = "<li>one</li>\n";
  c.main = "<section>one</section>\n";
  const std::string project = export_html_page(c, "p", ExportProject{"my\u202E<proj>", "<section id=\"project\"></section>\n"}, 0);
  EXPECT_NE(project.find("The tasks in my<span class=\"mark\">\u2039U+202E\u203a</span>&lt;proj&gt;"), std::string::npos);
  EXPECT_NE(project.find("<p><a href=\"#project\">What the project has written down</a></p>"), std::string::npos);
  EXPECT_NE(project.find("<section>one</section>\n<section id=\"project\"></section>\n</main>"), std::string::npos);
}

}  // namespace
}  // namespace tovrin::tui::exporting
