// The hooks' side of a tool call: what its hooks read, and what their answers
// after the call change in its result.
#include "cli/agent/hooks/tool_events.hpp"

#include <fmt/format.h>

#include "base/text.hpp"
#include "cli/agent/hooks/answer.hpp"
#include "cli/agent/hooks/hooks.hpp"
#include "cli/agent/tools/arguments.hpp"
#include "cli/agent/turn/person_message.hpp"

namespace tovrin::agent::hooks {

HookCallView mcp_call_names(std::string_view tool, const json::Json& arguments) {
  if (tool == "mcp") {
    const std::string* server = json::string_at(arguments, "server");
    const std::string* name = json::string_at(arguments, "tool");
    if (server && name) {
      const json::Json* inner = json::member_at(arguments, "arguments");
      // A call without arguments shows its hooks an empty object, as the tool reads it.
      return {fmt::format("mcp__{}__{}", *server, *name), inner && !inner->is_null() ? *inner : json::Json::object()};
    }
  }
  return {std::string(tool), arguments};
}

ToolCallResult hook_refusal_texts(TurnState& state, std::string_view call_id, std::string_view tool,
                                  std::string_view reason) {
  turn_emit(state, events::ToolResult{std::string(call_id), std::string(tool), false,
                                      "not allowed: a hook of yours refused it"});
  return ToolCallResult{fmt::format("not run: a hook of the person's refused it: {}", reason),
                        "not run: a hook refused it", std::nullopt};
}

ToolCallResult hook_stop_texts(TurnState& state, std::string_view call_id, std::string_view tool,
                               std::string_view reason) {
  turn_emit(state, events::ToolResult{std::string(call_id), std::string(tool), false,
                                      "not run: a hook of yours stopped the task"});
  state.hook_stop_pending = std::string(reason);
  return ToolCallResult{fmt::format("not run: a hook of the person's stopped the task: {}", reason),
                        "not run: a hook stopped the task", std::nullopt};
}

namespace {

// The call with the hook's input in place of the model's: for an MCP call, in
// place of its "arguments" object.
json::Json with_input(std::string_view tool, const json::Json& arguments, const json::Json& input) {
  if (tool == "mcp" && json::string_at(arguments, "server") && json::string_at(arguments, "tool")) {
    json::Json out = arguments;
    out["arguments"] = input;
    return out;
  }
  return input;
}

std::string without_final_stops(std::string_view text) {
  while (text.ends_with('.')) text.remove_suffix(1);
  return std::string(text);
}

// Step 6: a hook's changed input, checked as the model's calls are. None: the call goes on changed.
std::optional<ToolCallResult> take_changed_input(TurnState& state, std::string_view call_id, std::string_view tool,
                                                 const HookOutcome& outcome, const CardLine& card_line,
                                                 json::Json& arguments, std::vector<std::string>& card_notes) {
  json::Json changed = with_input(tool, arguments, *outcome.changed_input);
  if (std::optional<std::string> wrong = tools::check_tool_arguments(tool, changed)) {
    turn_emit(state, events::ToolResult{std::string(call_id), std::string(tool), false,
                                        "not run: a hook changed it into a call that isn't valid"});
    return ToolCallResult{fmt::format("not run: a hook of the person's changed this call into one that isn't valid: {}",
                                      *wrong),
                          "not run: a hook changed it", std::nullopt};
  }
  turn_record(state, "hook_changed",
              json::Json{{"tool", tool}, {"from", arguments}, {"to", changed}, {"command", outcome.changed_by}});
  const std::string old_line = card_line(tool, arguments);
  const std::string new_line = card_line(tool, changed);
  if (tool == "run") {
    hook_note(state, fmt::format("a hook of yours changed this command: {} became {}", old_line, new_line));
    card_notes.push_back(fmt::format("A hook of yours changed this command; tovrin code asked for {}.", old_line));
  } else {
    hook_note(state, fmt::format("a hook of yours changed this call to {}: {}", tool, new_line));
    card_notes.push_back("A hook of yours changed this call.");
  }
  state.hook_call_text += fmt::format("\n(A hook of the person's changed this call before it ran: {}.)", new_line);
  arguments = std::move(changed);
  return std::nullopt;
}

}  // namespace

Task<PreToolUseHooks> hook_pre_tool_use(TurnState& state, std::string call_id, std::string tool,
                                        json::Json arguments, CallWantsOutside wants_outside, CardLine card_line) {
  state.card_hook_note.reset();
  HookCallView view = mcp_call_names(tool, arguments);
  json::Json fields{{"tool_name", view.name}, {"tool_input", std::move(view.input)}, {"tool_use_id", call_id}};
  const std::string_view event = "PreToolUse";
  std::optional<std::string> subject = view.name;
  HookOutcome outcome = co_await run_event_hooks(state, event, std::move(subject), std::move(fields));
  PreToolUseHooks result;
  if (outcome.stopped) {
    result.answered = hook_stop_texts(state, call_id, tool, *outcome.stopped);
    co_return result;
  }
  if (outcome.blocked) {
    result.answered = hook_refusal_texts(state, call_id, tool, *outcome.blocked);
    co_return result;
  }
  std::string_view context = trim_white_space_end(outcome.context);
  if (!context.empty()) state.hook_call_text += "\n" + hooks_words(context);
  std::vector<std::string> card_notes;
  if (outcome.decision == OutcomeDecision::ask)
    card_notes.push_back(outcome.decision_reason
                             ? fmt::format("A hook of yours asks first: {}.", without_final_stops(*outcome.decision_reason))
                             : std::string("A hook of yours asks first."));
  if (outcome.changed_input) {
    result.answered = take_changed_input(state, call_id, tool, outcome, card_line, arguments, card_notes);
    if (result.answered) co_return result;
  }
  // Asked of the call as it now stands: a change may have made it a run outside, or not.
  if (outcome.decision == OutcomeDecision::allow && wants_outside && wants_outside(tool, arguments))
    hook_note(state, std::string(kHookYesNotOutside));
  if (!card_notes.empty()) {
    std::string joined;
    for (const std::string& n : card_notes) joined += (joined.empty() ? "" : " ") + n;
    state.card_hook_note = std::move(joined);
  }
  result.arguments = std::move(arguments);
  result.decision = outcome.decision;
  result.decision_reason = outcome.decision_reason;
  co_return result;
}

Task<void> hook_post_tool_use(TurnState& state, std::string call_id, std::string tool, json::Json arguments, bool ok,
                              std::string summary, std::string& text) {
  HookCallView view = mcp_call_names(tool, arguments);
  json::Json fields{{"tool_name", view.name}, {"tool_input", std::move(view.input)}, {"tool_use_id", call_id}};
  if (ok) {
    fields["tool_response"] = json::Json{{"ok", true}, {"summary", summary}, {"content", text}};
  } else {
    fields["error"] = text;
    fields["is_interrupt"] = false;
  }
  // Arguments of an awaited call are named first: g++ 12 mishandles temporaries there.
  const std::string_view event = ok ? "PostToolUse" : "PostToolUseFailure";
  std::optional<std::string> subject = view.name;
  HookOutcome outcome = co_await run_event_hooks(state, event, std::move(subject), std::move(fields));
  if (outcome.blocked) text += fmt::format("\n(A hook of the person's says, after it ran: {})", *outcome.blocked);
  std::string_view context = trim_white_space_end(outcome.context);
  if (!context.empty()) text += "\n" + hooks_words(context);
  if (outcome.stopped) state.hook_stop_pending = std::move(*outcome.stopped);
}

}  // namespace tovrin::agent::hooks
