// The runner's place and credit commands: what each line sends to the worker,
// and the words of /credits and /budget.
#include "cli/session/place_lines.hpp"

#include <gtest/gtest.h>

#include "cli/session/input.hpp"
#include "cli/session/paste.hpp"
#include "cli/session/screen_keys.hpp"
#include "cli/tui/transcript/transcript.hpp"
#include "testing/session_replay.hpp"

namespace tovrin::tui::rozadu {
namespace {

SessionState place_lines_state(std::string place, std::uint64_t budget, std::uint64_t spent) {
  StatusFacts facts;
  facts.budget = budget;
  facts.spent = spent;
  return session_state_new("ready", std::move(place), "stub-model", facts, false);
}

TEST(PlaceLines, CreditsSayWhoChargesByTheKindOfPlace) {
  struct Case {
    std::string place;
    std::uint64_t spent, dollars;
    std::string said;
  };
  const Case cases[] = {
      {"your server lab", 0, 0,
       "this task runs on your server · lab: tovrin charges nothing for its steps there and shows no price"},
      {"this computer", 1'500'000, 0,
       "this task runs on this computer: tovrin charges nothing for its steps there and shows no price; it spent 1.5 "
       "credits before it moved there"},
      {"provider anthropic", 0, 12'340'000,
       "this task runs on Anthropic, billed to your key: about $12.34 so far, an estimate from the catalog's prices; "
       "tovrin charges nothing"},
      {"Dozovo", 250'000, 0, "this task has spent 0.25 of its 5 credits; tovrin credits lists every entry"},
  };
  for (const Case& c : cases) {
    SessionState s = place_lines_state(c.place, 5'000'000, c.spent);
    s.estimate_micro_dollars = c.dollars;
    EXPECT_EQ(credits_line_text(s), c.said) << c.place;
  }
  // What the person had when the task began, when it is known, and only where
  // the task spends credits.
  SessionState paid = place_lines_state("Dozovo", 5'000'000, 250'000);
  paid.balance_at_start = 42'500'000;
  EXPECT_EQ(credits_line_text(paid),
            "this task has spent 0.25 of its 5 credits; you had 42.5 when it began; tovrin credits lists every entry");
  SessionState own = place_lines_state("this computer", 5'000'000, 0);
  own.balance_at_start = 42'500'000;
  EXPECT_EQ(credits_line_text(own).find("you had"), std::string::npos);
  // A task opened later (a new one, one resumed) began with a balance nobody asked for.
  tovrin::testing::SessionReplay s("Dozovo");
  s.state.balance_at_start = 42'500'000;
  s.event(worker_events::TaskOpened{"", "t2"});
  EXPECT_FALSE(s.state.balance_at_start.has_value());
}

TEST(PlaceLines, BudgetTakesOnlyAPositiveAmountAboveWhatIsSpent) {
  struct Case {
    std::string typed;
    std::optional<std::uint64_t> sent;
    std::string notice;
  };
  const Case cases[] = {
      {"", std::nullopt, "12.000 of 20 credits spent; /budget N sets it"},
      {"0", std::nullopt, "/budget takes credits, as /budget 10"},
      {"-5", std::nullopt, "/budget takes credits, as /budget 10"},
      {"nan", std::nullopt, "/budget takes credits, as /budget 10"},
      {"inf", std::nullopt, "/budget takes credits, as /budget 10"},
      {"ten", std::nullopt, "/budget takes credits, as /budget 10"},
      {"0x10", std::nullopt, "/budget takes credits, as /budget 10"},
      {"0X1p5", std::nullopt, "/budget takes credits, as /budget 10"},
      {"10", std::nullopt, "12.000 credits are spent already; give more than that"},
      {"12", std::nullopt, "12.000 credits are spent already; give more than that"},
      {"1e2", 100'000'000, "the budget is 100 credits"},
      {"12.5", 12'500'000, "the budget is 12.5 credits"},
      {"1e300", std::numeric_limits<std::uint64_t>::max(), ""},
  };
  for (const Case& c : cases) {
    SessionState s = place_lines_state("Dozovo", 20'000'000, 12'000'000);
    std::optional<SessionCommand> sent = budget_line_command(s, c.typed);
    ASSERT_EQ(sent.has_value(), c.sent.has_value()) << c.typed;
    if (sent) {
      EXPECT_EQ(sent->tag, CommandTag::SetBudget);
      EXPECT_EQ(sent->number, c.sent) << c.typed;
      EXPECT_EQ(s.budget_micro, *c.sent);
    }
    if (!c.notice.empty()) {
      EXPECT_EQ(s.notice.value_or(""), c.notice) << c.typed;
    }
  }
}

TEST(PlaceLines, ModelGroupAndPublicLinesBecomeTheWorkersCommands) {
  SessionState s = place_lines_state("your server lab", 0, 0);
  auto listed = model_line_command(s, "");
  ASSERT_TRUE(listed);
  EXPECT_EQ(listed->tag, CommandTag::Model);
  EXPECT_EQ(listed->text, "");
  auto named = model_line_command(s, "  coder large ");
  EXPECT_EQ(named->text, "coder large");
  auto added = model_line_command(s, " add    http://10.0.0.2:8080/v1   --window 8192");
  ASSERT_TRUE(added);
  EXPECT_EQ(added->tag, CommandTag::AddServer);
  EXPECT_EQ(added->text, "http://10.0.0.2:8080/v1   --window 8192");
  EXPECT_FALSE(model_line_command(s, "add"));
  EXPECT_TRUE(s.notice->starts_with("/model add ADDRESS adds your server"));
  EXPECT_FALSE(model_line_command(s, "allow  "));
  EXPECT_EQ(*s.notice, "/model allow NAME allows your server by its name, as /model lists it");

  auto group = group_line_command(s, " family  more");
  EXPECT_EQ(group->tag, CommandTag::Group);
  EXPECT_EQ(group->text, "family");
  auto card = public_line_command(s, "");
  EXPECT_EQ(card->byte, 0);
  auto now = public_line_command(s, " yes ");
  EXPECT_EQ(now->byte, 1);
  EXPECT_FALSE(public_line_command(s, "please"));
  EXPECT_EQ(*s.notice, "/public says what moving sends and may cost; /public yes moves the task");
}

// A bare /connect makes the next Enter the key: shown as dots, sent in the
// command's own field, kept out of the earlier inputs and the transcript.
TEST(PlaceLines, ABareConnectTakesTheNextLineAsTheKeyAndEscDropsIt) {
  SessionState s = place_lines_state("your server lab", 0, 0);
  EXPECT_FALSE(connect_line_command(s, " Groq "));
  EXPECT_EQ(s.key_prompt, "groq");
  EXPECT_EQ(*s.notice, "paste your Groq key and press Enter: it shows as dots, and goes to this computer's keystore, "
                       "never to the model or your history \u00b7 Esc leaves");
  s.typing_text = std::string(60, 'k');
  const TypingDisplay shown = typing_text_for_display(s);
  std::string dots;
  for (int i = 0; i < 48; ++i) dots += "\u2022";
  EXPECT_EQ(shown.text, dots);  // 60 characters show as 48 dots
  EXPECT_EQ(shown.cursor, dots.size());
  const std::size_t items = s.transcript.size();
  s.typing_text = "  gsk_secret  ";
  (void)session_submit_input(s, 1000);
  ASSERT_EQ(s.outbox.size(), 1u);
  EXPECT_EQ(s.outbox[0].tag, CommandTag::ConnectKey);
  EXPECT_EQ(s.outbox[0].text, "groq");
  EXPECT_EQ(s.outbox[0].key, "gsk_secret");
  EXPECT_FALSE(s.key_prompt);
  EXPECT_TRUE(s.input_history.empty());
  EXPECT_EQ(s.transcript.size(), items);
  // An empty key changes nothing; Esc leaves the prompt.
  (void)connect_line_command(s, "groq");
  s.typing_text = "   ";
  (void)session_submit_input(s, 2000);
  EXPECT_EQ(*s.notice, "no key was pasted; nothing changed");
  EXPECT_EQ(s.outbox.size(), 1u);
  (void)connect_line_command(s, "groq");
  s.typing_text = "half a ke";
  (void)typing_state_key(s, KeyEvent{KeyCode::Esc, 0, 0, 0}, 3000);
  EXPECT_FALSE(s.key_prompt);
  EXPECT_TRUE(s.typing_text.empty());
  EXPECT_EQ(*s.notice, "no key was kept");
  // The next line is a message again.
  s.typing_text = "hello";
  (void)session_submit_input(s, 4000);
  EXPECT_EQ(s.outbox.back().tag, CommandTag::Message);
}

// The first argument ends at any white space: a carriage return, a vertical
// tab or a Unicode space between the provider and the key parts them as a
// blank does, so the key never becomes part of the provider's name.
TEST(PlaceLines, TheFirstArgumentEndsAtAnyWhiteSpace) {
  for (const std::string_view gap : {"\r", "\v", "\f", "\u00a0", "\u2003"}) {
    SCOPED_TRACE(::testing::PrintToString(std::string(gap)));
    SessionState s = place_lines_state("this computer", 0, 0);
    const std::optional<SessionCommand> c = connect_line_command(s, " OpenAI" + std::string(gap) + "sk-part");
    ASSERT_TRUE(c);
    EXPECT_EQ(c->tag, CommandTag::ConnectKey);
    EXPECT_EQ(c->text, "openai");
    EXPECT_EQ(c->key, "sk-part");
    EXPECT_FALSE(s.key_prompt);
    const std::optional<SessionCommand> gone = disconnect_line_command(s, "Groq" + std::string(gap) + "more");
    ASSERT_TRUE(gone);
    EXPECT_EQ(gone->text, "groq");
    SessionState b = place_lines_state("Dozovo", 5'000'000, 1'000'000);
    const std::optional<SessionCommand> set = budget_line_command(b, "10" + std::string(gap) + "credits");
    ASSERT_TRUE(set);
    EXPECT_EQ(set->number, 10'000'000u);
  }
}

worker_events::ModelRowView place_lines_row(std::string title, bool in_use, std::optional<std::string> heading = {}) {
  worker_events::ModelRowView row;
  row.title = std::move(title);
  row.in_use = in_use;
  row.heading = std::move(heading);
  row.window_apart = true;
  row.window = 131'072;
  row.place = "your server \u00b7 lab";
  return row;
}

// The list opens the "/model " menu on the model in use, unless something is
// being typed; either way it is the MODELS entry; a move forgets its rows.
TEST(PlaceLines, TheModelListOpensTheMenuOnTheModelInUseAndAMoveForgetsIt) {
  SessionState s = place_lines_state("your server lab", 0, 0);
  worker_events::ModelChoices list;
  list.place = "your server \u00b7 lab";
  list.rows = {place_lines_row("small", false), place_lines_row("big", true),
               place_lines_row("other", false, "your server \u00b7 lab2")};
  model_choices_arrive(s, list);
  EXPECT_EQ(s.typing_text, "/model ");
  EXPECT_EQ(s.menu_selected, 1u);
  ASSERT_EQ(s.models_here.size(), 3u);
  EXPECT_TRUE(s.models_here[1].current);
  EXPECT_EQ(s.models_here[1].context_window, 131'072u);
  const auto* item = std::get_if<ModelListItem>(&s.transcript.back());
  ASSERT_NE(item, nullptr);
  ASSERT_EQ(item->models.size(), 3u);
  EXPECT_EQ(item->models[2].heading, "your server \u00b7 lab2");
  EXPECT_TRUE(item->models[1].current);
  // Something being typed stays as it is.
  SessionState typing = place_lines_state("your server lab", 0, 0);
  typing.typing_text = "fix the";
  model_choices_arrive(typing, list);
  EXPECT_EQ(typing.typing_text, "fix the");
  EXPECT_EQ(typing.models_here.size(), 3u);
  worker_events::Switched moved;
  moved.model = "big";
  moved.place = "your server \u00b7 lab2";
  moved.moved = true;
  moved.price = "no credits";
  switched_arrive(s, moved);
  EXPECT_TRUE(s.models_here.empty());
  const auto* entry = std::get_if<ModelSwitchItem>(&s.transcript.back());
  ASSERT_NE(entry, nullptr);
  EXPECT_TRUE(entry->moved);
  EXPECT_EQ(entry->price, "no credits");
}

}  // namespace
}  // namespace tovrin::tui::rozadu
