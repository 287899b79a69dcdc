// The screen's side of the attempts: /try, /attempts and /fork, going back to
// one of the person's messages (its two single-key questions), the list of
// their messages to choose from, and what the worker's attempts events show.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

#include "cli/session/messages.hpp"
#include "cli/session/state.hpp"
#include "cli/tui/review/two_attempts.hpp"
#include "cli/tui/term/term_keys.hpp"

namespace tovrin::tui::rozadu {

/// /try, /attempts and /fork: the command for the worker, or none when the
/// words were answered in the notice.
std::optional<SessionCommand> attempt_command_run(SessionState& state, std::string_view word,
                                                  const std::vector<std::string_view>& args);

/// Opens the going-back question for the person's message `n`: whether to put
/// the files back, then whether to keep this task or fork; while a turn runs
/// only the notice that it waits.
void going_back_start(SessionState& state, std::uint64_t n, std::uint64_t now_ms);

/// A key while a going-back question waits: taken (with the command to send
/// when the questions are answered), or not taken.
struct AttemptsKey {
  bool taken = false;
  std::optional<SessionCommand> command;
};
AttemptsKey attempts_key(SessionState& state, const KeyEvent& key, std::uint64_t now_ms);

/// The person's messages to go back to: kept for the /rewind list, which
/// opens when the typing area is empty.
void rewind_choices_arrive(SessionState& state, std::vector<std::string> messages);

/// What one of the worker's attempts events shows.
void attempts_event_apply(SessionState& state, worker_events::Attempts event);

/// One of two attempts as the full-screen view and the card's fact words read
/// it, with `ended` the words for how it ended. Pure.
review::AttemptSummary attempt_summary_of(const worker_events::AttemptShown& attempt, std::string ended);

}  // namespace tovrin::tui::rozadu
