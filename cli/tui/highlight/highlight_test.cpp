// The tree-sitter highlighter: capture names to highlights, the ten
// configurations, injections and locals, and the shape of its events.
#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "cli/tui/highlight/highlight.hpp"

extern "C" const TSLanguage* tree_sitter_python();

namespace tovrin::tui::highlight {
namespace {

// The code with each highlight written around its text as "[name|text]".
std::string marked(const HighlightConfig& config, std::string_view code, const InjectionLookup& lookup) {
  const auto events = highlight_events(config, code, lookup);
  if (!events) return "<none>";
  std::string out;
  for (const HighlightEvent& e : *events) {
    switch (e.kind) {
      case HighlightEvent::Kind::start: out += "[" + std::string(HIGHLIGHT_NAMES[e.highlight]) + "|"; break;
      case HighlightEvent::Kind::end: out += "]"; break;
      case HighlightEvent::Kind::source: out += code.substr(e.from, e.to - e.from); break;
    }
  }
  return out;
}

const HighlightConfig& config_of(CodeLanguage language) {
  const HighlightConfig* config = highlight_configs().get(language);
  EXPECT_NE(config, nullptr) << code_language_name(language);
  return *config;
}

TEST(HighlightNames, CaptureNamesCountByTheirParts) {
  struct Case {
    std::string_view capture;
    std::optional<std::string_view> want;
  };
  const Case cases[] = {
      {"function.method", "function"},
      {"punctuation.bracket", "punctuation"},
      {"constant.builtin", "constant"},
      {"keyword.operator", "keyword"},
      {"variable.builtin", "variable.builtin"},
      {"string.special.key", "string"},
      {"type.builtin", "type"},
      {"variable", std::nullopt},
      {"variable.parameter", std::nullopt},
      {"_name", std::nullopt},
      {"", std::nullopt},
      {"functional", std::nullopt},
  };
  for (const Case& c : cases) {
    const auto got = highlight_name_for_capture(c.capture);
    if (!c.want) {
      EXPECT_FALSE(got) << c.capture;
      continue;
    }
    ASSERT_TRUE(got) << c.capture;
    EXPECT_EQ(HIGHLIGHT_NAMES[*got], *c.want) << c.capture;
  }
}

TEST(HighlightConfigs, AllTenBuildOnceAndEmbeddedNamesAreExact) {
  const HighlightConfigs* first = nullptr;
  std::vector<std::thread> threads;
  std::vector<const HighlightConfigs*> seen(4);
  for (std::size_t i = 0; i < seen.size(); ++i) threads.emplace_back([&seen, i] { seen[i] = &highlight_configs(); });
  for (auto& t : threads) t.join();
  first = &highlight_configs();
  for (const auto* s : seen) EXPECT_EQ(s, first);
  for (std::size_t i = 0; i < kCodeLanguageCount; ++i) {
    const auto language = static_cast<CodeLanguage>(i);
    const HighlightConfig* config = first->get(language);
    ASSERT_NE(config, nullptr) << code_language_name(language);
    EXPECT_EQ(highlight_config_name(*config), code_language_name(language));
  }
  struct Case {
    std::string_view name;
    const HighlightConfig* want;
  };
  const Case cases[] = {
      {"js", first->get(CodeLanguage::javascript)},   {"javascript", first->get(CodeLanguage::javascript)},
      {"ts", first->get(CodeLanguage::typescript)},   {"typescript", first->get(CodeLanguage::typescript)},
      {"css", first->get(CodeLanguage::css)},         {"html", first->get(CodeLanguage::html)},
      {"JS", nullptr},                                {"rust", nullptr},
      {"regex", nullptr},                             {"jsdoc", nullptr},
      {"tsx", nullptr},                               {"", nullptr},
  };
  for (const Case& c : cases) EXPECT_EQ(injection_config(c.name), c.want) << c.name;
}

TEST(HighlightConfigs, AQueryThatDoesNotBuildLeavesNoConfiguration) {
  EXPECT_EQ(highlight_config_new(tree_sitter_python(), "python", "(no_such_node) @keyword", "", ""), nullptr);
  EXPECT_EQ(highlight_config_new(tree_sitter_python(), "python", "\"def\" @keyword", "(unclosed", ""), nullptr);
  // Empty queries build: such a configuration highlights nothing.
  const auto empty = highlight_config_new(tree_sitter_python(), "python", "", "", "");
  ASSERT_NE(empty, nullptr);
  EXPECT_EQ(marked(*empty, "def f(): pass", nullptr), "def f(): pass");
  const auto own = highlight_config_new(tree_sitter_python(), "python", "\"def\" @keyword (comment) @comment", "", "");
  ASSERT_NE(own, nullptr);
  EXPECT_EQ(marked(*own, "def f(): pass  # x", nullptr), "[keyword|def] f(): pass  [comment|# x]");
}

TEST(HighlightConfigs, PredicatesDecideWhichPatternsMatch) {
  // The last pattern that matches a node and names a highlight wins; a failing
  // predicate, or a capture that names none, leaves the node to an earlier one.
  const auto own = highlight_config_new(tree_sitter_python(), "python",
                                        "(identifier) @string\n"
                                        "((identifier) @keyword (#not-eq? @keyword \"skip\"))\n"
                                        "((identifier) @constant (#match? @constant \"^[A-Z][A-Z_]*$\"))\n"
                                        "((identifier) @function (#eq? @function \"main\"))\n"
                                        "((identifier) @type (#any-of? @type \"int\" \"str\"))\n"
                                        "((identifier) @variable (#eq? @variable \"plain\"))\n",
                                        "", "");
  ASSERT_NE(own, nullptr);
  EXPECT_EQ(marked(*own, "MAX main int x skip plain", nullptr),
            "[constant|MAX] [function|main] [type|int] [keyword|x] [string|skip] [keyword|plain]");
}

TEST(HighlightEvents, EveryByteOnceInOrderAndBalanced) {
  struct Case {
    CodeLanguage language;
    std::string_view code;
  };
  const Case cases[] = {
      {CodeLanguage::html, "<p class=\"a\">x &amp; y</p>\n<script>let a = `b`;</script><style>p { color: red }</style>"},
      {CodeLanguage::css, "a:hover { margin: 0 auto !important; } /* c */"},
      {CodeLanguage::javascript, "const f = (a) => <div className=\"x\">{a}</div>; // done\ncss`a { b: c }`"},
      {CodeLanguage::typescript, "interface A { b: number }\nfunction f<T>(x: T): T { return x; }"},
      {CodeLanguage::tsx, "export const A = (): JSX.Element => <span>{1}</span>;"},
      {CodeLanguage::python, "def f(a: int) -> str:\n    \"\"\"doc\n    more\"\"\"\n    return f'{a}'\n"},
      {CodeLanguage::rust, "fn main() { println!(\"{}\", 1u8); let x: Vec<u8> = vec![]; }"},
      {CodeLanguage::go, "package main\nfunc main() { fmt.Println(\"hi\", 0x1F) }"},
      {CodeLanguage::java, "class A { @Override public String toString() { return \"a\"; } }"},
      {CodeLanguage::ruby, "def f(a)\n  a.each { |x| puts x }\nend"},
      {CodeLanguage::rust, ""},
      {CodeLanguage::python, "def (((\n\xff\xfe broken"},
  };
  for (const Case& c : cases) {
    const auto events = highlight_events(config_of(c.language), c.code, injection_config);
    ASSERT_TRUE(events) << c.code;
    std::size_t at = 0;
    int open = 0;
    bool any_start = false;
    for (const HighlightEvent& e : *events) {
      if (e.kind == HighlightEvent::Kind::source) {
        EXPECT_EQ(e.from, at) << c.code;
        EXPECT_LT(e.from, e.to) << c.code;
        at = e.to;
      } else if (e.kind == HighlightEvent::Kind::start) {
        ++open;
        any_start = true;
        EXPECT_LT(e.highlight, HIGHLIGHT_NAMES.size());
      } else {
        --open;
        EXPECT_GE(open, 0) << c.code;
      }
    }
    EXPECT_EQ(at, c.code.size()) << c.code;
    EXPECT_EQ(open, 0) << c.code;
    if (!c.code.empty()) {
      EXPECT_TRUE(any_start) << c.code;
    }
  }
}

TEST(HighlightInjections, EmbeddedLanguagesTakeTheirOwnGrammar) {
  const HighlightConfig& html = config_of(CodeLanguage::html);
  // A script element's text is JavaScript and a style element's CSS.
  const std::string page = marked(html, "<script>let a = 1;</script><style>p { color: red; }</style>", injection_config);
  EXPECT_NE(page.find("[keyword|let]"), std::string::npos) << page;
  EXPECT_NE(page.find("[number|1]"), std::string::npos) << page;
  EXPECT_NE(page.find("[property|color]"), std::string::npos) << page;
  EXPECT_NE(page.find("[tag|script]"), std::string::npos) << page;
  // Without a configuration for the embedded name, the host's highlighting stays.
  const std::string bare = marked(html, "<script>let a = 1;</script>", nullptr);
  EXPECT_EQ(bare.find("[keyword|let]"), std::string::npos) << bare;
  EXPECT_NE(bare.find("[tag|script]"), std::string::npos) << bare;

  // A template tagged css is CSS; the substitution inside it stays JavaScript.
  const HighlightConfig& js = config_of(CodeLanguage::javascript);
  const std::string tagged = marked(js, "css`p { color: red; } a { margin: ${m}; }`", injection_config);
  EXPECT_NE(tagged.find("[property|color]"), std::string::npos) << tagged;
  EXPECT_NE(tagged.find("[punctuation|${]m[punctuation|}]"), std::string::npos) << tagged;
  EXPECT_EQ(marked(js, "css`p { color: red; }`", nullptr).find("[property|color]"), std::string::npos);
  // Regular expressions ask for a language there is none of: JavaScript's highlighting stays.
  const std::string regex = marked(js, "const r = /a+b/g;", injection_config);
  EXPECT_NE(regex.find("[keyword|const]"), std::string::npos) << regex;
  EXPECT_NE(regex.find("a+b"), std::string::npos) << regex;

  // Rust macro bodies ask for "rust", which no embedded name gives.
  const HighlightConfig& rust = config_of(CodeLanguage::rust);
  const std::string with_lookup = marked(rust, "println!(\"{}\", x);", injection_config);
  EXPECT_EQ(with_lookup, marked(rust, "println!(\"{}\", x);", nullptr));
}

TEST(HighlightInjections, LowerCaseJsxElementsAreTags) {
  for (const CodeLanguage language : {CodeLanguage::javascript, CodeLanguage::tsx}) {
    const std::string out = marked(config_of(language), "const a = <div>hi</div>;", injection_config);
    EXPECT_NE(out.find("[tag|div]"), std::string::npos) << code_language_name(language) << ": " << out;
  }
}

TEST(HighlightLocals, ALocalNameIsNotTakenForABuiltIn) {
  const HighlightConfig& js = config_of(CodeLanguage::javascript);
  // "console" is a built-in name, unless the code defines it itself.
  EXPECT_NE(marked(js, "console.log(1);", injection_config).find("[variable.builtin|console]"), std::string::npos);
  const std::string local = marked(js, "function f(console) { return console; }", injection_config);
  EXPECT_EQ(local.find("[variable.builtin|console]"), std::string::npos) << local;
}

}  // namespace
}  // namespace tovrin::tui::highlight
