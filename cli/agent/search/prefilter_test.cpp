// The literal prefilter: which expressions get one, and that it never hides a match
// (Unicode case folding of ASCII letters included).
#include "cli/agent/search/prefilter.hpp"

#include <gtest/gtest.h>

#include <algorithm>

#include "cli/agent/search/matcher.hpp"
#include "cli/agent/search/search.hpp"

namespace tovrin::search {
namespace {

std::unique_ptr<LiteralPrefilter> prefilter_of(std::string_view text) {
  PatternFacts facts = pattern_facts(text);
  return LiteralPrefilter::build(text, facts.pattern, !facts.has_upper_literal);
}

TEST(LiteralPrefilter, WhichExpressionsGetOne) {
  struct Case {
    const char* text;
    std::vector<std::string> literals;  // empty: no prefilter
  } cases[] = {
      {"mutex", {}},                // one literal: RE2 looks for it itself
      {"fn parse\\(", {}},          // one literal with an escape
      {"a.b", {}},                  // nothing required of two characters or more
      {"\\w+", {}},
      {"^#define [A-Z_]+ 0x", {"#define ", " 0x"}},
      {"\\w+_t\\s*\\*\\s*\\w+\\(", {"_t"}},
      {"foo|barbaz", {"barbaz", "foo"}},
      {"Mutex\\w*lock", {"lock", "mutex"}},  // lower-cased; scanned case-insensitively
      {"Ärger.*x", {}},              // a literal outside ASCII
      {"\\x41BC.*d", {}},            // a character given by number
      {"\\101BC.*d", {}},
  };
  for (const Case& c : cases) {
    auto p = prefilter_of(c.text);
    if (c.literals.empty()) {
      EXPECT_FALSE(p) << c.text;
      continue;
    }
    ASSERT_TRUE(p) << c.text;
    std::vector<std::string> got = p->literals();
    std::sort(got.begin(), got.end());
    std::vector<std::string> want = c.literals;
    std::sort(want.begin(), want.end());
    EXPECT_EQ(got, want) << c.text;
  }
  auto define = prefilter_of("^#define [A-Z_]+ 0x");
  EXPECT_FALSE(define->may_match("#include <x>\n#define A 1\n"));  // " 0x" is missing
  EXPECT_TRUE(define->may_match("x 0x\n#define A 1\n"));           // both, on other lines
}

TEST(LiteralPrefilter, NeverHidesAMatch) {
  // Expressions and texts drawn from letters with case partners outside ASCII (the
  // Kelvin sign folds with k, the long s with s), so a prefilter that folded case by
  // ASCII alone would fail here.
  const std::vector<std::string> pieces = {"k", "s", "K", "S", "e", "l", "in", ".", "\\w", "+", "*", "?", "|", "(", ")",
                                           "[ks]", "\\s", "_t", "^", "$", "x"};
  const std::vector<std::string> text_pieces = {"k", "K", "\u212A", "s", "S", "\u017F", "e", "l", "in", " ", "_t",
                                                "x", "\n", "é", "\r\n"};
  std::uint32_t seed = 7;
  auto next = [&] {
    seed = seed * 1103515245u + 12345u;
    return (seed >> 16) & 0x7fff;
  };
  std::size_t filtered = 0, rejected = 0;
  for (int i = 0; i < 4000; ++i) {
    std::string text;
    for (std::size_t n = 2 + next() % 6; n > 0; --n) text += pieces[next() % pieces.size()];
    auto built = build_matcher(text);
    auto* m = std::get_if<Matcher>(&built);
    if (!m) continue;
    bool has_prefilter = prefilter_of(text) != nullptr;
    filtered += has_prefilter;
    for (int j = 0; j < 20; ++j) {
      std::string hay;
      for (std::size_t n = next() % 12; n > 0; --n) hay += text_pieces[next() % text_pieces.size()];
      bool may = m->may_match(hay);
      if (m->find(hay)) {
        EXPECT_TRUE(may) << text << " on " << hay;
      }
      rejected += !may;
    }
  }
  EXPECT_GT(filtered, 100u);  // the draw does exercise the prefilter
  EXPECT_GT(rejected, 100u);
}

TEST(LiteralPrefilter, SearchFindsFoldedLettersThroughIt) {
  auto built = build_matcher("kelvin\\s+scale");
  ASSERT_TRUE(std::holds_alternative<Matcher>(built));
  FileFindings f;
  search_bytes(std::get<Matcher>(built), "a\n\u212Aelvin  \u017Fcale\n", 0, f);
  EXPECT_EQ(f.count, 1u);
  FileFindings none;
  search_bytes(std::get<Matcher>(built), "kelvin\nscale\n", 0, none);
  EXPECT_EQ(none.count, 0u);
  // A clone carries its own prefilter.
  Matcher copy = std::get<Matcher>(built).clone();
  EXPECT_FALSE(copy.may_match("no such words"));
  EXPECT_TRUE(copy.may_match("KELVIN SCALE"));
}

}  // namespace
}  // namespace tovrin::search
