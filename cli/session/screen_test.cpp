// The full screen's side of the session state: the keys, the live facts
// the screen draws from, the colours of a setting, and the wake a signal's
// owner posts to the terminal's wait.
#include <fcntl.h>
#include <unistd.h>

#include <csignal>
#include <functional>

#include <gtest/gtest.h>

#include "cli/tui/live/live_view.hpp"
#include "cli/tui/live/window_title.hpp"
#include "cli/session/paste.hpp"
#include "cli/tui/term/term_input.hpp"
#include "cli/tui/draw/theme.hpp"
#include "testing/session_replay.hpp"

namespace tovrin::tui::rozadu {
namespace {

using tovrin::testing::SessionReplay;
namespace ev = agent::events;
namespace card = agent::runner::card;

KeyEvent ch(char32_t c, std::uint8_t mods = 0) { return KeyEvent{KeyCode::Char, c, 0, mods, KeyKind::Press}; }
KeyEvent ctrl(char32_t c) { return ch(c, kModCtrl); }
KeyEvent code(KeyCode k) { return KeyEvent{k, 0, 0, 0, KeyKind::Press}; }

// A command card that has just come up: its keys count from 400 ms on.
void command_card_new(SessionReplay& s) {
  s.line("make ran.txt").turn(ev::StepStarted{1, 0});
  s.event(worker_events::Card{card::Command{"touch ran.txt", "", std::nullopt, std::nullopt}});
  s.take();
}
// A command card shown for a while: the person has read it.
void command_card(SessionReplay& s) {
  command_card_new(s);
  s.at(1'000'500);
}

TEST(ScreenKeys, KeysEditSendStopAndLeave) {
  struct Case {
    const char* name;
    std::function<void(SessionReplay&)> before;
    std::vector<KeyEvent> keys;
    std::string typing;
    std::vector<CommandTag> sent;
    std::vector<std::string> notices;
  };
  auto typed = [](std::string text) { return [text](SessionReplay& s) { s.state.typing_text = text; }; };
  auto working = [](SessionReplay& s) {
    s.line("first").turn(ev::StepStarted{1, 0});
    s.take();
  };
  const Case cases[] = {
      {"characters and Backspace", nullptr, {ch(U'h'), ch(U'\u00e9'), ch(U'x'), code(KeyCode::Backspace)}, "h\u00e9", {}, {}},
      {"Backspace takes a whole character", typed("a\u00e9"), {code(KeyCode::Backspace)}, "a", {}, {}},
      {"releases type nothing, Alt+x is a character", nullptr,
       {ch(U'x', kModAlt), KeyEvent{KeyCode::Char, U'y', 0, 0, KeyKind::Release}}, "x", {}, {}},
      {"Enter sends a message", typed("  say hi "), {code(KeyCode::Enter)}, "", {CommandTag::Message}, {}},
      {"Enter on /quit leaves", typed("/quit"), {code(KeyCode::Enter)}, "", {CommandTag::Quit}, {}},
      {"/tree asks for the tree", typed("/tree"), {code(KeyCode::Enter)}, "", {CommandTag::OpenTree}, {}},
      {"Ctrl+C empties the area first", typed("draft"), {ctrl(U'c')}, "", {}, {}},
      {"Ctrl+C on an empty area leaves", nullptr, {ctrl(U'c')}, "", {CommandTag::Quit}, {}},
      {"Ctrl+C while it works stops it", working, {ctrl(U'c')}, "", {CommandTag::Stop}, {"stopping"}},
      {"Ctrl+D with text does nothing", typed("draft"), {ctrl(U'd')}, "draft", {}, {}},
      {"Ctrl+D on an empty area leaves", nullptr, {ctrl(U'd')}, "", {CommandTag::Quit}, {}},
      {"Esc while idle empties the area", typed("draft"), {code(KeyCode::Esc)}, "", {}, {}},
      {"Esc while it works stops it", working, {code(KeyCode::Esc)}, "", {CommandTag::Stop}, {"stopping"}},
      {"Esc answers a waiting card stop", command_card, {code(KeyCode::Esc)}, "", {CommandTag::Answer}, {}},
      {"Enter answers a card as a line does", command_card, {ch(U'y'), code(KeyCode::Enter)}, "", {CommandTag::Answer}, {}},
      {"a card's keys wait for its guard", command_card_new, {code(KeyCode::Esc), code(KeyCode::Enter)}, "", {}, {}},
      {"Ctrl+G hands the text to the editor", typed("hello"), {ctrl(U'g')}, "hello", {CommandTag::OpenEditor}, {}},
      {"Ctrl+Z, Ctrl+L, Ctrl+T, Ctrl+P", nullptr, {ctrl(U'z'), ctrl(U'l'), ctrl(U't'), ctrl(U'p')}, "",
       {CommandTag::Suspend, CommandTag::Redraw, CommandTag::OpenTree, CommandTag::OpenPrompt}, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SessionReplay s;
    if (c.before) c.before(s);
    for (const KeyEvent& k : c.keys) s.key(k);
    const auto out = s.take();
    EXPECT_EQ(s.state.typing_text, c.typing);
    std::vector<CommandTag> tags;
    for (const auto& command : out.outbox) tags.push_back(command.tag);
    EXPECT_EQ(tags, c.sent);
    EXPECT_EQ(out.notices, c.notices);
  }
}

TEST(ScreenKeys, WhatTheKeysCarry) {
  SessionReplay s;
  s.state.typing_text = "hello";
  s.key(ctrl(U'g'));
  EXPECT_EQ(s.take().outbox.at(0).text, "hello");
  // A stop on the public network says what is paid for.
  SessionReplay pub("Dozovo");
  pub.line("first").turn(ev::StepStarted{1, 0});
  pub.take();
  pub.key(code(KeyCode::Esc));
  EXPECT_EQ(pub.take().notices, std::vector<std::string>{"stopping: what's written so far is paid for"});
  // Esc on a card is its stop answer, said in the transcript.
  SessionReplay c;
  command_card(c);
  c.key(code(KeyCode::Esc));
  const auto out = c.take();
  EXPECT_EQ(out.outbox.at(0).answer.kind, CardAnswer::Kind::Stop);
  EXPECT_NE(std::find(out.lines.begin(), out.lines.end(), "       you stopped the task"), out.lines.end());
  EXPECT_FALSE(c.state.card_shown);
  // A paste's line ends become "\n"; the editor's text replaces the area.
  SessionReplay p;
  p.state.typing_text = "x";
  paste_event_apply(p.state, "a\r\nb\rc", 0);
  EXPECT_EQ(p.state.typing_text, "xa\nb\nc");
  typing_area_set_text(p.state, "one\r\ntwo");
  EXPECT_EQ(p.state.typing_text, "one\ntwo");
}

TEST(LiveFactsRefresh, FollowsTheSessionFromReadyToDone) {
  SessionReplay s("your server lab", "stub-model", StatusFacts{"high", 3'000'000, 0, 8192, 500, {}, 2});
  s.state.project_folder = "/p";
  session_live_facts_refresh(s.state);
  const LiveFacts& f = s.state.live;
  EXPECT_EQ(f.live_state, LiveState::Dormant);
  EXPECT_EQ(f.place_key, "your server lab");
  EXPECT_EQ(f.model_name, "stub-model");
  EXPECT_EQ(f.thinking_level, "high");
  EXPECT_EQ(f.mode, SessionMode::GoAhead);
  EXPECT_EQ(f.budget_micro, 3'000'000u);
  EXPECT_EQ(f.context_window, 8192u);
  EXPECT_EQ(f.project_folder, "/p");
  EXPECT_FALSE(f.task_message);

  s.at(2'000'000).line("say hi\nsecond line").turn(ev::StepStarted{1, 0});
  s.state.typing_text = "next";
  session_live_facts_refresh(s.state);
  EXPECT_EQ(f.live_state, LiveState::Working);
  EXPECT_EQ(f.step, 1u);
  EXPECT_EQ(f.activity_word, "waiting for the model's first word");
  EXPECT_EQ(f.activity_start_ms, 2'000'000u);
  EXPECT_EQ(f.task_message, "say hi\nsecond line");
  EXPECT_EQ(f.typing.text, "next");
  EXPECT_EQ(f.typing.cursor, 4u);

  s.event(worker_events::Card{card::Command{"touch x", "", std::nullopt, std::nullopt}});
  session_live_facts_refresh(s.state);
  ASSERT_TRUE(f.card);
  EXPECT_TRUE(std::holds_alternative<card::Command>(*f.card));
  EXPECT_FALSE(f.activity_word);  // the card stands in the live word's place

  s.line("y");
  s.event(worker_events::Note{"a note that fails", true});
  session_notice_trouble(s.state, "the editor didn't open: x");
  session_live_facts_refresh(s.state);
  EXPECT_FALSE(f.card);
  ASSERT_TRUE(f.notice);
  EXPECT_TRUE(f.notice->trouble);

  ev::TaskDone done;
  done.outcome = "done";
  s.state.done_clock = 0;
  tui::rozadu::session_apply_worker_event(s.state, worker_events::Turn{done}, 2'500'000, 41);
  tui::rozadu::session_apply_worker_event(s.state, worker_events::TurnClosed{}, 2'500'000, 41);
  session_live_facts_refresh(s.state);
  EXPECT_EQ(f.live_state, LiveState::Done);
  EXPECT_EQ(f.finished_tick, 41u);
}

TEST(LiveFactsRefresh, TheTasksNameNamesTheWindow) {
  SessionReplay s("your server lab", "stub-model", StatusFacts{"high", 3'000'000, 0, 8192, 500, {}, 2});
  s.at(1'000).line("please look at the parser\nit drops commas");
  session_live_facts_refresh(s.state);
  EXPECT_EQ(window_title_words(s.state.live), "please look at the parser") << "no name yet: the first line";
  ev::TaskStarted started;
  started.task = "t1";
  started.name = "fix the parser's commas";
  s.turn(started);
  session_live_facts_refresh(s.state);
  EXPECT_EQ(window_title_words(s.state.live), "fix the parser's commas");
  s.line("/name tidy the parser");
  session_live_facts_refresh(s.state);
  EXPECT_EQ(window_title_words(s.state.live), "tidy the parser") << "a new name renames the window";
}

TEST(LiveFactsRefresh, EachEndOfATurnHasItsLiveState) {
  const struct {
    const char* outcome;
    LiveState state;
  } cases[] = {{"done", LiveState::Done},       {"stopped", LiveState::Resting}, {"budget", LiveState::Resting},
               {"needs_yes", LiveState::Resting}, {"refused", LiveState::Stopped}, {"error", LiveState::Stopped}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.outcome);
    SessionReplay s;
    s.line("go").turn(ev::StepStarted{1, 0});
    ev::TaskDone done;
    done.outcome = c.outcome;
    s.turn(done).event(worker_events::TurnClosed{});
    session_live_facts_refresh(s.state);
    EXPECT_EQ(s.state.live.live_state, c.state);
  }
}

TEST(LiveFactsRefresh, HelpersAndTheQueue) {
  SessionReplay s;
  s.line("first").turn(ev::StepStarted{1, 0});
  ev::HelperStarted started;
  started.helper = 2;
  started.job = "look for callers";
  s.turn(started);
  ev::HelperStep step;
  step.helper = 2;
  step.step = 3;
  step.doing = "reading a.rs";
  step.cost_micro_credits = 1500;
  s.turn(step);
  ev::StepDone own;
  own.step = 1;
  own.place = "this computer";
  s.turn(own);
  s.line("also this");
  session_live_facts_refresh(s.state);
  const LiveFacts& f = s.state.live;
  // The focus recap counts the task's own steps, not its helper's.
  EXPECT_EQ(s.state.step_list.size(), 2u);
  EXPECT_EQ(f.activity_count, 1u);
  ASSERT_EQ(f.helpers.size(), 1u);
  EXPECT_EQ(f.helpers[0].number, 2u);
  EXPECT_EQ(f.helpers[0].label, "look for callers");
  EXPECT_EQ(f.helpers[0].activity, "reading a.rs");
  EXPECT_EQ(f.helpers[0].step, 3u);
  EXPECT_EQ(f.helpers[0].spent, 1500u);
  EXPECT_EQ(f.queued_messages, std::vector<std::string>{"also this"});
}

// The hint under the queued messages names the send-now key the person's
// keys.json leaves, one this terminal can deliver, or none.
TEST(LiveFactsRefresh, TheQueuedHintNamesTheSendNowKeyAsBound) {
  const struct {
    const char* keys;
    bool extended;
    const char* hint;
  } cases[] = {
      {R"({"bindings": []})", true, "Up takes the last back \u00b7 ctrl+enter sends now"},
      {R"({"bindings": []})", false, "Up takes the last back \u00b7 ctrl+x ctrl+s sends now"},
      {R"({"bindings": [{"context": "input", "bindings": {"ctrl+x ctrl+s": null}}]})", false, "Up takes the last back"},
      {R"({"bindings": [{"context": "input", "bindings": {"alt+s": "send now"}}]})", false,
       "Up takes the last back \u00b7 ctrl+x ctrl+s sends now"},
      {R"({"bindings": [{"context": "input", "bindings": {"ctrl+x ctrl+s": null, "alt+s": "send now"}}]})", false,
       "Up takes the last back \u00b7 alt+s sends now"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.keys);
    SessionReplay s;
    s.state.key_bindings = key_bindings_parse(c.keys);
    s.state.live.extended_keys = c.extended;
    session_live_facts_refresh(s.state);
    EXPECT_EQ(queued_hint_text(s.state.live), c.hint);
  }
}

TEST(LiveFactsRefresh, TheRunningCommandsLastLinesForTheTail) {
  SessionReplay s;
  s.state.full_screen = true;
  s.line("first").turn(ev::StepStarted{1, 0});
  for (int i = 1; i <= 10; ++i) s.turn(ev::Output{"make", "line " + std::to_string(i)});
  EXPECT_TRUE(s.take().notices.empty()) << "the full screen shows output in its tail, not in the notice";
  session_live_facts_refresh(s.state);
  ASSERT_TRUE(s.state.live.live_output);
  EXPECT_EQ(item_tail_lines(*s.state.live.live_output, 3), (std::vector<std::string>{"line 8", "line 9", "line 10"}));
  // A long run keeps only its last lines.
  for (int i = 0; i < 500; ++i) s.turn(ev::Output{"make", std::string(40, 'x')});
  EXPECT_LE(s.state.running_output.size(), 4096u);
  // The next step starts without it.
  s.turn(ev::StepStarted{2, 0});
  session_live_facts_refresh(s.state);
  EXPECT_FALSE(s.state.live.live_output);
}

TEST(ThemeForSetting, TheTerminalsBackgroundAndTheClock) {
  const struct {
    std::uint32_t background;
    bool day;
    std::uint32_t panel;
  } backgrounds[] = {{0xFFFFFF, true, 0xEAEDEF}, {0x000000, false, 0x151516}, {0x808080, false, 0x898A8A},
                     {0xA0A0A0, true, 0x939699}, {0x9F9F9F, false, 0xA5A6A7}};
  for (const auto& b : backgrounds) {
    SCOPED_TRACE(b.background);
    const Theme t = theme_for_setting(ThemeMode::Terminal, b.background, false, 12);
    EXPECT_EQ(t.day, b.day);
    EXPECT_FALSE(t.own_background);
    EXPECT_EQ(t.background, b.panel);
  }
  EXPECT_TRUE(theme_for_setting(ThemeMode::Clock, std::nullopt, false, 18).day);
  EXPECT_FALSE(theme_for_setting(ThemeMode::Clock, std::nullopt, false, 19).day);
  EXPECT_TRUE(theme_for_setting(ThemeMode::Clock, std::nullopt, false, 6).day);
  EXPECT_FALSE(theme_for_setting(ThemeMode::Clock, 0xFFFFFF, false, 3).day);  // the clock's, not the terminal's
  EXPECT_FALSE(theme_for_setting(ThemeMode::Terminal, std::nullopt, true, 22).day);
  EXPECT_TRUE(theme_for_setting(ThemeMode::Night, std::nullopt, true, 22).palette_256);
  EXPECT_TRUE(theme_for_setting(ThemeMode::Day, std::nullopt, false, 2).day);
}

TEST(QuitSignalPost, WakesTheTerminalsWaitAndOnlyWhileOneWatches) {
  EXPECT_FALSE(quit_signal_post(SIGTERM));
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  {
    TtyTerminal tty(fds[0], fds[1]);
    ASSERT_TRUE(tty.watch_signals(false));
    EXPECT_TRUE(quit_signal_post(SIGHUP));
    const auto got = tty.read_event(std::chrono::milliseconds(2000));
    ASSERT_TRUE(got);
    ASSERT_TRUE(*got);
    EXPECT_EQ(**got, TermEvent{QuitSignalEvent{SIGHUP}});
  }
  EXPECT_FALSE(quit_signal_post(SIGTERM));
  ::close(fds[0]);
  ::close(fds[1]);
}

}  // namespace
}  // namespace tovrin::tui::rozadu
