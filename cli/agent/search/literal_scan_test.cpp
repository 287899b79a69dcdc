// The literal scan against a byte-by-byte search, and the matcher that hands only the
// lines holding a required literal to the expression against RE2 run over the whole
// text: the same first match, wherever it lies.
#include "cli/agent/search/literal_scan.hpp"

#include <gtest/gtest.h>
#include <re2/re2.h>

#include <cctype>
#include <string>
#include <vector>

#include "cli/agent/search/matcher.hpp"
#include "cli/agent/search/prefilter.hpp"
#include "cli/agent/search/search.hpp"

namespace tovrin::search {
namespace {

struct Draw {
  std::uint32_t seed;
  std::uint32_t next() {
    seed = seed * 1103515245u + 12345u;
    return (seed >> 16) & 0x7fff;
  }
};

std::size_t slow_find(std::string_view text, std::string_view literal, bool ignore_case, std::size_t from) {
  for (std::size_t p = from; p + literal.size() <= text.size(); ++p) {
    bool same = true;
    for (std::size_t i = 0; i < literal.size() && same; ++i) {
      const auto a = static_cast<unsigned char>(text[p + i]), b = static_cast<unsigned char>(literal[i]);
      same = ignore_case ? std::tolower(a) == std::tolower(b) : a == b;
    }
    if (same) return p;
  }
  return std::string_view::npos;
}

TEST(LiteralScan, WhatItCanLookFor) {
  struct Case {
    const char* literal;
    bool ignore_case;
    bool built;
  } cases[] = {
      {"mutex", true, true},
      {"#define ", true, true},
      {"Mutex", false, true},
      {"\xC3\x84rger", false, true},   // bytes outside ASCII, compared as they are
      {"\xC3\x84rger", true, false},   // their case can't be folded by ASCII
      {"lock", true, false},           // k: the Kelvin sign folds to it
      {"mask", true, false},           // s: so does the long s
      {"lock", false, true},           // case counts: k is only k
      {"", true, false},
  };
  for (const Case& c : cases) EXPECT_EQ(LiteralScan::build(c.literal, c.ignore_case).has_value(), c.built) << c.literal;
}

TEST(LiteralScan, FindsWhatAByteByByteSearchFinds) {
  // Texts of a few letters in both cases and line feeds, long enough to cross several
  // sixteen-byte steps, with the literal at every place from the first byte to the last.
  const std::vector<std::string> literals = {"x", "ab", "aB_", "mutex", "#define ", "0x", "abcabcabcabcabcabcab", "a\nb"};
  const std::string alphabet = "abcABC_x#d efinMUTEX0\n";
  Draw draw{11};
  for (const std::string& literal : literals)
    for (bool ignore_case : {true, false})
      for (int round = 0; round < 300; ++round) {
        auto scan = LiteralScan::build(literal, ignore_case);
        ASSERT_TRUE(scan) << literal;
        std::string text;
        for (std::size_t n = draw.next() % 70; n > 0; --n) text += alphabet[draw.next() % alphabet.size()];
        if (round % 3 == 0 && !text.empty()) text.insert(draw.next() % text.size(), literal);
        if (round % 7 == 0) text += literal;  // at the very end
        const std::size_t from = text.empty() ? 0 : draw.next() % (text.size() + 1);
        EXPECT_EQ(scan->find(text, from), slow_find(text, literal, ignore_case, from))
            << literal << (ignore_case ? " (any case) in " : " in ") << text << " from " << from;
      }
}

// The first match of `text`'s expression in `hay` as RE2 gives it over the whole text.
std::optional<std::pair<std::size_t, std::size_t>> plain_first_match(std::string_view text, std::string_view hay) {
  const PatternFacts facts = pattern_facts(text);
  RE2::Options options;
  options.set_encoding(RE2::Options::EncodingUTF8);
  options.set_case_sensitive(facts.has_upper_literal);
  options.set_never_nl(true);
  options.set_log_errors(false);
  const RE2 re("(?m)" + facts.pattern, options);
  if (!re.ok()) return std::nullopt;
  re2::StringPiece whole(hay.data(), hay.size()), match;
  if (!re.Match(whole, 0, whole.size(), RE2::UNANCHORED, &match, 1)) return std::nullopt;
  const auto start = static_cast<std::size_t>(match.data() - hay.data());
  return std::pair{start, start + match.size()};
}

TEST(LiteralScan, TheMatcherFindsTheFirstMatchAsTheWholeExpressionDoes) {
  // Expressions with required literals (and some without), anchors at the lines'
  // ends, capitals; texts of many lines, with the letters that fold outside ASCII.
  const std::vector<std::string> pieces = {"mutex", "lock", "_t", "x", "ab", "Ab", "^", "$", "\\w+", "\\s*", ".", "+",
                                           "|", "(", ")", "[ab]", "fn ", "\\(", "e"};
  const std::vector<std::string> hay_pieces = {"mutex", "MUTEX", "Mutex", "lock", "lo\u212A", "_t", "_T", "x", "ab",
                                               "AB", "fn ", "(", " ", "\n", "\r\n", "e", "\u017F", "é", "zz"};
  Draw draw{5};
  std::size_t with_literal = 0, found = 0;
  for (int i = 0; i < 3000; ++i) {
    std::string text;
    for (std::size_t n = 1 + draw.next() % 4; n > 0; --n) text += pieces[draw.next() % pieces.size()];
    auto built = build_matcher(text);
    auto* m = std::get_if<Matcher>(&built);
    if (!m || m->plain_text()) continue;
    const PatternFacts facts = pattern_facts(text);
    with_literal += required_literal_scan(text, facts.pattern, !facts.has_upper_literal).has_value();
    for (int j = 0; j < 10; ++j) {
      std::string hay;
      for (std::size_t n = draw.next() % 40; n > 0; --n) hay += hay_pieces[draw.next() % hay_pieces.size()];
      const auto want = plain_first_match(text, hay);
      EXPECT_EQ(m->find(hay), want) << text << " in " << hay;
      found += want.has_value();
    }
  }
  EXPECT_GT(with_literal, 500u);  // the draw does reach the scan
  EXPECT_GT(found, 3000u);
}

TEST(LiteralScan, CandidateLinesNearEachOtherAreMatchedTogether) {
  // Lines holding the literal close together, far apart and in long runs, most of
  // them no match: from every line's start, the first match is RE2's over the text.
  const std::vector<std::string> lines = {"#define LIMIT 0x10", "#define lower 0x10", "#define LIMIT 16",
                                          "  #define LIMIT 0x1", "#define A_B 0x", "#define", "int x;", ""};
  for (const char* text : {"^#define [A-Z_]+ 0x", "define [A-Z]+ 0x\\d$", "#define \\w+"}) {
    auto built = build_matcher(text);
    ASSERT_TRUE(std::holds_alternative<Matcher>(built)) << text;
    const Matcher& m = std::get<Matcher>(built);
    const PatternFacts facts = pattern_facts(text);
    RE2::Options options;
    options.set_case_sensitive(facts.has_upper_literal);
    options.set_never_nl(true);
    const RE2 re("(?m)" + facts.pattern, options);
    ASSERT_TRUE(re.ok());
    auto plain = [&](std::string_view hay, std::size_t from) -> std::optional<std::pair<std::size_t, std::size_t>> {
      re2::StringPiece whole(hay.data(), hay.size()), match;
      if (!re.Match(whole, from, whole.size(), RE2::UNANCHORED, &match, 1)) return std::nullopt;
      const auto start = static_cast<std::size_t>(match.data() - hay.data());
      return std::pair{start, start + match.size()};
    };
    Draw draw{11};
    for (int round = 0; round < 6; ++round) {
      std::string hay;
      std::vector<std::size_t> starts;
      std::size_t wanted_lines = 0;
      for (int n = 0; n < 300; ++n) {
        starts.push_back(hay.size());
        const std::uint32_t pick = draw.next() % 12;
        std::string line = pick < lines.size() ? lines[pick] : std::string(draw.next() % 700, 'p');
        if (plain(line, 0)) ++wanted_lines;
        hay += line;
        hay += round % 3 == 0 ? "\r\n" : "\n";
      }
      for (std::size_t from : starts)
        ASSERT_EQ(m.find(hay, from), plain(hay, from)) << text << " from " << from;
      FileFindings f;
      search_bytes(m, hay, 0, f);
      EXPECT_EQ(f.count, wanted_lines) << text;
    }
  }
}

TEST(LiteralScan, RequiredLiterals) {
  struct Case {
    const char* text;
    const char* literal;  // nullptr: none
  } cases[] = {
      {"mutex", "mutex"},
      {"Mutex", "mutex"},                      // lower-cased, looked for in any case
      {"^#define [A-Z_]+ 0x", "#define "},     // the longer of two required
      {"foo|barbaz", nullptr},                 // neither is required alone
      {"pthread_mutex_lock", "pthread_mutex_loc"},  // its longest part without a k or an s
      {"class", "cla"},
      {"ks", nullptr},
      {"\\w+_t\\s*\\*\\s*kiss\\(", "_t"},  // "kiss" has no part of two bytes
      {"\\w+_t\\s*\\*\\s*\\w+\\(", "_t"},
      {"x", nullptr},                          // shorter than the tree's literals
  };
  for (const Case& c : cases) {
    const PatternFacts facts = pattern_facts(c.text);
    auto scan = required_literal_scan(c.text, facts.pattern, !facts.has_upper_literal);
    if (!c.literal) {
      EXPECT_FALSE(scan) << c.text;
      continue;
    }
    ASSERT_TRUE(scan) << c.text;
    EXPECT_EQ(scan->literal(), c.literal) << c.text;
  }
  // Parts of a literal: none of two bytes or more, or the longest.
  EXPECT_FALSE(LiteralScan::build_within("sks"));
  EXPECT_EQ(LiteralScan::build_within("class_table")->literal(), "_table");
}

TEST(LiteralScan, SearchCountsLinesThroughIt) {
  auto built = build_matcher("mutex");
  ASSERT_TRUE(std::holds_alternative<Matcher>(built));
  // Matches in the first and last bytes, two on one line, one line ending in CR LF.
  const std::string bytes = "mutex a\nnone here\nMUTEX and Mutex\r\n" + std::string(40, '.') + "\nend mutex";
  FileFindings f;
  search_bytes(std::get<Matcher>(built), bytes, 0, f);
  EXPECT_EQ(f.count, 3u);
  ASSERT_EQ(f.entries.size(), 3u);
  EXPECT_EQ(f.entries[0].line, 1u);
  EXPECT_EQ(f.entries[1].line, 3u);
  EXPECT_EQ(f.entries[1].text, "MUTEX and Mutex");
  EXPECT_EQ(f.entries[2].line, 5u);
}

}  // namespace
}  // namespace tovrin::search
