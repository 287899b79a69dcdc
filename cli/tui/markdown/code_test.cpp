#include "cli/tui/markdown/code.hpp"

#include <gtest/gtest.h>

#include "cli/tui/draw/test_dump.hpp"

namespace tovrin::tui {
namespace {

using testing::dump;

TEST(CodeBlockLines, ColoursByFamily) {
  struct Case {
    std::string line, language, want;
  };
  const Case cases[] = {
      {"let x = 1; // one", "rust", "<1>let<0> x = <4>1<0>; <13>// one"},
      {"url = \"http://a\" // c", "js", "<0>url = <4>\"http://a\"<0> <13>// c"},
      {"/* open */ code();", "go", "<13>/* open */ code();"},
      {"x = a#b  # note", "python", "<0>x = a#b  <13># note"},
      {"#!/bin/sh", "bash", "<13>#!/bin/sh"},
      {"don't stop 'me now", "", "<0>don't stop <4>'me now"},
      {"s = 'a\\'b' + `t`", "", "<0>s = <4>'a\\'b'<0> + <4>`t`"},
      {"SELECT select Select -- all", "sql", "<1>SELECT<0> <1>select<0> Select <13>-- all"},
      {"{\"a\": 0x1F, \"b\": true} // x", "json", "<0>{<4>\"a\"<0>: <4>0x1F<0>, <4>\"b\"<0>: true} // x"},
      {"<div class=\"x\"></div> < p", "html", "<0><<1>div<0> class=<4>\"x\"<0>></<1>div<0>> < p"},
      {"<!-- note --> <b>", "xml", "<13><!-- note --> <b>"},
      {"a { color: red; } /* c */", "css", "<0>a { color: red; } <13>/* c */"},
      {"x1 = 1e10 + 1_000 + v2", "Python", "<0>x1 = <4>1e10<0> + <4>1_000<0> + v2"},
      {"fn ünïcode(ø: i32) -> Self", "rust", "<1>fn<0> ünïcode(ø: i32) -> <1>Self"},
      // A vowel sign (U+093F) is alphabetic: the word goes on through it, an
      // apostrophe after it stays one, and a digit after it is part of the word.
      {"\u0915\u093F's \u0915\u093F2 3", "", "<0>\u0915\u093F's \u0915\u093F2 <4>3"},
      {"def f(): return None", "PY", "<1>def<0> f(): <1>return<0> <1>None"},
      {"", "rust", ""},
  };
  for (const Case& c : cases) EXPECT_EQ(dump(code_block_lines(c.line, c.language)), c.want) << c.line;
}

TEST(FenceLine, ReadsRunsAndInfo) {
  EXPECT_FALSE(fence_line("``x"));
  EXPECT_FALSE(fence_line(""));
  const auto f = fence_line("  ~~~~ rust  extra ");
  ASSERT_TRUE(f);
  EXPECT_EQ(f->count, 4u);
  EXPECT_EQ(f->fence_char, '~');
  EXPECT_EQ(f->info, "rust  extra");
}

TextSegment prose(std::string text) {
  TextSegment s;
  s.prose = std::move(text);
  return s;
}
TextSegment code(std::string language, std::vector<std::string> lines, bool closed) {
  TextSegment s;
  s.code = true;
  s.language = std::move(language);
  s.lines = std::move(lines);
  s.closed = closed;
  return s;
}

TEST(TextCodeSegments, ProseAndFences) {
  struct Case {
    std::string text;
    std::vector<TextSegment> want;
  };
  const Case cases[] = {
      {"just words\nand more\n", {prose("just words\nand more")}},
      {"  \n\n", {}},
      {"``\nnot code\n``", {prose("``\nnot code\n``")}},
      {"a\n````py\nx\n```\n````\n\nb", {prose("a"), code("py", {"x", "```"}, true), prose("b")}},
      {"```a`b\nstill prose", {prose("```a`b\nstill prose")}},
      {"~~~a`b\ncode\n~~~", {code("a`b", {"code"}, true)}},
      {"```\nx\n``` not a close\n", {code("", {"x", "``` not a close", ""}, false)}},
      {"  ```sh\n    deep\n shallow\n  ```", {code("sh", {"  deep", "shallow"}, true)}},
      {"```\n\n```\n\n```\n```", {code("", {""}, true), code("", {}, true)}},
  };
  for (const Case& c : cases) EXPECT_EQ(text_code_segments(c.text), c.want) << c.text;
}

TEST(ConversationCodeBlocks, NumbersBlocksPerMessage) {
  const std::vector<CodeBlockRef> blocks =
      conversation_code_blocks({"```rust\nfn a() {}\n```\ntext\n```py\nx\n```\n", "none", "```\nopen"});
  ASSERT_EQ(blocks.size(), 3u);
  EXPECT_EQ(blocks[0], (CodeBlockRef{0, 0, "rust", {"fn a() {}"}, true}));
  EXPECT_EQ(blocks[1], (CodeBlockRef{0, 1, "py", {"x"}, true}));
  EXPECT_EQ(blocks[2], (CodeBlockRef{2, 0, "", {"open"}, false}));
}

}  // namespace
}  // namespace tovrin::tui
