// The answers cards offer and the answer keys row: the full and the short
// sets, the comment key, the shortening to a width, and the row's fallbacks.
#include <gtest/gtest.h>

#include "cli/tui/live/live_keys.hpp"
#include "cli/tui/live/live_view.hpp"

namespace tovrin::tui {
namespace {

namespace card = agent::runner::card;
using agent::runner::CallCard;

std::string keys_text(const ChoiceSet& set) {
  std::string out;
  for (const Choice& c : set) out += (out.empty() ? "" : " | ") + c.key + " " + c.label;
  return out;
}

card::Change change_card(std::size_t lines, bool lost) {
  card::Change c;
  c.tool = "edit";
  c.path = "src/a.rs";
  c.lines.resize(lines);
  if (lost) c.lost = {"src/a.rs"};
  return c;
}

TEST(CardChoices, EachKindOffersItsAnswers) {
  card::Mcp mcp{"github", "create_issue", "{}", "", "", true, std::nullopt};
  card::Mcp mcp_once = mcp;
  mcp_once.always = false;
  card::Outside outside;
  outside.command = "npm install";
  // A run file whose text isn't kept has nothing to show; one with lines has.
  card::Outside outside_unseen = outside;
  outside_unseen.changed.emplace_back().path = "package.json";
  outside_unseen.changed.back().texts_missing = true;
  card::Outside outside_changed = outside_unseen;
  outside_changed.changed.emplace_back().path = "Makefile";
  outside_changed.changed.back().lines.push_back({std::nullopt, "test: evil", '+'});
  card::Outside outside_never = outside;
  outside_never.never = "a key";
  card::Commit commit;
  card::Commit commit_unseen;
  commit_unseen.changed = outside_unseen.changed;
  card::Commit commit_changed;
  commit_changed.changed = outside_changed.changed;
  card::Commit commit_never;
  commit_never.never = "a key";
  card::Fetch fetch{"https://x.org/a", "x.org", "", true, std::nullopt};
  const struct {
    const char* name;
    CallCard card;
    const char* want;
  } cases[] = {
      {"change, 12 lines", change_card(12, false), "y yes | e every edit in this task | n no, and say why | s stop"},
      {"change, 13 lines, a lost file", change_card(13, true),
       "y yes, this once | n no, and say why | s stop | d the whole change"},
      {"command with always", card::Command{"cargo test", "", std::string("cargo test *"), std::nullopt},
       "y yes | a always “cargo test …” here | n no, and say why | s stop"},
      {"question", card::Model{"which?", {"a", "b"}}, "enter send your answer | esc stop"},
      {"budget", card::Budget{1, 2, 3}, "r  | s stop here"},
      {"mcp", mcp, "y yes | a always github · create_issue here | n no, and say why | s stop"},
      {"mcp once", mcp_once, "y yes, this once | n no, and say why | s stop"},
      {"outside", outside, "o once outside the sandbox | n no, and say why | esc stop"},
      {"outside with changes", outside_changed,
       "o once outside the sandbox | n no, and say why | esc stop | d the changes"},
      {"outside with a run file whose text isn't kept", outside_unseen,
       "o once outside the sandbox | n no, and say why | esc stop"},
      {"outside on the never list", outside_never, "esc stop"},
      {"commit", commit, "y run the hooks | n without the hooks | esc stop"},
      {"commit with a run file whose text isn't kept", commit_unseen, "y run the hooks | n without the hooks | esc stop"},
      {"commit with changes", commit_changed, "y run the hooks | n without the hooks | esc stop | d the changes"},
      {"commit on the never list", commit_never, "n without the hooks | esc stop"},
      {"verify", card::Verify{"verify", "", ""}, "y commit anyway | n don't commit"},
      {"pictures", card::Pictures{2, "the public network", 100}, "y send them, this task | n don't send them | esc stop"},
      {"fetch", fetch, "y yes | a always pages from x.org here | n no, and say why | s stop"},
      {"reach", card::Reach{"~/.ssh/id", "a key", std::nullopt, ""}, "y yes, this once | n no, and say why | s stop"},
      {"hooked", std::make_shared<const card::Hooked>(card::Hooked{"a hook said", card::Verify{}}),
       "y commit anyway | n don't commit"},
  };
  for (const auto& c : cases) EXPECT_EQ(keys_text(card_choices(c.card)), c.want) << c.name;
  EXPECT_EQ(keys_text(card_choices_short(change_card(13, true))), "y this once | n no | s stop | d all of it");
  EXPECT_EQ(keys_text(card_choices_short(outside_never)), "esc stop");
  EXPECT_EQ(keys_text(card_choices_short(mcp_once)), "y this once | n no | s stop");
  EXPECT_EQ(keys_text(card_choices_short(commit)), "y with hooks | n without | esc stop");
}

// A card shown with a hook's note takes no answer that outlasts the call: the
// edit card loses "every edit", the others their always-rule; the rest stays.
TEST(CardChoices, AHooksNoteTakesAwayTheAnswersThatOutlastTheCall) {
  card::Change noted_change = change_card(3, false);
  noted_change.note = "the hook checked the path";
  card::Command noted_command{"cargo test", "", std::string("cargo test *"), std::nullopt, "the hook wants a look"};
  auto hooked = [](CallCard inner) {
    return CallCard(std::make_shared<const card::Hooked>(card::Hooked{"a hook said", std::move(inner)}));
  };
  const struct {
    const char* name;
    CallCard card;
    const char* want;
    const char* short_want;
  } cases[] = {
      {"change", noted_change, "y yes | n no, and say why | s stop", "y yes | n no | s stop"},
      {"command", noted_command, "y yes | n no, and say why | s stop", "y yes | n no | s stop"},
      {"mcp", hooked(card::Mcp{"github", "create_issue", "{}", "", "", true, std::nullopt}),
       "y yes, this once | n no, and say why | s stop", "y this once | n no | s stop"},
      {"fetch", hooked(card::Fetch{"https://x.org/a", "x.org", "", true, std::nullopt}),
       "y yes, this once | n no, and say why | s stop", "y this once | n no | s stop"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(keys_text(card_choices(c.card)), c.want) << c.name;
    EXPECT_EQ(keys_text(card_choices_short(c.card)), c.short_want) << c.name;
  }
}

TEST(AnswerKeys, ChoosesShortensAndAddsTheCommentKey) {
  LiveFacts f;
  f.plan_ready = "the plan";
  // Wide: the full plan answers and the comment key.
  EXPECT_EQ(keys_text(answer_keys_choices(f, 200)),
            "y make the changes, asking before each edit | g make the changes and go ahead | f start fresh with only "
            "the plan, which costs less | e change it | n keep planning | tab a comment");
  // Narrower: the short set with "fresh start", then with "fresh".
  EXPECT_EQ(keys_text(answer_keys_choices(f, 72)),
            "y ask first | g go ahead | f fresh start | e change it | n keep planning");
  EXPECT_EQ(keys_text(answer_keys_choices(f, 66)), "y ask first | g go ahead | f fresh | e change it | n keep planning");
  // Very narrow: "e" and "f" go first; y, g and n stay.
  EXPECT_EQ(keys_text(answer_keys_choices(f, 20)), "y ask first | g go ahead | n keep planning");
  // A written comment offers to change it, while it fits.
  LiveFacts c;
  c.card = card::Command{"make", "", std::nullopt, std::nullopt};
  c.card_comment = CardComment{"careful", false};
  EXPECT_EQ(keys_text(answer_keys_choices(c, 200)),
            "y yes | n no, and say why | s stop | tab change your comment");
  EXPECT_EQ(keys_text(answer_keys_choices(c, 30)), "y yes | n no | s stop");
  // A question card never takes a comment, and its keys always stay.
  LiveFacts q;
  q.card = card::Model{"which?", {}};
  EXPECT_EQ(keys_text(answer_keys_choices(q, 5)), "enter send | esc stop");
  LiveFacts t;
  t.tour_page = 4;
  EXPECT_EQ(keys_text(answer_keys_choices(t, 200)), "enter next | esc skip the tour");
  t.tour_page = 5;
  EXPECT_EQ(keys_text(answer_keys_choices(t, 200)), "enter done | esc skip the tour");
  LiveFacts b;
  b.card = card::Budget{1, 2, 3};
  b.budget_raise_micro = 1'000'000;
  EXPECT_EQ(keys_text(answer_keys_choices(b, 200)), "r raise it by 1 credits | s stop here | tab a comment");
}

// A written comment takes the typing area's one row wherever a comment
// applies: on a card that takes one and on a ready plan, never on a question.
TEST(AnswerKeys, AWrittenCommentShowsAsItsRowWhereACommentApplies) {
  namespace card = agent::runner::card;
  LiveFacts on_card;
  on_card.card = card::Command{"make", "", std::nullopt, std::nullopt};
  LiveFacts on_plan;
  on_plan.plan_ready = "the plan";
  LiveFacts on_question;
  on_question.card = card::Model{"which?", {}};
  const struct {
    LiveFacts facts;
    bool shown;
  } cases[] = {{on_card, true}, {on_plan, true}, {on_question, false}, {LiveFacts{}, false}};
  for (const auto& c : cases) {
    LiveFacts f = c.facts;
    f.card_comment = CardComment{"careful", false};
    EXPECT_EQ(card_comment_row_shown(f), c.shown);
    f.card_comment->editing = true;
    EXPECT_FALSE(card_comment_row_shown(f));
  }
}

TEST(AnswerKeys, TheRowWithNothingWaiting) {
  auto row = [](const LiveFacts& f) {
    Buffer buf(Rect{0, 0, 60, 1});
    answer_keys_row_draw(buf, 1, 0, f, Theme{});
    std::string out;
    for (std::uint16_t x = 1; x < 60; ++x) out += buf.at(x, 0)->symbol;
    return std::pair{out.substr(0, out.find_last_not_of(' ') + 1), buf.at(1, 0)->fg};
  };
  LiveFacts f;
  f.reply_text = "first line\n  streaming now  \n";
  EXPECT_EQ(row(f).first, "streaming now");
  f.reply_text.clear();
  f.notice = NoticeLine{"the editor didn't open: vi ended with exit code 1", true};
  const auto [text, fg] = row(f);
  EXPECT_EQ(text, "the editor didn't open: vi ended with exit code 1");
  EXPECT_EQ(fg, *theme_colour(Theme{}, ColourKind::Alert).fg) << "a problem shows in the warning colour";
  f.card = card::Command{"make", "", std::nullopt, std::nullopt};
  f.typing_on_card = true;
  EXPECT_EQ(row(f).first, "Enter sends it · Esc goes back to the keys");
}

}  // namespace
}  // namespace tovrin::tui
