// The hooks' side of a tool call: what its hooks read, and what their answers
// after the call change in its result.
#include "cli/agent/hooks/tool_events.hpp"

#include <fmt/format.h>

#include "base/text.hpp"
#include "cli/agent/hooks/hooks.hpp"

namespace tovrin::agent::hooks {

HookCallView hook_call_view(std::string_view tool, const json::Json& arguments) {
  if (tool == "mcp") {
    const std::string* server = json::string_at(arguments, "server");
    const std::string* name = json::string_at(arguments, "tool");
    if (server && name) {
      const json::Json* inner = json::member_at(arguments, "arguments");
      return {fmt::format("mcp__{}__{}", *server, *name), inner ? *inner : json::Json(nullptr)};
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
  state.hook_stop_reason = std::string(reason);
  return ToolCallResult{fmt::format("not run: a hook of the person's stopped the task: {}", reason),
                        "not run: a hook stopped the task", std::nullopt};
}

Task<void> hook_post_tool_use(TurnState& state, std::string call_id, std::string tool, json::Json arguments, bool ok,
                              std::string summary, std::string& text) {
  HookCallView view = hook_call_view(tool, arguments);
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
  if (!context.empty()) text += fmt::format("\n(From the person's hooks:)\n{}", context);
  if (outcome.stopped) state.hook_stop_reason = std::move(*outcome.stopped);
}

}  // namespace tovrin::agent::hooks
