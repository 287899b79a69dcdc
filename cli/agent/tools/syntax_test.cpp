// Tests that every tree-sitter grammar loads and finds a known error.
#include "cli/agent/tools/syntax.hpp"

#include <gtest/gtest.h>

namespace tovrin::tools {
namespace {

TEST(SyntaxErrors, EveryGrammarLoadsAndFindsAKnownError) {
  struct Case { const char* path; const char* good; const char* bad; std::size_t bad_line; };
  std::vector<Case> cases = {
      {"a.rs", "fn main() { let x = 1; }\n", "fn main() {\n  let x = ;\n}\n", 2},
      {"a.py", "def f():\n    return 1\n", "def f(:\n    return 1\n", 1},
      {"a.ts", "const x: number = 1;\n", "const x: number = ;\nlet y = 2;\n", 1},
      {"a.tsx", "const e = <div>hi</div>;\n", "const e = <div>hi</div;\n", 1},
      {"a.js", "function f() { return 1; }\n", "\nfunction f() { return 1 +; }\n", 2},
      {"a.go", "package main\nfunc main() {}\n", "package main\nfunc main() {\n  x := \n}\n", 3},
      {"A.java", "class A { void f() {} }\n", "class A {\n void f() { int x = ; }\n}\n", 2},
      {"a.rb", "def f\n  1\nend\n", "def f(\n  1 +\nend\n", 1},
  };
  for (const auto& c : cases) {
    auto good = syntax_errors(c.path, c.good);
    ASSERT_TRUE(good) << c.path;
    EXPECT_TRUE(good->empty()) << c.path;
    auto bad = syntax_errors(c.path, c.bad);
    ASSERT_TRUE(bad) << c.path;
    ASSERT_FALSE(bad->empty()) << c.path;
    EXPECT_GE(bad->front().line, 1u) << c.path;
    EXPECT_LE(bad->front().line, c.bad_line + 1) << c.path;
  }
}

TEST(SyntaxErrors, NamesMissingNodesAndUnknownExtensions) {
  auto e = syntax_errors("x.rs", "struct S;\nimpl S {\n  fn go() {\n    let v = (1, 2;\n  }\n}\n");
  ASSERT_TRUE(e);
  ASSERT_FALSE(e->empty());
  for (const auto& err : *e) EXPECT_EQ(err.name, "go");
  auto missing = syntax_errors("x.js", "let a = (1 + 2;\n");
  ASSERT_TRUE(missing);
  ASSERT_FALSE(missing->empty());
  EXPECT_EQ(missing->front().missing, ")");
  auto top = syntax_errors("x.py", "x = = 1\n");
  ASSERT_TRUE(top && !top->empty());
  EXPECT_EQ(top->front().name, std::nullopt);
  EXPECT_FALSE(syntax_errors("README.md", "# x"));
  EXPECT_FALSE(syntax_errors("A.RS", "fn"));
  EXPECT_FALSE(syntax_errors(".rs", "fn"));
}

// The tree-sitter linked here corrupts its heap once a parse holds 65,535
// comments: a text that could hold so many gets no syntax check, and the
// program goes on. One just short of that many is still checked.
TEST(SyntaxErrors, ATextOfTooManyCommentsIsNotParsed) {
  struct Case {
    std::string file, line;
    int lines;
    bool checked;
  };
  for (const Case& c : {Case{"a.py", "# filler", 70'000, false}, Case{"a.rs", "// filler", 70'000, false},
                        Case{"a.js", "/**/", 70'000, false}, Case{"a.py", "x = 1", 200'000, true},
                        Case{"a.py", "# filler", 50'000, true},
                        Case{"a.py", std::string(100, '#'), 1'000, true}}) {  // banners: 1,000 comments
    std::string text;
    for (int i = 0; i < c.lines; ++i) text += c.line + "\n";
    const auto errors = syntax_errors(c.file, text);
    EXPECT_EQ(errors.has_value(), c.checked) << c.file << " " << c.line;
    if (errors) EXPECT_TRUE(errors->empty());
  }
}

}  // namespace
}  // namespace tovrin::tools
