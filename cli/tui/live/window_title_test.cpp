// The window title and the focus recap.
#include <gtest/gtest.h>

#include "cli/tui/live/window_title.hpp"

namespace tovrin::tui {
namespace {

namespace card = agent::runner::card;

TEST(WindowTitle, FaceWordsAndOnceUntilItChanges) {
  ScreenNotes notes;
  LiveFacts f;
  f.ready_label = "proj";
  EXPECT_EQ(session_window_title(notes, f), "\x1b]0;(u_u) proj · tovrin code\x07");
  EXPECT_EQ(session_window_title(notes, f), "") << "the same title is written once";
  f.live_state = LiveState::Done;
  f.task_message = "\n  \nsay hi\nand more";
  EXPECT_EQ(session_window_title(notes, f), "\x1b]0;(^_^) say hi · tovrin code\x07");
  f.card = card::Command{"make", "", std::nullopt, std::nullopt};
  EXPECT_EQ(session_window_title(notes, f), "\x1b]0;(-_-) say hi · tovrin code\x07");
  title_forget_written(notes);
  EXPECT_NE(session_window_title(notes, f), "");
  notes.titles_on = false;
  title_forget_written(notes);
  EXPECT_EQ(session_window_title(notes, f), "");
}

TEST(WindowTitle, HiddenAndControlCharactersNeverReachTheTitle) {
  ScreenNotes notes;
  LiveFacts f;
  f.task_name = "fix\x1b]0;evil\x07  the\t\tparser\u202E\u200B now";
  const std::string title = session_window_title(notes, f);
  EXPECT_EQ(title, "\x1b]0;(u_u) fix]0;evil the parser now · tovrin code\x07");
  // One word of 60 columns: cut to 39 and "…".
  f.task_name = std::string(60, 'w');
  EXPECT_EQ(window_title_words(f), std::string(39, 'w') + "…");
  EXPECT_EQ(text_fit_columns("one two three", 9), "one two…");
}

TEST(FocusRecap, OnlyAfterTenMinutesAwayWhileSomethingWentOn) {
  LiveFacts idle;
  ScreenNotes notes;
  EXPECT_FALSE(session_focus_changed(notes, true, idle, 0)) << "a first gain with no record gives nothing";
  EXPECT_FALSE(session_focus_changed(notes, false, idle, 0));
  EXPECT_FALSE(session_focus_changed(notes, true, idle, 3'600'000)) << "idle while away: no recap";

  LiveFacts working;
  working.live_state = LiveState::Working;
  working.activity_count = 4;
  working.spent_micro = 100;
  for (std::uint64_t away : {599'999ull, 600'000ull}) {
    ScreenNotes n;
    EXPECT_FALSE(session_focus_changed(n, false, working, 1000));
    EXPECT_FALSE(session_focus_changed(n, false, working, 5000)) << "a second loss keeps the first time";
    away_note_entry(*n.away_record, FileWriteItem{"src/a.rs"});
    away_note_entry(*n.away_record, FileWriteItem{"src/a.rs"});
    // The whole change of an edit answered from the watch page is an EDIT entry too.
    away_note_entry(*n.away_record, EditDiffItem{"src/b.rs", {}});
    away_note_entry(*n.away_record, EditDiffItem{"src/a.rs", {}});
    CommandRunItem tests;
    tests.tests = true;
    tests.exit_code = 1;
    away_note_entry(*n.away_record, tests);
    LiveFacts later = working;
    later.activity_count = 9;
    later.spent_micro = 50;  // less than at the leave: counts as none
    const std::optional<AwaySummary> recap = session_focus_changed(n, true, later, 1000 + away);
    EXPECT_EQ(recap.has_value(), away >= 600'000) << away;
    if (recap) {
      EXPECT_EQ(recap->steps, 5u);
      EXPECT_EQ(recap->files, 2u);
      EXPECT_EQ(recap->spent, 0u);
      EXPECT_EQ(recap->tests, std::optional<bool>(false));
      EXPECT_FALSE(recap->waiting);
    }
    EXPECT_FALSE(n.away_record);
  }
}

}  // namespace
}  // namespace tovrin::tui
