// The hooks around one tool call that the call's runner uses: the call as the
// hooks see it, the answers for a call a hook refused or stopped, and the
// PostToolUse and PostToolUseFailure events after a call that ran.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "base/json.hpp"
#include "base/runtime.hpp"
#include "cli/agent/hooks/hooks.hpp"
#include "cli/agent/turn/state.hpp"

namespace tovrin::agent::hooks {

/// The note when a hook says yes to a run outside the sandbox: the person's o
/// is asked all the same, whether the hook answered before the call or on its
/// question.
inline constexpr std::string_view kHookYesNotOutside =
    "a hook of yours said yes, which never stands for your o: it asks you";

/// A call as its hooks see it: "mcp__SERVER__TOOL" and the call's "arguments"
/// for a call of the `mcp` tool that names a server and a tool; otherwise the
/// tool's name and its whole arguments. Copies.
struct HookCallView {
  std::string name;
  json::Json input;
};
HookCallView mcp_call_names(std::string_view tool, const json::Json& arguments);

/// A call a hook refused: tells the person "not allowed: a hook of yours
/// refused it" and gives the model "not run: a hook of the person's refused it: {reason}".
ToolCallResult hook_refusal_texts(TurnState& state, std::string_view call_id, std::string_view tool,
                                  std::string_view reason);

/// A call a hook stopped the task at: tells the person, sets the pending hook
/// stop and gives the model "not run: a hook of the person's stopped the task: {reason}".
ToolCallResult hook_stop_texts(TurnState& state, std::string_view call_id, std::string_view tool,
                               std::string_view reason);

/// The line a call's card shows for what it does (the gate's words).
using CardLine = std::function<std::string(std::string_view tool, const json::Json& arguments)>;
/// Whether a call asks to run its command once outside the sandbox.
using CallWantsOutside = std::function<bool(std::string_view tool, const json::Json& arguments)>;

/// What the PreToolUse hooks left for the gate.
struct PreToolUseHooks {
  std::optional<ToolCallResult> answered;  // the call doesn't run: this is its result
  json::Json arguments;                    // the call's arguments, as a hook changed them
  OutcomeDecision decision = OutcomeDecision::none;
  std::optional<std::string> decision_reason;
};

/// PreToolUse for one checked call: a stop or a refusal answers the call; words
/// go to `hook_call_text`; an ask and a change become the card's note; a changed
/// input is checked as the model's calls are and recorded ("hook_changed").
/// `wants_outside`: whether a call asks to run once outside the sandbox, which a
/// hook's yes never stands for; asked of the call as a hook's change left it. On
/// the turn's task.
Task<PreToolUseHooks> hook_pre_tool_use(TurnState& state, std::string call_id, std::string tool,
                                        json::Json arguments, CallWantsOutside wants_outside, CardLine card_line);

/// After a call that ran: PostToolUse when `ok`, else PostToolUseFailure, with
/// `text` as the model will read it. A hook's objection and words are appended
/// to `text`; a stop becomes the pending hook stop. On the turn's task.
Task<void> hook_post_tool_use(TurnState& state, std::string call_id, std::string tool, json::Json arguments, bool ok,
                              std::string summary, std::string& text);

}  // namespace tovrin::agent::hooks
