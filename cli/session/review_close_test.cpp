// What a closed review leaves in the session: its summary card, and the
// person's comments after the words already typed, the cursor at their end.
#include "cli/session/review_close.hpp"

#include <gtest/gtest.h>

#include "cli/session/typing.hpp"
#include "testing/session_replay.hpp"

namespace tovrin::tui::rozadu {
namespace {

using std::nullopt;

review::ReviewData rc_two_files() {
  review::ReviewFile a{"src/a.rs", {{"", {{nullopt, 1, "new();", '+'}}}}, std::string(40, 'a'), 1, 0, 'M'};
  review::ReviewFile b{"notes.md", {{"", {{nullopt, 1, "hello", '+'}}}}, std::string(40, 'b'), 1, 0, 'A'};
  review::ReviewData d;
  d.entries.push_back(review::ReviewScope{nullopt, "done", "t0", {a, b}});
  d.reviewed["src/a.rs"] = std::string(40, 'a');  // reviewed as it is now
  return d;
}

std::string rc_card_text(const TranscriptItem& item) {
  const auto* pane = std::get_if<ReviewPaneItem>(&item);
  if (!pane || !pane->lines) return "(no review card)";
  const std::vector<WrappedLine> lines = pane->lines(80);
  if (lines.empty()) return "(no review card)";
  std::string t;
  for (const StyledSpan& s : lines.front().left) t += s.text;
  return t;
}

TEST(ReviewClose, TheSummaryCardAndTheCommentsAfterTheTypedWords) {
  const review::ReviewComment why{true, 1, "src/a.rs", "new();", "why new?", false};
  const review::ReviewComment ok{true, 1, "notes.md", "hello", "fine", false};
  struct Case {
    std::string name;
    bool entries;
    std::vector<review::ReviewComment> comments;
    std::vector<std::string> put_back;
    std::string typed;
    std::string card;
    std::string typed_after;  // "{c}" stands for the comments' text
    bool notice;
  };
  const std::string noticed = "your comments are in your message: Enter sends them, with anything you add";
  const Case cases[] = {
      {"no comments", true, {}, {}, "half a thought", " REVIEW 2 files \u00b7 1 reviewed", "half a thought", false},
      {"a comment after words and a line break", true, {why}, {}, "look at this\n",
       " REVIEW 2 files \u00b7 1 reviewed \u00b7 your comment is in your message below", "look at this\n\n{c}", true},
      {"comments into an empty area", true, {why, ok}, {"notes.md"}, "",
       " REVIEW 2 files \u00b7 1 reviewed \u00b7 notes.md put back \u00b7 your 2 comments are in your message below", "{c}",
       true},
      {"only white space typed", true, {ok}, {}, "  \n\t",
       " REVIEW 2 files \u00b7 1 reviewed \u00b7 your comment is in your message below", "{c}", true},
      {"no entries at all", false, {}, {}, "", " REVIEW 0 files \u00b7 0 reviewed", "", false},
  };
  for (const Case& c : cases) {
    tovrin::testing::SessionReplay s;
    s.state.typing_text = c.typed;
    typing_cursor_set(s.state, 0);
    review::ReviewState view = review::review_view_new(c.entries ? rc_two_files() : review::ReviewData{}, "task");
    view.comments = c.comments;
    view.put_back_paths = c.put_back;
    const std::size_t before = s.state.transcript.size();
    review_view_close(s.state, view);

    ASSERT_EQ(s.state.transcript.size(), before + 1) << c.name;
    EXPECT_EQ(rc_card_text(s.state.transcript.back()), c.card) << c.name;
    std::string want = c.typed_after;
    if (const auto at = want.find("{c}"); at != std::string::npos)
      want.replace(at, 3, review::review_comments_text(c.comments));
    EXPECT_EQ(s.state.typing_text, want) << c.name;
    if (c.notice) {
      EXPECT_EQ(typing_cursor_at(s.state), want.size()) << c.name;
      EXPECT_EQ(s.state.notice.value_or(""), noticed) << c.name;
    } else {
      EXPECT_EQ(typing_cursor_at(s.state), 0u) << c.name;  // the typing area as it was
      EXPECT_NE(s.state.notice.value_or(""), noticed) << c.name;
    }
  }
}

}  // namespace
}  // namespace tovrin::tui::rozadu
