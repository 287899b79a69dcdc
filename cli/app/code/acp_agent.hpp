// tovrin code as an agent an editor drives over the editor protocol (version
// 1) on the kept standard input and output: the announcement, the sessions
// (one task each, fed one prompt at a time), their updates and the cards
// asked as permission requests.
#pragma once

#include <cstdint>
#include <string_view>

#include "base/error.hpp"
#include "base/json.hpp"
#include "base/runtime.hpp"
#include "cli/app/code/start.hpp"

namespace tovrin::app::code {

/// The agent's implementation record as editors see it: name and version,
/// no title of its own.
json::Json acp_agent_info(std::string_view name, std::string_view version);
/// The initialize answer with `info` as its agent information.
json::Json acp_initialize_agent_info(json::Json answer, json::Json info);
/// The answer to a new session: its id, with no modes and nothing else yet.
json::Json acp_new_session_answer(std::string_view id);
/// A session mode as the editor protocol carries it, without a description.
json::Json acp_session_mode(std::string_view id, std::string_view name);
/// The answer with its modes: plan and ask, and go only with a sandbox, each
/// with its description, and the current mode's id (0 plan, 1 ask, 2 go).
json::Json acp_session_modes(json::Json answer, std::uint8_t current, bool sandboxed);

/// "the editor's connection ended badly: {}" with the connection's error.
Error editor_connection_error(const Error& error);

/// Serves the editor on `in` and `out` (both owned and closed here) until it
/// closes its side, the connection breaks or `end` is requested; then every
/// open session is stopped and waited for, at most 15 seconds each. The error
/// is the connection's when it broke.
Task<Status> editor_serve(const CodeStart& start, int in, int out, StopSignal end);

}  // namespace tovrin::app::code
