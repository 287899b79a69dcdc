#include "cli/agent/search/search.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "testing/run.hpp"

namespace tovrin::search {
namespace {

Matcher matcher_of(std::string_view text) {
  auto built = build_matcher(text);
  EXPECT_TRUE(std::holds_alternative<Matcher>(built)) << text;
  return std::move(std::get<Matcher>(built));
}

TEST(SearchMatcher, SmartCaseUnicodeClassesAndPlainTextFallback) {
  struct Case {
    const char* text;
    const char* line;
    bool matches;
  } cases[] = {
      {"parse", "Parse and PARSE", true},  {"Parse", "parse only", false},   {"Parse", "a Parse", true},
      {"\\Wparse", " PARSE", true},        {"[A-Z]x", "ax", false},           {"\\p{Lu}x", "ax", true},
      {"^\\w+$", "héllo_wörld", true},     {"^\\d+$", "١٢٣", true},           {"a\\sb", "a\u00a0b", true},
      {"^[\\w-]+$", "naïve-name", true},   {"\\D", "٣", false},               {"^foo$", "foo", true},
      {"fn parse(", "fn parse(x)", true},  {"a[b", "xa[by", true},           {"(?i)ABC", "abc", true},
      {"Ärger", "ärger", false},           {"ärger", "ÄRGER", true},          {"\\QA.b\\E", "a.b", false},
      {"x{2}", "XX", true},                {"a{B}", "a{b}", false},          {"[[:upper:]]+z", "AZ", true},
  };
  for (const Case& c : cases) EXPECT_EQ(matcher_of(c.text).matches(c.line), c.matches) << c.text << " on " << c.line;
  EXPECT_TRUE(matcher_of("fn parse(").plain_text());
  EXPECT_FALSE(matcher_of("fn parse\\(").plain_text());
  // Too deep for the engine's limit: searched for as plain text.
  std::string deep = std::string(300, '(') + "a" + std::string(300, ')');
  EXPECT_TRUE(matcher_of(deep).plain_text());
  auto broken = build_matcher("a\nb");
  ASSERT_TRUE(std::holds_alternative<std::string>(broken));
}

TEST(SearchMatcher, AnyTextBuildsOrSaysWhyNot) {
  // Texts made of the characters the pattern scanner treats specially, and some that are not.
  std::vector<std::string> alphabet;
  for (char c : std::string_view("\\[](){}^$.*+?|-:<>=!PpQEdDwWsSxa1Z\n ")) alphabet.emplace_back(1, c);
  alphabet.emplace_back("é");
  std::uint32_t seed = 12345;
  auto next = [&] {
    seed = seed * 1103515245u + 12345u;
    return (seed >> 16) & 0x7fff;
  };
  for (int i = 0; i < 20000; ++i) {
    std::string text;
    for (std::size_t n = next() % 12; n > 0; --n) text += alphabet[next() % alphabet.size()];
    if (text.empty()) continue;
    auto built = build_matcher(text);
    if (auto* m = std::get_if<Matcher>(&built)) {
      (void)m->find("some text\nwith [lines] (and) {braces} é\n");
    } else {
      EXPECT_NE(text.find('\n'), std::string::npos) << text << " -> " << std::get<std::string>(built);  // only a line break fails both forms
    }
  }
}

TEST(SearchMatcher, NoMatchSpansALineFeed) {
  Matcher m = matcher_of("a\\sb");
  EXPECT_FALSE(m.find("a\nb"));
  Matcher any = matcher_of("a[^x]b");
  EXPECT_FALSE(any.find("a\nb"));
  Matcher anchored = matcher_of("^b$");
  auto at = anchored.find("a\nb\nc");
  ASSERT_TRUE(at);
  EXPECT_EQ(at->first, 2u);
}

TEST(SearchGlob, WholePathsStarCrossesSlashes) {
  struct Case {
    const char* glob;
    const char* path;
    bool matches;
  } cases[] = {
      {"*.py", "a.py", true},          {"*.py", "a/b/c.py", true},     {"src/*.py", "src/a/b.py", true},
      {"src/*.py", "lib/src/a.py", false}, {"*.PY", "a.py", false},    {"a\\*b", "a*b", true},
      {"a\\*b", "axb", false},         {"doc?.md", "docs.md", true},   {"[ab].txt", "b.txt", true},
      {"[!ab].txt", "b.txt", false},   {"src/**/x.rs", "src/x.rs", true}, {"*.toml", "Cargo.toml", true},
  };
  for (const Case& c : cases) {
    auto g = search_glob(c.glob);
    ASSERT_TRUE(g) << c.glob;
    EXPECT_EQ(g->matches(c.path), c.matches) << c.glob << " on " << c.path;
  }
  EXPECT_FALSE(search_glob("a["));
  EXPECT_FALSE(search_glob("a\\"));
}

std::string lines_text(std::size_t n, std::string_view mark, std::size_t every) {
  std::string s;
  for (std::size_t i = 1; i <= n; ++i) s += (i % every == 0 ? std::string(mark) : "other") + " " + std::to_string(i) + "\n";
  return s;
}

TEST(SearchBytes, ContextBreaksAndTheKeptFifty) {
  FileFindings f;
  search_bytes(matcher_of("hit"), lines_text(20, "hit", 7), 1, f);
  EXPECT_EQ(f.count, 2u);
  std::vector<std::pair<std::size_t, FoundLine::Kind>> got;
  for (const auto& e : f.entries) got.emplace_back(e.line, e.kind);
  using K = FoundLine::Kind;
  EXPECT_EQ(got, (std::vector<std::pair<std::size_t, K>>{
                     {6, K::Context}, {7, K::Match}, {8, K::Context}, {0, K::Break}, {13, K::Context}, {14, K::Match}, {15, K::Context}}));
  EXPECT_EQ(f.entries[1].text, "hit 7");

  FileFindings many;
  search_bytes(matcher_of("hit"), lines_text(120, "hit", 1), 2, many);
  EXPECT_EQ(many.count, 120u);
  std::size_t kept = 0;
  for (const auto& e : many.entries) kept += e.kind == K::Match;
  EXPECT_EQ(kept, 50u);
  EXPECT_EQ(many.entries.back().line, 50u);  // the 51st match is not kept, nor context after it

  FileFindings crlf;
  search_bytes(matcher_of("foo$"), "foo\r\nbar\r\nfoo", 0, crlf);
  EXPECT_EQ(crlf.count, 2u);
  EXPECT_EQ(crlf.entries[0].text, "foo");

  FileFindings adjacent;
  search_bytes(matcher_of("x"), "x\nx\na\n", 3, adjacent);
  EXPECT_EQ(adjacent.entries.size(), 3u);  // two matches and one line after, no break

  FileFindings anchors;
  search_bytes(matcher_of("^"), "a\nb\n", 0, anchors);
  EXPECT_EQ(anchors.count, 2u);  // no line after the last line feed
}

TEST(SearchNotes, RestAndReadNotes) {
  EXPECT_EQ(search_rest_note(70, "lines", {{"big.txt", 70}}),
            "(70 more lines in big.txt; narrow the search with \"in\", a folder or a pattern such as \"*.txt\")\n");
  std::vector<std::pair<std::string, std::uint64_t>> files;
  for (int i = 1; i <= 7; ++i) files.emplace_back("f" + std::to_string(i) + ".go", i);
  EXPECT_EQ(search_rest_note(28, "lines", files),
            "(28 more lines in 7 files: f7.go (7), f6.go (6), f5.go (5), f4.go (4), f3.go (3) and 2 more files; narrow "
            "the search with \"in\", a folder or a pattern such as \"*.go\")\n");
  EXPECT_EQ(search_rest_note(3, "file names", {{"a.d/b", 1}}),
            "(3 more file names; narrow the search with \"in\", a folder or a pattern such as \"*.rs\")\n");
  EXPECT_FALSE(search_read_paths_note({"a"}));
  EXPECT_EQ(search_read_paths_note({"a", "b\"c"}), "To read these files in one step: read with \"paths\": [\"a\", \"b\\\"c\"]\n");
  EXPECT_EQ(search_line_text("  x  ", false), "x");
  EXPECT_EQ(search_line_text("  x  ", true), "  x");
  EXPECT_EQ(search_line_text(std::string(201, 'y'), false), std::string(200, 'y') + " …");
}

class SearchTool : public ::testing::Test {
 protected:
  SearchTool() {
    ctx_.project = std::filesystem::canonical(dir_.path());
    task_.tools = &ctx_;
    task_.global_excludes = dir_.path() / "no-global-excludes";
    task_.threads = 3;
  }
  tools::ToolReply run(nlohmann::json args) { return search_tool_run(task_, args); }

