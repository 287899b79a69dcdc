// The desktop notices: what a turn's end and a new wait say, given once, and
// the escape that carries them.
#include <gtest/gtest.h>

#include "cli/session/turn_notices.hpp"
#include "cli/session/wait_notices.hpp"
#include "cli/tui/live/window_title.hpp"
#include "testing/session_replay.hpp"

namespace tovrin::tui::rozadu {
namespace {

using tovrin::testing::SessionReplay;

TEST(TurnNotices, ADoneTurnReadsOnlyTheSummaryItWrote) {
  SessionReplay s;
  TerminalNotifier n;
  EXPECT_FALSE(turn_end_notice_text(n, s.state, std::nullopt));  // the first pass only looks
  // An earlier turn changed two files with passing tests.
  TurnDoneItem earlier;
  earlier.files_changed = 2;
  earlier.tests = TestsRun::Passed;
  s.state.turn_state = TurnStage::Running;
  EXPECT_FALSE(turn_end_notice_text(n, s.state, std::nullopt));
  s.state.transcript.push_back(earlier);
  s.state.turn_state = TurnStage::Done;
  EXPECT_EQ(turn_end_notice_text(n, s.state, std::nullopt), "done, 2 files changed, the tests pass");
  EXPECT_FALSE(turn_end_notice_text(n, s.state, std::nullopt));  // once
  // The next turn only answers: the earlier summary is not its own.
  s.state.turn_state = TurnStage::Running;
  (void)turn_end_notice_text(n, s.state, std::nullopt);
  s.state.turn_state = TurnStage::Done;
  EXPECT_EQ(turn_end_notice_text(n, s.state, std::nullopt), "done, it answered");
}

TEST(TurnNotices, AWaitIsToldOncePerSubjectAndAStopByItsLine) {
  SessionReplay s;
  TerminalNotifier n;
  (void)turn_end_notice_text(n, s.state, std::nullopt);
  s.state.turn_state = TurnStage::Running;
  EXPECT_EQ(turn_end_notice_text(n, s.state, std::string("a command: ls")), "waiting for you, a command: ls");
  EXPECT_FALSE(turn_end_notice_text(n, s.state, std::string("a command: ls")));
  EXPECT_EQ(turn_end_notice_text(n, s.state, std::string("a command: pwd")), "waiting for you, a command: pwd");
  (void)turn_end_notice_text(n, s.state, std::nullopt);
  TurnEndedItem ended;
  ended.headline = "stopped: it needed your yes";
  s.state.transcript.push_back(ended);
  s.state.turn_state = TurnStage::Stopped;
  EXPECT_EQ(turn_end_notice_text(n, s.state, std::nullopt), "stopped: it needed your yes");
}

// Away from the terminal while nothing went on, a turn that then runs (from
// the watch page, a queued message) makes the return after ten minutes a recap.
TEST(TurnNotices, WorkWhileAwayBringsTheRecap) {
  for (const bool turn_ran : {false, true}) {
    SCOPED_TRACE(turn_ran);
    SessionReplay s;
    TerminalNotifier n;
    ScreenNotes notes;
    notes.notify_style = 2;  // no desktop notices
    (void)session_turn_end_notice(n, s.state, notes);
    (void)session_focus_changed(notes, false, s.state.live, 1'000);
    ASSERT_TRUE(notes.away_record);
    if (turn_ran) {
      s.state.turn_state = TurnStage::Running;
      (void)session_turn_end_notice(n, s.state, notes);
      s.state.turn_state = TurnStage::Done;
    }
    (void)session_turn_end_notice(n, s.state, notes);
    EXPECT_EQ(session_focus_changed(notes, true, s.state.live, 601'000).has_value(), turn_ran);
  }
}

TEST(TurnNotices, TheEscapeIsOneCleanLineInEachFormAndWrappedForTmux) {
  const struct {
    std::uint8_t style;
    std::string text;
    bool tmux;
    std::string want;
  } cases[] = {
      {0, "fix: done\x1b[2J\a", false, "\x1b]9;tovrin code \u00b7 fix: done[2J\x07"},
      {0, "a;b", false, "\x1b]9;tovrin code \u00b7 a;b\x07"},
      {1, "a;b", false, "\x1b]777;notify;tovrin code;a,b\x07"},
      {0, "one\n  two   three", false, "\x1b]9;tovrin code \u00b7 one two three\x07"},
      {0, "done\xc2\x85next\u2028line", false, "\x1b]9;tovrin code \u00b7 done next line\x07"},
      {1, "done", true, "\x1bPtmux;\x1b\x1b]777;notify;tovrin code;done\x07\x1b\\"},
      {0, "x", true, "\x1bPtmux;\x1b\x1b]9;tovrin code \u00b7 x\x07\x1b\\"},
      {2, "x", false, ""},
  };
  for (const auto& c : cases) EXPECT_EQ(notification_escape(c.style, c.text, c.tmux), c.want) << c.text;
  // 300 characters of short words: those that fit in 160 columns, then "…".
  std::string long_message;
  for (int i = 0; i < 60; ++i) long_message += "word ";
  const std::string got = notification_escape(1, long_message, false);
  const std::string head = "\x1b]777;notify;tovrin code;";
  std::string fits = "word";
  for (int i = 1; i < 32; ++i) fits += " word";  // 159 columns; one more word would pass 160
  EXPECT_EQ(got, head + fits + "\u2026\x07");
}

// Whether a silent step gets its first wait note 20 s after the wait began:
// the words the status row shows decide, a due retry's among them.
TEST(WaitNotes, TheFirstNoteComesWhenTheStatusRowWaitsOnTheModel) {
  const struct {
    const char* name;
    const char* live_word;
    std::optional<bool> retry_rate_limited;
    std::uint64_t retry_until;
    bool noted;
  } cases[] = {
      {"thinking", "thinking", std::nullopt, 0, true},
      {"a tool's progress word", "running cargo test", std::nullopt, 0, false},
      {"a retry that is due, after a tool ran", "running cargo test", false, 1'000, true},
      {"a rate limit that is due", "running cargo test", true, 1'000, true},
      {"a retry still counting down", "thinking", false, 40'000, false},
  };
  for (const auto& c : cases) {
    testing::SessionReplay s;
    s.state.turn_state = TurnStage::Running;
    s.state.step_number = 2;
    s.state.live_word = c.live_word;
    s.state.retry_rate_limited = c.retry_rate_limited;
    s.state.retry_until = c.retry_until;
    EXPECT_FALSE(first_word_wait_status(s.state, 1'000)) << c.name;  // the wait begins
    const std::size_t before = s.state.transcript.size();
    EXPECT_EQ(first_word_wait_status(s.state, 21'000), c.noted) << c.name;
    EXPECT_EQ(s.state.transcript.size(), before + (c.noted ? 1 : 0)) << c.name;
  }
}

// A retry's mark holds the notes back for 45 s after it, and a mark later
// than now (no time passed since it) holds them back too.
TEST(WaitNotes, ARetrysMarkHoldsTheNoteBack) {
  const struct {
    std::optional<std::uint64_t> marked;
    bool noted;
  } cases[] = {{std::nullopt, true}, {1'000, true}, {10'000, false}, {30'000, false}, {-1ull, false}};
  for (const auto& c : cases) {
    WaitTracker t;
    t.step = 1;
    t.marked_ms = c.marked;
    EXPECT_FALSE(wait_note_next(t, true, 1, "", 0));
    EXPECT_EQ(wait_note_next(t, true, 1, "", 50'000).has_value(), c.noted) << c.marked.value_or(0);
  }
}

// Any notice from the turn marks the wait, not only a retry's: the notes keep
// back for 45 s after it. The worker's own notes come from no turn.
TEST(WaitNotes, ANoticeFromTheTurnHoldsTheNotesBack) {
  const struct {
    const char* name;
    WorkerEvent event;
    bool noted_at_30s;
  } cases[] = {
      {"a note of the turn", worker_events::Turn{agent::turn_note_info("a tool call written as text was recovered")},
       false},
      {"a note of the worker", worker_events::Note{"the plan is saved", false}, true},
  };
  for (const auto& c : cases) {
    testing::SessionReplay s;
    s.state.turn_state = TurnStage::Running;
    s.state.step_number = 2;
    s.state.live_word = "thinking";
    EXPECT_FALSE(first_word_wait_status(s.state, 1'000)) << c.name;  // the wait begins
    s.at(5'000).event(c.event);
    s.state.live_word = "thinking";
    EXPECT_EQ(first_word_wait_status(s.state, 30'000), c.noted_at_30s) << c.name;
    EXPECT_TRUE(first_word_wait_status(s.state, 50'000) || c.noted_at_30s) << c.name;
  }
}

}  // namespace
}  // namespace tovrin::tui::rozadu
