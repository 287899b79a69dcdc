// Waiting for the person's answer: a call that needs a yes nobody is here to
// give waits instead of being refused, the rest of its answer is put off, and
// the person's next message settles the wait, by writing (the calls are
// answered as not run) or by an empty message (they run now).
#pragma once

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "base/json.hpp"
#include "base/runtime.hpp"
#include "cli/agent/turn/state.hpp"
#include "cli/agent/turn/wait_state.hpp"

namespace tovrin::agent {

/// The line the person sees for a call that waits.
inline constexpr std::string_view kWaitsLine = "waits for your answer";

/// A call's reason as a card's subject ends with it: trimmed at both ends, and
/// "tovrin code gave no reason" when nothing is left.
std::string_view call_reason_words(std::string_view why);

/// The call's text without "; {reason}" at its end (`call_reason_words`), trimmed.
std::string waiting_what_text(std::string_view text, std::string_view why);

/// Makes the call wait when the task may wait: writes the "waiting" record,
/// sets the wait (replacing any) and the waiting call's id, and gives the
/// call's result (no text, the line "waits for your answer", needs_yes).
/// Nothing when the task may not wait; then nothing is touched.
std::optional<ToolCallResult> turn_wait_answer_record(TurnState& state, const ToolCall& call, std::string_view why,
                                                      std::uint32_t step, std::string_view text);
/// Puts a later call of the same answer off behind the waiting one ("waiting"
/// {later}); false when nothing waits.
bool waiting_call_later(TurnState& state, const ToolCall& call);
/// Holds a cut note back while the task waits ("waiting" {cut}); false when
/// nothing waits.
bool turn_waiting_note(TurnState& state, std::string text);
/// Whether this call is the one that just started waiting; the mark is taken.
bool turn_clear_pending_name(TurnState& state, const ToolCall& call);

/// The call a task waits on for the person's answer: its tool, what it would
/// do in the person's words, and the step whose answer made it.
struct WaitingCall {
  std::string tool;
  std::string what;
  std::uint32_t step = 0;
};
/// The call the task waits on, when it waits for the person's answer. Pure.
std::optional<WaitingCall> turn_waiting_call(const TurnState& state);

/// Settles the calls the previous turn left waiting, first thing in a turn:
/// a message with words answers them as not run and the turn goes on with it
/// (none); an empty one runs them now, then the step loop and the finish, and
/// gives the turn's outcome. None at once when nothing waits.
Task<std::optional<TaskOutcome>> turn_wait_settle(TurnState& state, std::shared_ptr<ModelClient> client,
                                                  std::string message, StopSignal stop);

/// Stands between the turn and the host's asker while waiting calls run
/// again, and keeps the last answer the person gave through it.
class AnswerKeeper {
 public:
  explicit AnswerKeeper(AskCallback wrapped) : wrapped_(std::move(wrapped)) {}
  /// The asker to put in the task's place: asks the wrapped one and keeps its answer.
  static AskCallback asker(const std::shared_ptr<AnswerKeeper>& keeper);
  std::optional<HostAnswer> last() const;
  void remember(HostAnswer answer);
  const AskCallback& wrapped() const { return wrapped_; }

 private:
  AskCallback wrapped_;
  mutable std::mutex lock_;
  std::optional<HostAnswer> last_;
};

}  // namespace tovrin::agent
