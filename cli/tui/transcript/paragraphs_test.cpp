#include "cli/tui/transcript/paragraphs.hpp"

#include <gtest/gtest.h>

#include "base/text.hpp"

namespace tovrin::tui {
namespace {

std::vector<std::string> texts(const std::vector<WrappedLine>& lines) {
  std::vector<std::string> out;
  for (const WrappedLine& l : lines) out.push_back(spans_joined_text(l.left));
  return out;
}

std::size_t widest(const std::vector<WrappedLine>& lines, std::size_t from) {
  std::size_t w = 0;
  for (std::size_t i = from; i < lines.size(); ++i) w = std::max(w, text_display_width(spans_joined_text(lines[i].left)));
  return w;
}

const SpanLine kWords{{"alpha beta gamma delta epsilon zeta eta theta iota kappa lambda mu nu xi omicron pi rho "
                       "sigma tau upsilon phi chi psi omega",
                       ColourKind::Text}};

TEST(LabelledParagraph, LabelColumnsAndTail) {
  const auto cost = labelled_paragraph("cost", {{"a b", ColourKind::Text}}, {}, 60);
  EXPECT_EQ(texts(cost), (std::vector<std::string>{" cost  a b"}));
  EXPECT_EQ(cost[0].left[1], (StyledSpan{"cost  ", ColourKind::MutedBold}));
  EXPECT_EQ(texts(labelled_paragraph("checks", {{"a", ColourKind::Text}}, {}, 60)), (std::vector<std::string>{" checks a"}));

  const SpanLine tail{{"0123456789", ColourKind::Muted}};
  const auto lines = labelled_paragraph_2("cost", kWords, tail, 60);
  ASSERT_GE(lines.size(), 3u);
  EXPECT_EQ(lines[0].right, tail);
  EXPECT_TRUE(lines[1].right.empty());
  EXPECT_LE(text_display_width(spans_joined_text(lines[0].left)), 47u);
  EXPECT_GT(text_display_width(spans_joined_text(lines[0].left)), 40u);
  EXPECT_LE(widest(lines, 1), 59u);
  EXPECT_GT(widest(lines, 1), 50u);
  for (std::size_t i = 1; i < lines.size(); ++i) EXPECT_EQ(spans_joined_text(lines[i].left).substr(0, 7), "       ");

  // A tail glued with no-break spaces comes back with plain ones, as the body does.
  const auto glued = labelled_paragraph("cost", {{"a\u00A0b", ColourKind::Text}}, {{"3\u00A0steps", ColourKind::Muted}}, 60);
  EXPECT_EQ(glued[0].right, (SpanLine{{"3 steps", ColourKind::Muted}}));
  EXPECT_EQ(texts(glued), (std::vector<std::string>{" cost  a b"}));
}

TEST(ParagraphBuilders, MinimumWidthsOnNarrowPanes) {
  struct Case {
    std::vector<WrappedLine> lines;
    std::size_t width;
  };
  const Case cases[] = {
      {item_paragraph(kWords, 10), 17},
      {indented_paragraph(kWords, 10, 4), 14},
      {field_paragraph_10("label", kWords, 10), 21},
      {field_paragraph_15("label", kWords, 10), 32},
      {labelled_paragraph("cost", kWords, {}, 10), 17},
  };
  for (const Case& c : cases) {
    EXPECT_LE(widest(c.lines, 0), c.width);
    EXPECT_GE(widest(c.lines, 0), c.width - 3);
  }
  const auto field = field_paragraph_15("model", {{"a\u00A0b", ColourKind::Text}}, 80);
  EXPECT_EQ(texts(field), (std::vector<std::string>{"       model          a b"}));
  EXPECT_EQ(field[0].left[1].kind, ColourKind::Muted);
}

TEST(LookalikeWarnings, SentencesAndLines) {
  struct Case {
    LookalikeWarning w;
    std::string want;
  };
  const std::string end = " downloaded far more. Is it the one you meant?";
  const Case cases[] = {
      {{"reqeusts", "requests", 0, 1, ""}, "reqeusts is one letter from requests, which is" + end},
      {{"reqests", "requests", 0, 3, ""}, "reqests is two letters from requests, which is" + end},
      {{"types-node", "@types/node", 1, 0, ""}, "types-node is @types/node without its scope, and @types/node is" + end},
      {{"@evil/node", "@types/node", 2, 0, ""},
       "@evil/node has the name of @types/node under another scope, and @types/node is" + end},
      {{"py-numpy", "numpy", 3, 0, "py-"}, "py-numpy is numpy with py- in front, and numpy is" + end},
      {{"lodash", "node-lodash", 4, 0, "node-"}, "lodash is node-lodash without node- in front, and node-lodash is" + end},
  };
  for (const Case& c : cases) EXPECT_EQ(lookalike_warning_text(c.w), c.want);

  const auto lines = lookalike_warning_lines({std::nullopt, cases[0].w, std::nullopt, cases[1].w}, 4, 40);
  const auto alone = lookalike_warning_lines_2({cases[0].w}, 4, 40);
  ASSERT_GE(alone.size(), 2u);
  EXPECT_EQ(spans_joined_text(alone[0].left).substr(0, 12), "    reqeusts");
  EXPECT_EQ(alone[0].left[1].kind, ColourKind::Alert);
  EXPECT_EQ(spans_joined_text(alone[1].left).substr(0, 4), "    ");
  EXPECT_GT(lines.size(), alone.size());
  EXPECT_TRUE(lookalike_warning_lines({std::nullopt}, 4, 40).empty());
}

TEST(GlossaryRows, PadsByCharactersWithoutCutting) {
  EXPECT_EQ(glossary_rows({{"hold", "credits set aside"}, {"a-very-long-term", "x"}}, 6, " · "),
            (std::vector<std::string>{"  hold   · credits set aside", "  a-very-long-term · x"}));
  // Two-byte characters count once each.
  EXPECT_EQ(glossary_rows({{"a", "one"}, {"\u00e9t\u00e9", "two"}, {"longer", "three"}}, 4, " | "),
            (std::vector<std::string>{"  a    | one", "  \u00e9t\u00e9  | two", "  longer | three"}));
}

}  // namespace
}  // namespace tovrin::tui
