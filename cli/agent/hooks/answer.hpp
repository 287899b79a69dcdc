// A hook's answer on its standard output: plain words or JSON in the shape
// another coding agent's hooks use, read and folded into the event's outcome.
#pragma once

#include <exception>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/json.hpp"
#include "cli/agent/hooks/hooks.hpp"

namespace tovrin::agent::hooks {

/// What a hook's JSON answer can decide.
enum class HookDecision : std::uint8_t { allow, deny, ask, block };

/// A hook's JSON answer.
struct HookAnswer {
  std::optional<std::string> stop;  // "continue" false: the "stopReason", or empty
  std::optional<std::string> system_message;
  std::optional<std::string> reason;
  std::optional<std::string> additional_context;
  std::vector<std::string> left_out;  // names the answer used that tovrin code doesn't act on
  std::optional<HookDecision> decision;
  bool interrupt = false;
  std::optional<json::Json> updated_input;  // an object
};

/// The output was empty once trimmed.
struct NoAnswer {};
/// The trimmed output, which doesn't begin with "{".
struct AnswerWords {
  std::string text;
};
/// The output began with "{" but isn't an answer tovrin code can read: why.
struct AnswerUnreadable {
  std::string message;
};

using ReadAnswer = std::variant<NoAnswer, AnswerWords, HookAnswer, AnswerUnreadable>;

/// Reads one hook's standard output for `event`. Pure.
ReadAnswer read_hook_answer(std::string_view event, std::string_view output);

/// True for the events a hook can block: Stop, PreToolUse, PreCompact,
/// PostToolUse, UserPromptSubmit and PostToolUseFailure.
bool hook_event_can_block(std::string_view event);

/// Reads the answer of `hook` (which exited 0) and changes `outcome`; tells the
/// person through the task's notes. On the turn's task.
void apply_hook_answer(TurnState& state, std::string_view event, const Hook& hook, std::string_view output,
                       HookOutcome& outcome);

/// Adds words for the model to the outcome's context: trimmed, cut past 4,000
/// bytes, dropped once the context would reach 8,000 bytes (with a note each).
void add_hook_context(TurnState& state, std::string_view event, std::string_view text, HookOutcome& outcome);

/// The text up to its first line end ("\n" or "\r\n").
std::string first_line(std::string_view text);

/// Sends an "info" note to the person.
void hook_note(TurnState& state, std::string text);

}  // namespace tovrin::agent::hooks
