// The session's screen side replayed from scripts: worker events and typed
// lines in; what line mode prints, the notices and the commands out.
#include <gtest/gtest.h>

#include "cli/session/prompt_commands.hpp"

#include "base/tether.hpp"
#include "testing/leftovers.hpp"
#include "testing/run.hpp"
#include "testing/session_replay.hpp"

namespace tovrin::tui::rozadu {
namespace {

using tovrin::testing::SessionReplay;
// This test program is its own tether, as the program is, for the programs it runs.
const bool kTetherChecked = (tether_check(tovrin::testing::own_args()), true);

namespace ev = agent::events;
namespace card = agent::runner::card;
using agent::runner::CallCard;

ev::StepDone step_done(std::uint32_t step, std::string place, std::uint64_t credits = 0) {
  ev::StepDone d;
  d.step = step;
  d.place = std::move(place);
  d.cost_micro_credits = credits;
  return d;
}

// The prompt view opens on the worker's picture of the next step: the worker's
// other messages are applied while it is awaited; the view stays shut, with
// the notice, when a turn works, when the picture doesn't come in time, and
// quietly when the worker is gone.
TEST(SessionReplay, ThePromptViewOpensOnlyOnThePicture) {
  enum class Then { picture, nothing, worker_gone };
  const struct {
    const char* name;
    bool working;
    Then then;
    bool opens;
    bool notice;
  } cases[] = {
      {"the picture after another message", false, Then::picture, true, false},
      {"no picture in time", false, Then::nothing, false, true},
      {"a turn works", true, Then::picture, false, true},
      {"the worker is gone", false, Then::worker_gone, false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SessionReplay s;
    if (c.working) s.state.turn_state = TurnStage::Running;
    auto [in, out] = queue_new<WorkerEvent>();
    QueueSender<WorkerEvent> worker = std::move(in);
    QueueReceiver<WorkerEvent> events = std::move(out);
    worker.send(worker_events::Note{"the rules were read again"});
    if (c.then == Then::picture) {
      worker_events::ViewUpdate shown;
      shown.for_view = true;
      shown.snap.typed = "the draft";
      worker.send(std::move(shown));
    } else if (c.then == Then::worker_gone) {
      worker.reset();
    }
    // Each look at the clock moves it on by four seconds.
    std::uint64_t clock = 0;
    std::size_t applied = 0, sent = 0;
    std::optional<worker_events::ViewUpdate> got = prompt_picture_wait(
        s.state, events, [&clock] { return std::exchange(clock, clock + 4'000); }, kPromptPictureWaitMs,
        [&](WorkerEvent e) {
          ++applied;
          session_apply_worker_event(s.state, std::move(e), 0, 0);
        },
        [&sent] { ++sent; });
    EXPECT_EQ(got.has_value(), c.opens);
    if (got) {
      EXPECT_EQ(got->snap.typed, "the draft");
    }
    EXPECT_FALSE(s.state.prompt_arrived) << "the picture is the view's, not left for the main pass";
    EXPECT_EQ(s.state.notice == std::string(kPromptViewWaits), c.notice) << s.state.notice.value_or("");
    if (!c.working) {
      EXPECT_GE(applied, 1u) << "the worker's messages are applied while the view waits";
    }
    if (c.opens) {
      EXPECT_EQ(sent, applied);
    }
  }
}

// A picture meant for the prompt view that comes once the view has closed is
// taken by the session: the worker's answer to the view's last change is
// printed (a refusal as a warning), not kept for a view that isn't there.
TEST(SessionReplay, APromptPictureAfterTheViewClosedSaysItsAnswer) {
  const struct {
    std::optional<std::string> answer;
    bool alarm;
    bool warning;  // printed as a warning
  } cases[] = {{std::nullopt, false, false}, {"part 3 dropped", false, false}, {"part 2 isn't a result", true, true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.answer.value_or("(none)"));
    SessionReplay s;
    s.take();
    const std::size_t before = s.state.transcript.size();
    worker_events::ViewUpdate shown;
    shown.for_view = true;
    shown.answer = c.answer;
    shown.alarm = c.alarm;
    s.event(std::move(shown));
    EXPECT_TRUE(s.take().lines.empty());
    EXPECT_TRUE(prompt_arrived_take(s.state));
    EXPECT_FALSE(s.state.prompt_arrived);
    EXPECT_FALSE(prompt_arrived_take(s.state));
    if (!c.answer) {
      EXPECT_EQ(s.state.transcript.size(), before);
      continue;
    }
    ASSERT_EQ(s.state.transcript.size(), before + 1);
    EXPECT_EQ(std::holds_alternative<StopItem>(s.state.transcript.back()), c.warning);
    EXPECT_EQ(std::holds_alternative<DimNoteItem>(s.state.transcript.back()), !c.warning);
    std::string printed;
    for (const auto& item : s.state.print_list)
      for (const std::string& l : print_item_lines(item)) printed += l;
    EXPECT_NE(printed.find(*c.answer), std::string::npos) << printed;
  }
}

// The plan belongs to its task: once another task is opened, its plan's file
// is neither opened by e nor read back as the next plan's text.
TEST(SessionReplay, AnOpenedTaskLeavesTheLastTasksPlanBehind) {
  tovrin::testing::TempDir dir;
  const std::string old_plan = (dir.path() / "plan.md").string();
  tovrin::testing::write_file(old_plan, "1. the old task's step\n");
  SessionReplay s;
  s.state.full_screen = true;
  s.turn(ev::Plan{old_plan, false, {{"the old task's step", "now"}}});
  ASSERT_EQ(s.state.plan_file, old_plan);
  s.event(worker_events::TaskOpened{"", "t2"});
  EXPECT_TRUE(s.state.plan_steps.empty());
  // The new task's own plan, offered without a file of its own.
  s.state.plan_choice = "1. the new task's step";
  s.key(KeyEvent{KeyCode::Char, U'e', 0, 0, KeyKind::Press});
  for (const SessionCommand& c : s.take().outbox)
    EXPECT_NE(c.tag, CommandTag::EditPlanFile) << "e opened " << c.text;
  s.state.plan_choice = "1. the new task's step";
  s.key(KeyEvent{KeyCode::Char, U'y', 0, 0, KeyKind::Press});
  const std::string sent = [&] {
    std::string all;
    for (const SessionCommand& c : s.take().outbox)
      for (const SessionCommand& inner : c.batch) all += inner.text + "\n";
    return all;
  }();
  EXPECT_EQ(sent.find("the old task's step"), std::string::npos) << sent;
}

// A helper's step is recorded with the words for the computer that answered
// it, as the task's own steps are, not with its raw place.
TEST(SessionReplay, AHelpersStepRecordSaysWhereItRanInWords) {
  const struct {
    std::optional<std::string> species;
    const char* place;
    const char* where;
  } cases[] = {
      {"pine", "grove lab", "helper 1 \u00b7 an NVIDIA computer"},
      {std::nullopt, "provider anthropic", "helper 1 \u00b7 Anthropic \u00b7 sent to Anthropic, under your key"},
      {std::nullopt, "this computer", "helper 1 \u00b7 this computer"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.place);
    SessionReplay s;
    ev::HelperStep step;
    step.helper = 1;
    step.step = 1;
    step.species = c.species;
    step.place = c.place;
    s.turn(std::move(step));
    ASSERT_FALSE(s.state.step_list.empty());
    EXPECT_EQ(s.state.step_list.back().where, c.where);
  }
}

// A plan written to its file only proposes: its steps are neither followed
// live nor entered again at the turn's end; a plan being followed replaces
// the steps the screen follows.
TEST(SessionReplay, OnlyAFollowedPlanReplacesTheStepsShown) {
  tovrin::testing::TempDir dir;
  const std::string file = (dir.path() / "plan.md").string();
  tovrin::testing::write_file(file, "1. read the code\n2. change it\n");
  const std::vector<agent::PlanStep> proposed{{"read the code", "next"}, {"change it", "next"}};
  const struct {
    const char* label;
    ev::Plan plan;
    bool followed;
  } cases[] = {
      {"proposed in its file", ev::Plan{file, false, proposed}, false},
      {"followed", ev::Plan{std::nullopt, true, {{"read the code", "now"}, {"change it", "next"}}}, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    SessionReplay s;
    s.line("plan it").take();
    s.turn(ev::StepStarted{1, 0}).turn(c.plan);
    EXPECT_EQ(s.state.plan_steps.empty(), !c.followed);
    if (c.plan.file) {
      EXPECT_EQ(s.state.plan_file, file);
    }
    const std::size_t before = s.state.transcript.size();
    s.turn(ev::TaskDone{"done", "1. read the code\n2. change it"});
    bool steps_entered = false;
    for (std::size_t i = before; i < s.state.transcript.size(); ++i)
      steps_entered = steps_entered || std::holds_alternative<PlanStepsItem>(s.state.transcript[i]);
    EXPECT_EQ(steps_entered, c.followed);
  }
}

// In plain lines a plan's e names its file, where the person changes it, and
// the plan waits on for y, g or f; a plan without a file asks for words.
TEST(SessionReplay, APlansEInPlainLinesNamesItsFile) {
  for (const bool file : {true, false}) {
    SCOPED_TRACE(file ? "with its file" : "without a file");
    SessionReplay s;
    s.state.plan_choice = "1. Read a.txt\n2. Change it";
    if (file) s.state.plan_file = "/p/.tovrin/plans/t1.md";
    s.line("e");
    const tovrin::testing::ReplayOut out = s.take();
    EXPECT_TRUE(out.outbox.empty());
    EXPECT_EQ(out.notices, std::vector<std::string>{file ? "the plan is in /p/.tovrin/plans/t1.md: change it there, then "
                                                           "y, g or f follows it as it is then"
                                                         : "say what to change, then Enter; it's still plan mode"});
    EXPECT_EQ(s.state.plan_choice.has_value(), file);
  }
}

// A plan-mode turn that made calls ends with its summary and then the plan's
// choice, so that the letters answering the plan are the last lines shown.
TEST(SessionReplay, APlansChoiceComesAfterTheTurnsSummary) {
  SessionReplay s;
  s.state.mode = 0;
  s.line("plan it").take();
  s.turn(ev::StepStarted{1, 0})
      .turn(ev::ToolCall{"c1", "read", json::parse_strict(R"({"path": "a.txt"})").value()})
      .turn(ev::ToolResult{"c1", "read", true, "read a.txt"})
      .turn(ev::TaskDone{"done", "1. read the code\n2. change it"});
  ASSERT_TRUE(s.state.plan_choice);
  ASSERT_FALSE(s.state.transcript.empty());
  EXPECT_TRUE(std::holds_alternative<PlanApprovalItem>(s.state.transcript.back()));
  bool summary_before = false;
  for (std::size_t i = 0; i + 1 < s.state.transcript.size(); ++i)
    summary_before = summary_before || std::holds_alternative<TurnDoneItem>(s.state.transcript[i]);
  EXPECT_TRUE(summary_before);
  const std::vector<std::string> lines = s.take().lines;
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(lines.back().rfind("       y make the changes", 0), 0u) << lines.back();
}

TEST(SessionReplay, AStepsReplyCarriesItsStampAndWhereOnlyWhenThePlaceChanged) {
  SessionReplay s;
  s.line("say hi");
  auto sent = s.take();
  ASSERT_EQ(sent.outbox.size(), 1u);
  EXPECT_EQ(sent.outbox[0].tag, CommandTag::Message);
  EXPECT_EQ(sent.outbox[0].text, "say hi");
  s.event(worker_events::PlaceFacts{"your server lab", "stub-model", std::nullopt, std::nullopt, 2});
  s.turn(ev::StepStarted{1, 0}).turn(step_done(1, "your server lab")).turn(ev::Text{"hi there"});
  auto first = s.take();
  ASSERT_EQ(first.lines.size(), 1u);
  EXPECT_TRUE(first.lines[0].starts_with("       hi there ")) << first.lines[0];
  EXPECT_TRUE(first.lines[0].ends_with(" step 1")) << first.lines[0];
  s.turn(ev::StepStarted{2, 0}).turn(step_done(2, "provider anthropic")).turn(ev::Text{"and more"});
  auto moved = s.take();
  ASSERT_EQ(moved.lines.size(), 2u);
  EXPECT_TRUE(moved.lines[0].starts_with("       on Anthropic")) << moved.lines[0];
}

// The status card says where the task runs as the screen knows the place: for
// a server or a provider who reads the steps there, kept from the move that
// told it through the views' later refreshes, which don't know it.
TEST(SessionReplay, TheStatusCardSaysWhoReadsTheStepsWhereTheTaskRuns) {
  const struct {
    const char* label;
    std::optional<std::string> told;
    const char* shown;  // a part of the card's place words
  } cases[] = {
      {"your server lab", "the lab's owner reads them", "the lab's owner reads them"},
      {"your server lab", std::nullopt, "tovrin can't see where it runs or who reads it"},
      {"provider anthropic", std::nullopt, "under your key"},
      {"Dozovo", std::nullopt, "the public network"},
  };
  for (const auto& c : cases) {
    SessionReplay s;
    s.event(worker_events::PlaceFacts{c.label, "stub-model", std::nullopt, c.told, 2});
    s.event(worker_events::PlaceFacts{c.label, "stub-model", std::nullopt, std::nullopt, 2});
    ASSERT_TRUE(s.state.place_facts);
    EXPECT_EQ(s.state.place_facts->reach, c.told) << c.label;
    StatusViewItem card;
    card.place = "as the worker put it";
    s.event(worker_events::StatusCard{card});
    const auto* shown = std::get_if<StatusViewItem>(&s.state.transcript.back());
    ASSERT_NE(shown, nullptr) << c.label;
    EXPECT_NE(shown->place.find(c.shown), std::string::npos) << c.label << ": " << shown->place;
  }
  // Another place drops what was told of the last one.
  SessionReplay moved;
  moved.event(worker_events::PlaceFacts{"your server lab", "stub-model", std::nullopt, "the lab's owner", 2});
  moved.event(worker_events::PlaceFacts{"your server other", "stub-model", std::nullopt, std::nullopt, 2});
  EXPECT_FALSE(moved.state.place_facts->reach);
}

// The turn's first plan call enters its steps as proposed, with the step's
// stamp; a later call while the plan is kept enters nothing new.
TEST(SessionReplay, TheFirstPlanCallEntersItsSteps) {
  SessionReplay s;
  s.line("plan it").take();
  s.turn(ev::StepStarted{1, 0}).turn(step_done(1, "your server lab"));
  s.turn(ev::ToolCall{"c1", "plan",
                      json::parse_strict(R"({"steps": [{"step": " find every use ", "state": "now"}, {"step": "fix them"},
                                                      {"state": "done"}, "not a step"]})").value()});
  const auto* entered = std::get_if<PlanStepsItem>(&s.state.transcript.back());
  ASSERT_NE(entered, nullptr);
  ASSERT_EQ(entered->steps.size(), 2u);
  EXPECT_EQ(entered->steps[0].text, "find every use");
  EXPECT_EQ(entered->steps[0].state, "now");
  EXPECT_EQ(entered->steps[1].text, "fix them");
  EXPECT_EQ(entered->steps[1].state, "next");
  EXPECT_TRUE(entered->stamp) << "the step's usage goes with the entry";
  const std::size_t entries = s.state.transcript.size();
  s.turn(ev::Plan{std::nullopt, true, {{"find every use", "done"}, {"fix them", "now"}}});
  s.turn(ev::ToolCall{"c2", "plan", json::parse_strict(R"({"steps": [{"step": "find every use", "state": "done"}]})").value()});
  EXPECT_EQ(s.state.transcript.size(), entries);
}

// In plain lines a finished plan, the question about the folder's own files
// and going back name the letters that answer them on a line of their own.
TEST(SessionReplay, PlainLinesNameTheAnswersOfAPlanTheTrustQuestionAndGoingBack) {
  SessionReplay plan;
  plan.state.mode = 0;
  plan.line("plan it").take();
  plan.turn(ev::StepStarted{1, 0}).turn(ev::TaskDone{"done", "1. read the code\n2. change it"});
  const std::vector<std::string> planned = plan.take().lines;
  ASSERT_FALSE(planned.empty());
  EXPECT_EQ(planned.back(),
            "       y make the changes, asking before each edit   g make the changes and go ahead   f start fresh with "
            "only the plan, which costs less   e change it   n keep planning");
  SessionReplay trust;
  trust.event(worker_events::TrustAsk{{TrustRow{"AGENTS.md"}}});
  const std::vector<std::string> asked = trust.take().lines;
  ASSERT_FALSE(asked.empty());
  EXPECT_EQ(asked.back(), "       y yes, use them   n not now: run without them");
  // Going back asks twice, each question with its own letters.
  SessionReplay back;
  back.line("/rewind 2");
  const std::vector<std::string> first = back.take().lines;
  ASSERT_FALSE(first.empty());
  EXPECT_EQ(first.back(), "       y put the files back as they were   n keep them as they are   esc never mind");
  back.line("n");
  const std::vector<std::string> second = back.take().lines;
  ASSERT_FALSE(second.empty());
  EXPECT_EQ(second.back(), "       k keep this task   f fork a new one from there   esc never mind");
}

TEST(SessionReplay, AMessageTypedWhileATurnWorksIsQueuedThenShownWhenItJoins) {
  SessionReplay s;
  s.line("first").turn(ev::StepStarted{1, 0});
  s.take();
  s.line("two");
  auto queued = s.take();
  ASSERT_EQ(queued.outbox.size(), 1u);
  EXPECT_EQ(queued.outbox[0].tag, CommandTag::QueueMessage);
  EXPECT_TRUE(queued.lines.empty());  // shown only once it joins
  s.event(worker_events::QueueJoined{3});
  auto joined = s.take();
  ASSERT_EQ(joined.lines.size(), 1u);
  EXPECT_TRUE(joined.lines[0].starts_with(" you   two ")) << joined.lines[0];
  EXPECT_TRUE(joined.lines[0].ends_with("joined while it worked"));
  EXPECT_EQ(s.state.joined_count, 3u);  // a count past the queued messages still advances
  // Taking back puts the text back before what is being typed.
  s.state.queued_messages.push_back({"again", "again", "again"});
  s.state.typing_text = "B";
  s.event(worker_events::QueueTakenBack{std::string("A")});
  EXPECT_EQ(s.state.typing_text, "again\nB");
  EXPECT_EQ(s.take().notices, std::vector<std::string>{"taken back: change it and press Enter to queue it again"});
}

TEST(SessionReplay, ACardTakesOnlyItsKeysAloneOnALine) {
  struct Case {
    std::string line;
    bool terminal;
    std::optional<CardAnswer::Kind> answer;  // none: a notice and nothing sent
    std::string words;
  };
  const std::vector<Case> cases = {
      {"y", false, CardAnswer::Kind::Yes, ""},
      {"  y  ", false, CardAnswer::Kind::Yes, ""},
      {"yes please", false, std::nullopt, ""},
      {"y now", false, std::nullopt, ""},
      {"a", false, std::nullopt, ""},
      {"a", true, CardAnswer::Kind::Always, ""},
      {"o", true, std::nullopt, ""},  // a command card offers no "once outside"
      {"e", false, std::nullopt, ""},
      {"n", false, CardAnswer::Kind::No, ""},
      {"n not here", false, CardAnswer::Kind::No, "not here"},
      {"n\tnot here", false, CardAnswer::Kind::No, "not here"},
      {"n\u3000not here", false, CardAnswer::Kind::No, "not here"},  // a wide space parts the key too
      {"s", false, CardAnswer::Kind::Stop, ""},
      {"esc", false, CardAnswer::Kind::Stop, ""},
  };
  for (const Case& c : cases) {
    SessionReplay s;
    s.state.keys_from_terminal = c.terminal;
    s.line("make it").turn(ev::StepStarted{1, 0});
    s.event(worker_events::Card{card::Command{"touch ran.txt", "to make it", std::string("touch ran.txt"), std::nullopt}});
    auto shown = s.take();
    ASSERT_GE(shown.lines.size(), 2u);
    EXPECT_EQ(shown.lines.back(), "       y yes   a always \u201ctouch ran.txt \u2026\u201d here   n no, and say why   s stop");
    s.line(c.line);
    auto out = s.take();
    if (!c.answer) {
      EXPECT_TRUE(out.outbox.empty()) << c.line;
      EXPECT_EQ(out.notices.size(), 1u) << c.line;
      EXPECT_TRUE(s.state.card_shown) << c.line;
      continue;
    }
    ASSERT_EQ(out.outbox.size(), 1u) << c.line;
    EXPECT_EQ(out.outbox[0].tag, CommandTag::Answer);
    EXPECT_EQ(out.outbox[0].answer.kind, *c.answer) << c.line;
    EXPECT_EQ(out.outbox[0].answer.words, c.words) << c.line;
    EXPECT_FALSE(s.state.card_shown);
  }
}

// A card that carries a hook's note offers no answer that outlasts the call,
// in plain lines and on the full screen alike: e and a answer nothing there.
TEST(SessionReplay, ACardWithAHooksNoteTakesNoLastingAnswer) {
  card::Change change;
  change.tool = "edit";
  change.path = "a.txt";
  change.note = "the hook looked at it";
  auto hooked = [](CallCard inner) {
    return CallCard(std::make_shared<const card::Hooked>(card::Hooked{"a hook said", std::move(inner)}));
  };
  const struct {
    CallCard card;
    char32_t lasting;  // the key that would keep an answer past this call
    std::string keys;  // the keys line in plain lines
  } cases[] = {
      {change, U'e', "       y yes   n no, and say why   s stop"},
      {card::Command{"make", "to build", std::string("make *"), std::nullopt, "the hook looked at it"}, U'a',
       "       y yes   n no, and say why   s stop"},
      {hooked(card::Mcp{"github", "create_issue", "{}", "", "", true, std::nullopt}), U'a',
       "       y yes, this once   n no, and say why   s stop"},
      {hooked(card::Fetch{"https://x.org/a", "x.org", "", true, std::nullopt}), U'a',
       "       y yes, this once   n no, and say why   s stop"},
  };
  for (const auto& c : cases) {
    for (const bool full_screen : {false, true}) {
      SCOPED_TRACE(c.keys + (full_screen ? " (full screen)" : " (plain lines)"));
      SessionReplay s;
      s.state.full_screen = full_screen;
      s.state.keys_from_terminal = true;
      s.line("make it").turn(ev::StepStarted{1, 0});
      s.event(worker_events::Card{c.card});
      const auto shown = s.take();
      if (!full_screen) {
        ASSERT_FALSE(shown.lines.empty());
        EXPECT_EQ(shown.lines.back(), c.keys);
        s.line(std::string(1, static_cast<char>(c.lasting)));
      } else {
        s.at(1'005'000).key(KeyEvent{KeyCode::Char, c.lasting, 0, 0, KeyKind::Press});
      }
      EXPECT_TRUE(s.take().outbox.empty());
      EXPECT_TRUE(s.state.card_shown) << "the card still waits for an answer it takes";
    }
  }
}

// The keys line under a card names what the model and the servers wrote (a
// command's program, a site, a server's tool): plain lines print it cleaned,
// as they print the card itself.
TEST(SessionReplay, ACardsKeysLineIsCleanedBeforeItIsPrinted) {
  const struct {
    const char* name;
    CallCard card;
    std::string keys;
  } cases[] = {
      {"a command's always-rule",
       card::Command{"printf\x1b]0;owned\x07 hi", "to print", std::string("printf\x1b]0;owned\x07 hi *"), std::nullopt},
       "       y yes   a always \u201cprintf]0;owned hi \u2026\u201d here   n no, and say why   s stop"},
      {"a server's tool", card::Mcp{"git\x1b[2Jhub", "create\xc2\x9b" "issue", "{}", "", "", true, std::nullopt},
       "       y yes   a always git[2Jhub \u00b7 createissue here   n no, and say why   s stop"},
      {"a site", card::Fetch{"https://x.org/a", "x\x1b[31m.org", "", true, std::nullopt},
       "       y yes   a always pages from x[31m.org here   n no, and say why   s stop"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SessionReplay s;
    s.line("make it").turn(ev::StepStarted{1, 0});
    s.event(worker_events::Card{c.card});
    const auto shown = s.take();
    ASSERT_FALSE(shown.lines.empty());
    EXPECT_EQ(shown.lines.back(), c.keys);
  }
}

TEST(SessionReplay, AQuestionTakesTheWholeLineOrAChoiceByItsNumber) {
  for (const auto& [typed, sent] : std::vector<std::pair<std::string, std::string>>{
           {"2", "green"}, {"y", "y"}, {"red, I think", "red, I think"}, {"9", "9"}}) {
    SessionReplay s;
    s.line("pick").turn(ev::StepStarted{1, 0});
    s.event(worker_events::Card{card::Model{"Which colour?", {"red", "green"}}});
    s.take();
    s.line(typed);
    auto out = s.take();
    ASSERT_EQ(out.outbox.size(), 1u) << typed;
    EXPECT_EQ(out.outbox[0].answer.kind, CardAnswer::Kind::Words);
    EXPECT_EQ(out.outbox[0].answer.words, sent);
  }
}

TEST(SessionReplay, SlashLinesSendNothingButQuit) {
  SessionReplay s;
  s.line("/connect acme sk-test-1");
  auto connect = s.take();
  // The key goes to the worker in its own field, and never into the earlier inputs.
  ASSERT_EQ(connect.outbox.size(), 1u);
  EXPECT_EQ(connect.outbox[0].tag, CommandTag::ConnectKey);
  EXPECT_EQ(connect.outbox[0].key, "sk-test-1");
  EXPECT_EQ(connect.outbox[0].text.find("sk-test-1"), std::string::npos);
  for (const auto& kept : s.state.input_history) EXPECT_EQ(kept.find("sk-test-1"), std::string::npos);
  s.line("/model");  // the worker lists the models
  const auto model = s.take().outbox;
  ASSERT_EQ(model.size(), 1u);
  EXPECT_EQ(model[0].tag, CommandTag::Model);
  s.line("/rewind 2");
  EXPECT_TRUE(s.take().outbox.empty());
  s.line("!ls");  // the person's own command is no slash line: it goes to the worker
  const auto own = s.take().outbox;
  ASSERT_EQ(own.size(), 1u);
  EXPECT_EQ(own[0].tag, CommandTag::RunOwnCommand);
  EXPECT_EQ(own[0].text, "ls");
  s.line("/quit");
  EXPECT_TRUE(s.take().quit);
}

TEST(SessionReplay, HowATurnEndedIsSaidByItsOutcome) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"limit", "stopped at a limit"},
      {"budget", "stopped: the budget is reached"},
      {"stopped", "stopped, as you asked"},
      {"needs_yes", "stopped: it needed your yes"},
      {"refused", "refused"},
      {"blocked", "blocked: the goal's command keeps failing the same way"},
      {"error", "stopped by an error"},
  };
  for (const auto& [outcome, words] : cases) {
    SessionReplay s;
    s.line("go").turn(ev::StepStarted{1, 0});
    s.take();
    ev::TaskDone done;
    done.outcome = outcome;
    s.turn(done);
    auto out = s.take();
    ASSERT_FALSE(out.lines.empty()) << outcome;
    EXPECT_TRUE(out.lines[0].starts_with("       " + words)) << out.lines[0];
    EXPECT_NE(s.state.turn_state, TurnStage::Running);
    s.event(worker_events::TurnClosed{});
    EXPECT_FALSE(session_working(s.state));
  }
  // A turn that ends done without a call or a change makes no summary.
  SessionReplay quiet;
  quiet.line("go").turn(ev::StepStarted{1, 0});
  quiet.take();
  ev::TaskDone done;
  done.outcome = "done";
  quiet.turn(done);
  EXPECT_TRUE(quiet.take().lines.empty());
  EXPECT_TRUE(session_working(quiet.state));  // until the worker closes the work
}

// What one turn found stays with it: the next turn's summary says nothing of
// tests it didn't run, and a plan proposed by a turn that stopped offers no
// plan's choice when a later turn ends done.
TEST(SessionReplay, TheNextTurnStartsWithoutTheLastOnesTestsAndPlan) {
  ev::CommandRan tests;
  tests.command = "make test";
  tests.tests = true;
  tests.code = 0;
  const json::Json plan_args = json::parse_strict(R"({"steps": [{"step": "read the code"}]})").value();
  const struct {
    const char* name;
    std::vector<agent::Event> first;
    std::string first_outcome;
  } cases[] = {
      {"tests passed in a turn that ended done", {ev::ToolCall{"c1", "run", {}}, tests}, "done"},
      {"tests passed in a turn that stopped", {ev::ToolCall{"c1", "run", {}}, tests}, "stopped"},
      {"a plan proposed in a turn that stopped", {ev::ToolCall{"c1", "plan", plan_args}}, "limit"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SessionReplay s;
    s.state.mode = 0;
    s.line("first").turn(ev::StepStarted{1, 0});
    for (const agent::Event& e : c.first) s.turn(e);
    ev::TaskDone first;
    first.outcome = c.first_outcome;
    s.turn(first);
    s.event(worker_events::TurnClosed{});
    s.take();
    s.line("second").turn(ev::StepStarted{2, 0});
    s.turn(ev::ToolCall{"c2", "read", json::parse_strict(R"({"path": "a.txt"})").value()})
        .turn(ev::ToolResult{"c2", "read", true, "read a.txt"});
    const std::size_t before = s.state.transcript.size();
    s.turn(ev::TaskDone{"done", "a.txt says hello"});
    const TurnDoneItem* summary = nullptr;
    bool plan_choice = false;
    for (std::size_t i = before; i < s.state.transcript.size(); ++i) {
      if (const auto* d = std::get_if<TurnDoneItem>(&s.state.transcript[i])) summary = d;
      plan_choice = plan_choice || std::holds_alternative<PlanApprovalItem>(s.state.transcript[i]);
    }
    ASSERT_NE(summary, nullptr);
    EXPECT_EQ(summary->tests, TestsRun::NotRun);
    EXPECT_FALSE(plan_choice);
    EXPECT_FALSE(s.state.plan_choice.has_value());
  }
}

TEST(SessionReplay, TheThinkingKeptNeverPassesItsBound) {
  SessionReplay s;
  std::string piece;
  for (int i = 0; i < 300; ++i) piece += "\u20ac";  // three bytes each
  for (int i = 0; i < 5; ++i) {
    s.event(worker_events::Stream{StreamPiece{StreamPiece::Kind::Thinking, piece, "", 0}});
    EXPECT_LE(s.state.thinking_text.size(), 2400u);
  }
  EXPECT_GE(s.state.thinking_text.size(), 1198u);
  EXPECT_LE(s.state.thinking_text.size(), 1200u);
  EXPECT_EQ(s.state.thinking_text.size() % 3, 0u);  // never cut inside a character
  EXPECT_EQ(s.state.live_word, "thinking");
}

// The worker's notes are note entries (NOTE, no usage); its failures error notes.
TEST(SessionReplay, WorkerNotesAreNoteEntries) {
  struct Case {
    const char* name;
    WorkerEvent event;
    std::optional<std::string> note;  // none: an error note
  };
  std::vector<Case> cases;
  cases.push_back({"a note", worker_events::Note{"the rules were read again", false}, "the rules were read again"});
  cases.push_back({"a failure", worker_events::Note{"that failed", true}, std::nullopt});
  cases.push_back({"a sign-in", worker_events::SignInOpened{"github", "https://x/y", false},
                   "sign in to github in your browser, on this page: https://x/y"});
  cases.push_back({"an agent made", worker_events::AgentMade{0, false, "agents/a.md"}, "made the agent in agents/a.md"});
  cases.push_back({"an agent's words", worker_events::AgentMade{2, false, "kept"}, "kept"});
  cases.push_back({"an agent that failed", worker_events::AgentMade{0, true, "no room"}, std::nullopt});
  for (Case& c : cases) {
    SCOPED_TRACE(c.name);
    SessionReplay s;
    s.event(std::move(c.event));
    ASSERT_FALSE(s.state.transcript.empty());
    const TranscriptItem& last = s.state.transcript.back();
    if (!c.note) {
      EXPECT_TRUE(std::holds_alternative<StopItem>(last));
      continue;
    }
    const auto* note = std::get_if<StampedNoteItem>(&last);
    ASSERT_NE(note, nullptr);
    EXPECT_EQ(note->text, *c.note);
    EXPECT_FALSE(note->stamp);
  }
}

TEST(SessionReplay, NotesFromOutsideAreCleanedBeforeTheyArePrinted) {
  SessionReplay s;
  s.event(worker_events::Note{"bad \x1b[31mred\x1b[0m words", false});
  auto out = s.take();
  ASSERT_EQ(out.lines.size(), 1u);
  EXPECT_EQ(out.lines[0].find('\x1b'), std::string::npos) << out.lines[0];
}

}  // namespace
}  // namespace tovrin::tui::rozadu
