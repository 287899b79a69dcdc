// A server's prompt run for the person ("/mcp__SERVER__PROMPT words"): the
// server started when it isn't live, the prompt fetched within the server's
// time-out and the person's stop, its messages made into the next message.
#pragma once

#include <string>

#include "base/runtime.hpp"
#include "cli/agent/turn/state.hpp"

namespace tovrin::agent {

/// The prompt's text, which becomes the person's next message (`ok`), or the
/// words for the person (nothing goes to the model then).
struct McpPromptOutcome {
  bool ok = false;
  std::string text;
};
/// The person's next message made of a `prompts/get` answer for `command` of
/// `server`: its messages' text parts, cut as a long tool output is (with the
/// line saying how much was kept), then what was left out; or, without text,
/// the words that say so.
McpPromptOutcome mcp_prompt_answer_text(const std::string& command, const std::string& server,
                                        const json::Json& answer);

/// Runs the prompt on the task's flow. With a text it is kept as the task's
/// offered message and recorded; a server it started is recorded too.
Task<McpPromptOutcome> mcp_prompt_run(std::string server, std::string prompt, std::string words, TurnState& state,
                                      StopSignal stop);

}  // namespace tovrin::agent