  testing::TempDir dir_;
  tools::ToolContext ctx_;
  SearchTask task_;
};

TEST_F(SearchTool, LinesWithContextAndTheReadNote) {
  dir_.write("src/a.rs", "one\nfn parse() {}\nthree\n");
  dir_.write("src/b.rs", "x\ny\nlet p = parse(1);\n");
  dir_.write("README.md", "nothing here\n");
  auto r = run({{"text", "parse"}, {"context", 1}});
  EXPECT_TRUE(r.ok);
  EXPECT_EQ(r.text,
            "src/a.rs-1- one\nsrc/a.rs:2: fn parse() {}\nsrc/a.rs-3- three\n--\n"
            "src/b.rs-2- y\nsrc/b.rs:3: let p = parse(1);\n"
            "To read these files in one step: read with \"paths\": [\"src/a.rs\", \"src/b.rs\"]\n");
  EXPECT_EQ(r.summary, "searched for \"parse\": 2 lines");
  auto one = run({{"text", "three"}});
  EXPECT_EQ(one.text, "src/a.rs:3: three\n");
}

TEST_F(SearchTool, RefusalsAndThePlainTextNote) {
  dir_.write("a.rs", "fn parse(x)\n");
  for (nlohmann::json args : {nlohmann::json{{"text", ""}}, nlohmann::json::object(), nlohmann::json{{"text", 5}}}) {
    auto r = run(args);
    EXPECT_FALSE(r.ok);
    EXPECT_EQ(r.text, "search needs text");
  }
  auto missing = run({{"text", "x"}, {"in", " nope "}});
  EXPECT_FALSE(missing.ok);
  EXPECT_EQ(missing.text, "nope doesn't exist");
  auto plain = run({{"text", "fn parse("}});
  EXPECT_TRUE(plain.ok);
  EXPECT_EQ(plain.text, "(not a valid regular expression: searched for it as plain text)\na.rs:1: fn parse(x)\n");
  auto none = run({{"text", "zzz"}});
  EXPECT_EQ(none.text, "no lines match \"zzz\"\n");
  EXPECT_EQ(none.summary, "searched for \"zzz\": 0 lines");
  auto bad = run({{"text", "a\nb"}});
  EXPECT_FALSE(bad.ok);
  EXPECT_TRUE(bad.text.starts_with("\"a\\nb\" can't be searched for: ")) << bad.text;
}

TEST_F(SearchTool, WhatTheWalkLeavesOut) {
  dir_.write(".gitignore", "ignored/\n");
  dir_.write("ignored/x.txt", "needle\n");
  dir_.write(".hidden/y.txt", "needle\n");
  dir_.write(".git/config", "needle\n");
  dir_.write(".env", "needle\n");
  dir_.write("big.log", std::string(3 * 1024 * 1024, 'a') + "\nneedle\n");
  dir_.write("bin.dat", std::string("\0needle\n", 8));
  dir_.write("kept/secret.txt", "needle\n");
  dir_.write("kept/other.txt", "needle\n");
  dir_.write("ok.txt", "needle\n");
  std::filesystem::create_symlink(dir_.path() / "ok.txt", dir_.path() / "link.txt");
  task_.kept_from_agent = [](const std::filesystem::path& p) { return p.parent_path().filename() == "kept"; };
  auto r = run({{"text", "needle"}});
  EXPECT_EQ(r.text,
            "(2 files the person's permissions keep from you unasked weren't searched)\n"
            ".hidden/y.txt:1: needle\nok.txt:1: needle\n"
            "To read these files in one step: read with \"paths\": [\".hidden/y.txt\", \"ok.txt\"]\n");
  auto names = run({{"text", "env"}, {"names", true}});
  EXPECT_EQ(names.text, ".env\n");
  EXPECT_EQ(names.summary, "searched for \"env\": 1 file names");
}

TEST_F(SearchTool, NamesByGlobAndInPatterns) {
  dir_.write("Cargo.toml", "");
  dir_.write("crates/x/Cargo.toml", "");
  dir_.write("src/deep/m.py", "import os\n");
  dir_.write("m.py", "import os\n");
  auto names = run({{"text", "*.toml"}, {"names", true}});
  EXPECT_EQ(names.text,
            "Cargo.toml\ncrates/x/Cargo.toml\n"
            "To read these files in one step: read with \"paths\": [\"Cargo.toml\", \"crates/x/Cargo.toml\"]\n");
  auto in_src = run({{"text", "import"}, {"in", "src/*.py"}});
  EXPECT_EQ(in_src.text, "src/deep/m.py:1: import os\n");
  auto in_folder = run({{"text", "import"}, {"in", "src"}});
  EXPECT_EQ(in_folder.text, "src/deep/m.py:1: import os\n");
  auto in_file = run({{"text", "import"}, {"in", "m.py"}});
  EXPECT_EQ(in_file.text, "m.py:1: import os\n");
  auto outside = run({{"text", "import"}, {"in", "/etc"}});
  EXPECT_FALSE(outside.ok);
}

TEST_F(SearchTool, ManyMatchesAreCutWithTheRestNote) {
  dir_.write("big.txt", lines_text(120, "hit", 1));
  auto r = run({{"text", "hit"}});
  EXPECT_EQ(r.summary, "searched for \"hit\": 120 lines");
  EXPECT_NE(r.text.find("big.txt:50: hit 50\n(70 more lines in big.txt; narrow the search with \"in\", a folder or a "
                        "pattern such as \"*.txt\")\n"),
            std::string::npos)
      << r.text;
  EXPECT_EQ(r.text.find("big.txt:51:"), std::string::npos);
  // Long lines stop the answer at about 6,000 bytes.
  dir_.write("wide.txt", lines_text(40, "hit" + std::string(190, 'w'), 1));
  auto wide = run({{"text", "hitw"}});
  std::size_t shown_lines = static_cast<std::size_t>(std::count(wide.text.begin(), wide.text.end(), '\n')) - 1;
  EXPECT_LT(shown_lines, 40u);
  EXPECT_NE(wide.text.find("more lines in wide.txt"), std::string::npos);
}

// Every file's count, past the 50 findings the answer shows, over the files the
// tool itself would search; the words of a text that can't be searched for.
TEST_F(SearchTool, LineCountsFileByFileAsTheToolCounts) {
  dir_.write("big.txt", lines_text(120, "hit", 1));
  dir_.write("src/a.rs", "hit\nmiss\nhit hit\n");
  dir_.write("src/none.rs", "miss\n");
  dir_.write(".gitignore", "ignored/\n");
  dir_.write("ignored/x.txt", "hit\n");
  dir_.write("bin.dat", std::string("\0hit\n", 5));
  auto counts = search_line_counts(task_, "hit");
  using Counts = std::vector<std::pair<std::string, std::uint64_t>>;
  ASSERT_TRUE(std::holds_alternative<Counts>(counts));
  EXPECT_EQ(std::get<Counts>(counts), (Counts{{"big.txt", 120}, {"src/a.rs", 2}}));
  auto bad = search_line_counts(task_, "a\nb");
  ASSERT_TRUE(std::holds_alternative<std::string>(bad));
  EXPECT_FALSE(std::get<std::string>(bad).empty());
}

TEST_F(SearchTool, Definitions) {
  dir_.write("docs/a.md", "# parse\n");
  auto none = run({{"text", "parse"}, {"defs", true}, {"in", "docs"}});
  EXPECT_EQ(none.text,
            "no definitions match \"parse\"\n(definitions are read from Rust, Python, TypeScript, JavaScript, Go, Java "
            "and Ruby files, and there are none here; search the text instead)\n");
  dir_.write("lib/p.py", "class Parser:\n    def parse_all(self):\n        pass\n\ndef other():\n    pass\n");
  auto found = run({{"text", "pars"}, {"defs", true}});
  EXPECT_EQ(found.text, "lib/p.py:1: class Parser:\nlib/p.py:2: def parse_all(self):  (in class Parser)\n");
  EXPECT_EQ(found.summary, "searched for \"pars\": 2 definitions");
  dir_.write("src/lib.rs", "struct Parser;\nimpl Parser {\n    fn parse(&self) {}\n}\n");
  dir_.write("web/a.ts", "export const parseAll = (x: string) => x;\n");
  auto rust = run({{"text", "^parse"}, {"defs", true}, {"in", "src"}});
  EXPECT_EQ(rust.text, "src/lib.rs:1: struct Parser;\nsrc/lib.rs:3: fn parse(&self)  (in impl Parser)\n");
  // A name equal to the search text comes first, the others by their line text.
  auto exact = run({{"text", "parse"}, {"defs", true}, {"in", "src"}});
  EXPECT_EQ(exact.text, "src/lib.rs:3: fn parse(&self)  (in impl Parser)\nsrc/lib.rs:1: struct Parser;\n");
  auto ts = run({{"text", "^parseall$"}, {"defs", true}, {"in", "*.ts"}});
  EXPECT_EQ(ts.text, "web/a.ts:1: export const parseAll = (x: string) =>\n");
}

}  // namespace
}  // namespace tovrin::search
