// Watching for a model that goes round in circles: the same call in a row, two
// calls back and forth, steps with no call that can run, a summary needed again
// at once, an answer that repeats itself. The first loop in a run of the step
// loop is told to the model; the next of any kind stops the run with `limit`.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "cli/agent/turn/outcome.hpp"

namespace tovrin::agent {

struct TurnState;

/// One call the watch remembers.
struct RecentCall {
  std::string name;
  std::string args_key;          // compact JSON of the parsed arguments, or the text as given
  std::uint64_t result_hash = 0;  // 0 for read and search, whose results are never compared
  bool operator==(const RecentCall&) const = default;
};

/// Why the turn thinks the model goes round in circles.
namespace loop_cause {
struct RepeatedCall {
  std::string call;
  std::uint64_t times = 0;
};
struct FailingCall {
  std::string call;
  std::uint64_t times = 0;
};
struct NoRunnableCall {
  std::uint64_t steps = 0;
};
struct BackAndForth {
  std::string first, second;
};
struct SummaryAgain {};
struct RepeatedAnswer {};
}  // namespace loop_cause
using LoopKind = std::variant<loop_cause::RepeatedCall, loop_cause::FailingCall, loop_cause::NoRunnableCall, loop_cause::BackAndForth,
                               loop_cause::SummaryAgain, loop_cause::RepeatedAnswer>;

/// The watch's memory, emptied at the start of every run of the step loop.
struct StuckState {
  std::optional<std::uint64_t> steps_since_summary;
  std::vector<RecentCall> recent_calls;
  std::optional<LoopKind> told;
  std::uint64_t steps_without_call = 0;
};

/// The person's words for a cause ("the same read call 5 times in a row").
std::string loop_kind_person_text(const LoopKind& cause);
/// What the model is told to do instead.
std::string loop_kind_model_text(const LoopKind& cause);

/// Tell (advice and note) the first time in a run; stop (note only) after that.
struct LoopVerdict {
  bool stop = false;
  std::string advice;  // empty on stop
  std::string note;
};
LoopVerdict loop_check_tell(StuckState& watch, LoopKind cause);

/// A loop noticed outside a call: the "stuck" record and the note; on tell the
/// advice joins the conversation as the person's message. `limit` on stop.
std::optional<TaskOutcome> stuck_note_loop(TurnState& state, LoopKind cause);

/// A call repeated in a row (`times` counting this one), before it runs: the
/// call's result text, its short label and the outcome that ends the task.
struct RepeatedCallAnswer {
  std::string text;
  std::string label;
  std::optional<TaskOutcome> outcome;
};
RepeatedCallAnswer stuck_check_call(TurnState& state, std::string_view tool, std::uint64_t times, bool failing);
/// Whether every key from position `from` to the end equals the last key
/// (false for an empty list).
bool call_keys_all_same(std::size_t from, const std::vector<std::string>& keys);

/// Remembers one finished call for the back-and-forth check.
void loop_check_remember_call(StuckState& watch, std::string_view tool, std::string_view arguments,
                              std::string_view result);
/// The two alternating calls of the last six remembered, if they go back and forth.
std::optional<std::pair<std::string, std::string>> loop_check_back_and_forth(const StuckState& watch);
/// After each step: two calls back and forth with the same results.
std::optional<TaskOutcome> stuck_check_loop(TurnState& state);
/// Before each automatic summary: another summary within one answer of the last.
std::optional<TaskOutcome> stuck_check_summary_again(TurnState& state);
/// Steps in a row that ended with no call that could run; the nudge for the
/// model may be lengthened with the advice. `limit` on stop.
std::optional<TaskOutcome> stuck_check_steps(TurnState& state, std::string& nudge);
/// Counts an answer for the summary-again check.
void stuck_count_answer(StuckState& watch);

/// Where a text starts going round the same words (a byte offset at a
/// character's start): the earliest of a repeating tail of at least 240
/// bytes, the second copy of a line seen six times, or of a paragraph seen
/// three times. None when it doesn't.
std::optional<std::size_t> find_repeat_cut(std::string_view text);
/// Cuts the text at that place and drops the white space before it; the
/// characters cut, or none when nothing was.
std::optional<std::size_t> cut_repeated_text(std::string& text);

/// What an answer that repeats itself leads to: nothing, advice for the
/// model, or the outcome that ends the loop.
using AnswerRepeat = std::variant<std::monostate, std::string, TaskOutcome>;
/// Counts the answer for the summary-again check and cuts the thinking and the
/// answer after their first copies; reports the answer's repetition as a loop
/// when `report_repetition` (the answer carries calls or reached its length
/// limit), else only notes the cut.
AnswerRepeat stuck_check_answer(TurnState& state, std::string& answer, std::string& thinking,
                                bool report_repetition);

}  // namespace tovrin::agent
