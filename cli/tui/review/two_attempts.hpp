// Two attempts at one message, full screen: the frame around them (the
// header with the message and their cost, the rules, the keys), one column
// per attempt with its face, its facts, the start of its answer and its
// changes, the keys that choose, scroll and keep, and the plain lines of line
// mode.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "cli/tui/draw/buffer.hpp"
#include "cli/tui/draw/theme.hpp"
#include "cli/tui/term/term_keys.hpp"

namespace tovrin::tui::review {

/// How an attempt's tests went.
enum class AttemptTests : std::uint8_t { fail = 0, pass = 1, none = 2 };

/// One attempt as the screen reads it.
struct AttemptSummary {
  std::string outcome;  // the key of how its task ended ("done", "error", …)
  std::string ended;    // the words for that ending
  std::vector<std::string> changed_files;
  std::string answer;
  std::string diff;
  std::uint64_t number = 1;
  std::uint64_t added = 0, removed = 0;
  std::uint64_t micro_credits = 0;
  std::uint64_t seconds = 0;
  std::uint32_t steps = 0;
  AttemptTests tests = AttemptTests::none;
};

/// The screen's state while it shows.
struct TwoAttemptsState {
  std::string message;  // the task's message as the person wrote it
  std::vector<AttemptSummary> attempts;
  bool show_cost = false;  // the task's place costs credits: the header says what the attempts cost
  std::size_t chosen = 0;
  std::array<std::uint64_t, 2> scroll{0, 0};
};

enum class TwoAttemptsAction : std::uint8_t { Neither, Keep, Stay, Back };
struct TwoAttemptsAnswer {
  TwoAttemptsAction action = TwoAttemptsAction::Stay;
  std::uint32_t keep = 0;  // Keep: the attempt's number
};

/// One key press on the screen.
TwoAttemptsAnswer two_attempts_key(TwoAttemptsState& view, const KeyEvent& key);

/// The facts' words, each with its colour: "pass", "fail" (alarm) or "didn't
/// run" (dim); "+A −R in N files"; the credits in thousandths (amber), or "no
/// credits here" (dim) where the place is free; the time and the steps. Pure.
using AttemptWords = std::pair<std::string, ColourKind>;
AttemptWords attempt_tests_word(const AttemptSummary& attempt);
/// An attempt's row label, "{face} attempt {number}": "(x_x)" when its tests
/// failed or it ended in an error or a refusal, "(^_^)" when it is done,
/// "(-_-)" otherwise. Pure.
std::string attempt_row_label(const AttemptSummary& attempt);
AttemptWords attempt_change_words(const AttemptSummary& attempt);
AttemptWords attempt_credits_words(const AttemptSummary& attempt, bool paid);
AttemptWords attempt_time_words(const AttemptSummary& attempt);

/// Everything around the attempts, and the columns by `two_attempts_column`.
void two_attempts_frame(const TwoAttemptsState& view, Buffer& buf, const Theme& theme);
/// The column of attempt `index` from column x to `right` (not included),
/// rows 2 up to `bottom` (not included).
void two_attempts_column(const TwoAttemptsState& view, Buffer& buf, const Theme& theme, std::size_t index,
                         const AttemptSummary& attempt, std::uint16_t x, std::uint16_t right, std::uint16_t bottom);
/// The attempts as plain lines; `view` none: no two attempts wait.
std::vector<std::string> two_attempts_list_lines(const TwoAttemptsState* view);

}  // namespace tovrin::tui::review
