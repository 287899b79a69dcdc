// The session, prompt, compaction and Stop events at their moments of the
// turn, and the task's pending hook stop.
#include <fmt/format.h>

#include "base/text.hpp"
#include "cli/agent/hooks/answer.hpp"
#include "cli/agent/hooks/hooks.hpp"
#include "cli/agent/turn/person_message.hpp"
#include "cli/agent/turn/conversation.hpp"
#include "cli/agent/turn/loop.hpp"
#include "cli/agent/turn/state.hpp"

namespace tovrin::agent::hooks {
namespace {

constexpr std::uint32_t kStopHookReturns = 3;

std::string_view trigger_word(bool manual) { return manual ? "manual" : "auto"; }

// A hook's reason without the line breaks at its ends, so that words after a
// blank first line are still the ones told.
std::string_view without_line_breaks_around(std::string_view words) {
  while (!words.empty() && (words.front() == '\n' || words.front() == '\r')) words.remove_prefix(1);
  while (!words.empty() && (words.back() == '\n' || words.back() == '\r')) words.remove_suffix(1);
  return words;
}

}  // namespace

std::optional<TaskOutcome> stop_task_for_hook(TurnState& state) { return agent::stop_task_for_hook(state); }

Task<void> hook_session_end(TurnState& state, std::string_view reason_view) {
  if (!state.session_start_fired || state.session_end_fired) co_return;
  state.session_end_fired = true;
  std::string reason(reason_view);
  // Arguments of an awaited call are named first: g++ 12 mishandles temporaries there.
  const std::string_view event = "SessionEnd";
  std::optional<std::string> subject = reason;
  json::Json fields{{"reason", reason}};
  (void)co_await run_event_hooks(state, event, std::move(subject), std::move(fields));
}

Task<TurnStartHooks> hook_turn_start(TurnState& state, std::string_view message_view) {
  TurnStartHooks result;
  std::string message(message_view);
  std::string context;
  if (!state.session_start_fired) {
    state.session_start_fired = true;
    std::string source = state.yours.empty() ? "startup" : "resume";
    const std::string_view event = "SessionStart";
    std::optional<std::string> subject = source;
    json::Json fields{{"source", source}};
    HookOutcome start = co_await run_event_hooks(state, event, std::move(subject), std::move(fields));
    // A hook's stop always ends the turn: stopped when nothing more is said of it.
    if (start.stopped) {
      state.hook_stop_pending = std::move(*start.stopped);
      result.end = hooks::stop_task_for_hook(state).value_or(TaskOutcome::stopped);
      co_return result;
    }
    context = std::move(start.context);
  }
  const std::string_view prompt_event = "UserPromptSubmit";
  std::optional<std::string> no_subject;
  json::Json prompt_fields{{"prompt", message}};
  HookOutcome prompt =
      co_await run_event_hooks(state, prompt_event, std::move(no_subject), std::move(prompt_fields));
  if (prompt.stopped) {
    state.hook_stop_pending = std::move(*prompt.stopped);
    result.end = hooks::stop_task_for_hook(state).value_or(TaskOutcome::stopped);
    co_return result;
  }
  if (prompt.blocked) {
    turn_emit(state, turn_note_error("a hook of yours stopped this message: " + *prompt.blocked));
    result.end = TaskOutcome::refused;
    co_return result;
  }
  context += prompt.context;
  result.model_text = hooks_piece(context);
  co_return result;
}

Task<StopHooksVerdict> hook_stop_event(TurnState& state, std::string_view last_answer) {
  json::Json fields{{"stop_hook_active", state.stop_hook_count != 0}, {"last_assistant_message", last_answer}};
  const std::string_view event = "Stop";
  std::optional<std::string> no_subject;
  HookOutcome outcome = co_await run_event_hooks(state, event, std::move(no_subject), std::move(fields));
  if (outcome.stopped) {
    state.hook_stop_pending = std::move(*outcome.stopped);
    co_return StopHooksVerdict::stopped;
  }
  std::string_view context = trim_white_space(outcome.context);
  std::string text, told;
  if (outcome.blocked) {
    text = fmt::format("(A hook of the person's says the task isn't finished:)\n{}", *outcome.blocked);
    told = first_line(without_line_breaks_around(*outcome.blocked));
  } else if (!context.empty()) {
    text = hooks_words(context);
    told = first_line(context);
  } else {
    co_return StopHooksVerdict::end_turn;
  }
  if (state.stop_hook_count >= kStopHookReturns) {
    hook_note(state, fmt::format("a Stop hook asked for more {} times for this message; it ends here anyway",
                                 kStopHookReturns));
    co_return StopHooksVerdict::end_turn;
  }
  ++state.stop_hook_count;
  hook_note(state, fmt::format("a Stop hook of yours sent tovrin code back to work: {}", told));
  turn_push_message(state, json::Json{{"role", "user"}, {"content", text}});
  co_return StopHooksVerdict::another_step;
}

Task<PreCompactVerdict> hook_pre_compact(TurnState& state, bool manual, std::optional<std::string> words) {
  json::Json instructions(nullptr);
  if (manual && words && !trim_white_space(*words).empty()) instructions = std::string(trim_white_space(*words));
  std::string trigger(trigger_word(manual));
  const std::string_view event = "PreCompact";
  std::optional<std::string> subject = trigger;
  json::Json fields{{"trigger", trigger}, {"custom_instructions", std::move(instructions)}};
  HookOutcome outcome = co_await run_event_hooks(state, event, std::move(subject), std::move(fields));
  if (outcome.stopped) {
    state.hook_stop_pending = std::move(*outcome.stopped);
    co_return PreCompactVerdict::stopped;
  }
  if (outcome.blocked) {
    hook_note(state, fmt::format("a PreCompact hook of yours said not to summarise now: {}",
                                 first_line(without_line_breaks_around(*outcome.blocked))));
    co_return PreCompactVerdict::not_now;
  }
  co_return PreCompactVerdict::summarise;
}

Task<bool> hook_post_compact(TurnState& state, bool manual, std::string summary) {
  std::string trigger(trigger_word(manual));
  const std::string_view event = "PostCompact";
  std::optional<std::string> subject = trigger;
  json::Json fields{{"trigger", trigger}, {"compact_summary", summary}};
  HookOutcome outcome = co_await run_event_hooks(state, event, std::move(subject), std::move(fields));
  if (!outcome.stopped) co_return false;
  state.hook_stop_pending = std::move(*outcome.stopped);
  co_return true;
}

}  // namespace tovrin::agent::hooks
