// Tests of loose matching: each strategy, re-indenting relations, adapted replacements.
#include "cli/agent/tools/matchers.hpp"

#include <gtest/gtest.h>

#include "cli/agent/tools/lines.hpp"

namespace tovrin::tools {
namespace {

std::vector<std::string> texts_at(std::string_view file, const std::vector<Place>& places) {
  std::vector<std::string> out;
  for (auto p : places) out.emplace_back(file.substr(p.start, p.end - p.start));
  return out;
}

TEST(Reindent, InfersEachRelationAndCarriesItOver) {
  struct Case {
    std::vector<IndentPair> pairs;
    Reindent::Kind kind;
    std::vector<std::string> in, out;
  };
  std::vector<Case> cases = {
      {{{"", "        "}, {"    ", "            "}}, Reindent::Kind::AddPrefix, {"  x", "   "}, {"          x", ""}},
      {{{"        ", "    "}, {"            ", "        "}}, Reindent::Kind::RemovePrefix, {"  x"}, {"x"}},
      {{{"    ", "\t"}, {"        ", "\t\t"}}, Reindent::Kind::Levels, {"            x", "      y"}, {"\t\t\tx", "      y"}},
      {{{"  ", "\t"}, {"    ", "\t\t"}}, Reindent::Kind::Levels, {"      x"}, {"\t\t\tx"}},
      {{{"\t", "    "}, {"\t\t", "        "}}, Reindent::Kind::Levels, {"\t\t\tx"}, {"            x"}},
      {{{"", "    "}, {"  ", "  "}, {"\t", "\t"}}, Reindent::Kind::FirstLine, {"a", "b"}, {"    a", "b"}},
      {{{"  ", "  "}}, Reindent::Kind::None, {" x"}, {" x"}},
      {{{"  ", "   "}, {"    ", "      "}}, Reindent::Kind::None, {" x"}, {" x"}},
  };
  for (auto& c : cases) {
    Reindent r = infer_reindent(c.pairs);
    EXPECT_EQ(r.kind, c.kind);
    apply_reindent(r, c.in);
    EXPECT_EQ(c.in, c.out);
  }
  Reindent levels = infer_reindent({{"  ", "\t"}, {"    ", "\t\t"}});
  EXPECT_EQ(levels.width, 2u);
}

TEST(Reindent, IndentPairsAreTheSameForOwnedAndBorrowedLines) {
  const std::vector<std::string> model = {"  a", "", "    b", "\tc", "d"};
  const std::vector<std::string> file = {"      a", "x", " \t ", "        b", "e"};
  const std::vector<std::string_view> model_views(model.begin(), model.end());
  const std::vector<std::string_view> file_views(file.begin(), file.end());
  // Lines 1 and 2 pair with nothing: one side is empty or white space only.
  const std::vector<IndentPair> want = {{"  ", "      "}, {"\t", "        "}, {"", ""}};
  EXPECT_EQ(indent_pairs(model_views, file_views, 0, 5), want);
  EXPECT_EQ(indent_pairs(model, file, 0, 5), want);
  EXPECT_EQ(indent_pairs(model, file_views, 0, 5), want);
  EXPECT_EQ(indent_pairs(model, file, 1, 3), std::vector<IndentPair>{});
}

TEST(LooseMatches, EachStrategyFindsWhatItTolerates) {
  struct Case {
    int strategy;
    std::string file, old;
    std::vector<std::string> found;
  };
  std::vector<Case> cases = {
      {0, "a\n    x = 1;  \n    y = 2;\nb", "x = 1;\ny = 2;", {"    x = 1;  \n    y = 2;"}},
      {1, "say(\u201chi\u201d) \u2014 ok\n", "say(\"hi\") - ok", {"say(\u201chi\u201d) \u2014 ok"}},
      {0, "say(\u201chi\u201d)\n", "say(\"hi\")", {}},
      {2, "fn a() {\n  let x = 1;\n  let y = 2;\n}\n", "fn a() {\n  let x = 10;\n  let y = 2;\n}", {"fn a() {\n  let x = 1;\n  let y = 2;\n}"}},
      {2, "a\nb\n", "a\nb", {}},
      {3, "call(a,\t  b) and more\n", "call(a, b)", {"call(a,\t  b)"}},
      {3, "xcall(a, b)\n", "call(a, b)", {}},
      // A vowel sign is a word character (Alphabetic): no match starts right after one.
      {3, "\u0915\u093F\u0915 x\n", "\u0915 x", {}},
      {4, "        if x:\n            go()\n", "    if x:\n        go()", {"        if x:\n            go()"}},
      {5, "a\nb\n", "a\\nb", {"a\nb"}},
      {6, "x\ny\n", "\nx\ny\n", {"x\ny"}},
      {7, "start\n one\n two\n zzz\nend\n", "start\n one\n two\n qqq\nend", {"start\n one\n two\n zzz\nend"}},
      {7, "start\n one\n zzz\n yyy\nend\n", "start\n one\n two\n qqq\nend", {}},
      // Folding works both ways round.
      {1, "say(\"hi\") - ok\n", "say(\u201chi\u201d) \u2014 ok", {"say(\"hi\") - ok"}},
      // Only the first line like the last old line closes a block, even when
      // a later one would give the better size.
      {2, "f\nx\nl\n1\n2\n3\n4\n5\nl\n", "f\n1\n2\n3\n4\n5\n6\nl", {}},
      {2, "f\nabc\nl\nf\nabd\nl\n", "f\nabd\nl", {"f\nabc\nl", "f\nabd\nl"}},
      {2, "f\nabc\nl\nf\nzzz\nl\n", "f\nabc\nl", {"f\nabc\nl"}},
      // A block one line short is a candidate, but not in a file of fewer
      // lines than the old text.
      {2, "f\nx\nl\nq", "f\nx\ny\nl", {"f\nx\nl"}},
      {2, "f\nx\nl", "f\nx\ny\nl", {}},
      // Words spread over lines differently.
      {3, "a\nb c\n", "a b\nc", {"a\nb c"}},
      // A blank line of spaces matches only the same spaces.
      {4, "        a\n  \n        b\n", "    a\n  \n    b", {"        a\n  \n        b"}},
      {4, "        a\n\n        b\n", "    a\n  \n    b", {}},
      // Middle lines blank on both sides agree.
      {7, "s\n  \n\ne\n", "s\n\n\ne", {"s\n  \n\ne"}},
  };
  for (const auto& c : cases)
    EXPECT_EQ(texts_at(c.file, find_loose_matches(c.strategy, c.file, c.old)), c.found)
        << "strategy " << c.strategy << " on " << c.old;
  for (int s = 0; s < 8; ++s) EXPECT_TRUE(find_loose_matches(s, "  \n", "  \n").empty());
}

TEST(LooseMatches, NarrowerPlacesWin) {
  std::string file = "x\n";
  EXPECT_EQ(texts_at(file, find_loose_matches(6, file, "\nx\n")), (std::vector<std::string>{"x"}));
}

TEST(AdaptReplacement, ReindentsUnescapesAndDropsBlankEdges) {
  std::string file = "        if x:\n            go()\n";
  Place p{0, file.size() - 1};
  auto a = adapt_replacement(4, file, p, "    if x:\n        go()", "    if x:\n        stop()");
  EXPECT_EQ(a.text, "        if x:\n            stop()");
  EXPECT_TRUE(a.reindented);
  EXPECT_TRUE(a.starts_ignored);

  std::string f2 = "a\nb";
  auto b = adapt_replacement(5, f2, Place{0, 3}, "a\\nb", "a\\nc");
  EXPECT_EQ(b.text, "a\nc");
  EXPECT_TRUE(b.unescaped);

  std::string f3 = "x\ny";
  auto c = adapt_replacement(6, f3, Place{0, 3}, "\nx\ny\n", "\nx\nz\n");
  EXPECT_EQ(c.text, "x\nz");

  // The old text's trailing spaces, missing at the place, go from the new text.
  std::string f4 = "x\n";
  auto d = adapt_replacement(6, f4, Place{0, 1}, "x  ", "y  ");
  EXPECT_EQ(d.text, "y");
}

TEST(LineHelpers, SimilarityBoundariesAndUnescape) {
  EXPECT_DOUBLE_EQ(line_similarity("abc", "abd"), 1.0 - 1.0 / 3);
  EXPECT_DOUBLE_EQ(line_similarity("  ", ""), 1.0);
  EXPECT_DOUBLE_EQ(line_similarity(" ", "x"), 0.0);
  EXPECT_DOUBLE_EQ(line_similarity("  abc ", "abc"), 1.0);
  for (auto [a, b] : std::vector<std::pair<std::string, std::string>>{
           {"abc", "abd"}, {"kitten", "sitting"}, {"let x = 1;", "let y = 2;"}, {"abcdefgh", "abcdefgx"},
           {"", ""}, {"same", "same"}, {"abcd", "bcde"}, {"\u00e9t\u00e9", "ete"}}) {
    double full = line_similarity(a, b);
    auto bounded = line_similarity_at_least(a, b, 0.75);
    if (full >= 0.75) {
      ASSERT_TRUE(bounded) << a << " " << b;
      EXPECT_DOUBLE_EQ(*bounded, full) << a << " " << b;
    } else {
      EXPECT_FALSE(bounded) << a << " " << b;
    }
  }
  EXPECT_TRUE(at_word_boundaries("a b", 2, 3));
  EXPECT_FALSE(at_word_boundaries("ab", 1, 2));
  EXPECT_TRUE(at_word_boundaries("a.b", 1, 2));
  EXPECT_TRUE(at_word_boundaries("ab", 1, 1));
  // Alphabetic by Unicode, marks included: U+093F after U+0915, U+0345 after a Greek letter.
  EXPECT_FALSE(at_word_boundaries("\u0915\u093F\u0915", 6, 9));
  EXPECT_FALSE(at_word_boundaries("\u03B1\u0345\u03B2", 4, 6));
  EXPECT_TRUE(at_word_boundaries("\u0915\u0964\u0915", 6, 9));  // a danda is no word character
  EXPECT_EQ(unescape_copied_text("a\\n\\t\\\"\\q\\"), "a\n\t\"\\q\\");
  EXPECT_EQ(quoted_form("a\"\\\t\x01"), "\"a\\\"\\\\\\t\\u{1}\"");
}

}  // namespace
}  // namespace tovrin::tools
