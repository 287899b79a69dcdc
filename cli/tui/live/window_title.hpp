// The window title of a full-screen session (a face, the task's words and the
// program's name) and the recap of what happened while the person was away
// from the terminal for ten minutes or more. Both live in the screen notes.
#pragma once

#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <string_view>

#include "base/error.hpp"
#include "cli/tui/transcript/away_words.hpp"
#include "cli/tui/live/live_state.hpp"
#include "cli/tui/transcript/transcript.hpp"

namespace tovrin::tui {

enum class FocusState : std::uint8_t { Unknown, Focused, NotFocused };

/// A time away from the terminal.
struct AwayRecord {
  std::uint64_t left_at_ms = 0;
  std::uint64_t activity_at_leave = 0;
  std::uint64_t spent_at_leave = 0;
  std::set<std::string> noted_names;
  std::optional<bool> checks_outcome;  // none: no tests ran while away
  bool pending = false;               // something was going on when focus went
};

/// What the terminal layer and the loop share about the terminal.
struct ScreenNotes {
  std::optional<std::string> last_title;
  bool titles_on = true;
  bool title_saved_here = false;
  bool in_tmux = false;
  std::uint8_t notify_style = 2;  // the turn-end notice's: 0 OSC 9, 1 OSC 777, 2 off
  FocusState focus = FocusState::Unknown;
  std::optional<AwayRecord> away_record;
};

/// The notes at the start of a session, from what the caller read of the
/// terminal in the environment: the notification style, whether the session
/// runs inside tmux and whether window titles may be written. Writes nothing.
ScreenNotes set_terminal_title(std::uint8_t notify_style, bool in_tmux, bool titles_on);

/// The title sequence to write this pass, "" when nothing changed or titles are off.
std::string session_window_title(ScreenNotes& notes, const LiveFacts& f);
/// Makes the next pass write the title again (after the editor, after Ctrl+Z).
void title_forget_written(ScreenNotes& notes);
/// When titles are on: saves the window title on the terminal's title stack
/// again and marks it saved, here and for the fatal-error clean-up (on coming
/// back from Ctrl+Z); the terminal's error when it can't be written.
Status title_save_sequence(ScreenNotes& notes);
/// What waits for the person, in a few words, or nothing.
std::optional<std::string> waiting_card_title(const LiveFacts& f);
/// The words that name the task, at most 40 columns: its name when it has
/// one, else the ready words before a first message, else the first line of
/// that message that isn't blank.
std::string window_title_words(const LiveFacts& f);
/// The text cleaned (`title_clean_text`), then made one line of `columns` by
/// `clip_line`: its words joined by single blanks while they fit, then "…". Pure.
std::string text_fit_columns(std::string_view text, std::size_t columns);
/// The text without hidden characters; white space stays. Pure.
std::string title_clean_text(std::string_view text);

/// Notes a focus report; a return after ten minutes or more while something
/// went on gives the recap to push into the transcript.
std::optional<AwaySummary> session_focus_changed(ScreenNotes& notes, bool gained, const LiveFacts& f,
                                                 std::uint64_t now_ms);
/// Notes one printed entry while away: a file written, a test run's outcome.
void away_note_entry(AwayRecord& record, const TranscriptItem& item);

}  // namespace tovrin::tui
