// The folder's own files in the session: the trust question when a task is
// opened, the person's answer, /trust, /hooks and /hooks yes, and /mcp yes.
// Each runs on the worker between turns; the file work runs off the async
// threads.
#pragma once

#include <optional>
#include <string>

#include <string>
#include <variant>
#include <vector>

#include "base/runtime.hpp"
#include "cli/agent/mcp/client.hpp"
#include "cli/agent/mcp/entries.hpp"
#include "cli/agent/trust/gather.hpp"
#include "cli/agent/turn/state.hpp"
#include "cli/session/messages.hpp"
#include "cli/session/queues.hpp"

namespace tovrin::tui::rozadu {

/// The rows of the trust question for a list of the folder's own files: a
/// skill's files in one row, the scripts of hooks right after the hooks file
/// and those of MCP servers after the MCP file, by kind otherwise. Pure.
std::vector<TrustRow> trust_rows_of(const std::vector<agent::TrustEntry>& entries);

/// The rows to ask about: none when nothing waits (a task that uses the
/// folder's own files asks only while one of them isn't pinned).
std::vector<TrustRow> trust_waiting_rows(const agent::TurnState& task);

/// The rows of what the task goes by: every file of its list, and each plugin
/// that has a yes to keep or to wait for ("NAME (this project's)", "NAME
/// (yours)"). Pure.
std::vector<TrustRow> trust_trusted_rows(const agent::TurnState& task);

/// The session's trust of its tasks: the not-now answer lasts the session.
struct SessionTrust {
  bool not_now = false;
};

/// After a task is opened: the question, the notice that it runs without them
/// as the person said, or nothing.
void trust_after_open(const agent::TurnState& task, const SessionTrust& trust, const QueueSender<WorkerEvent>& events);

/// The trust answer (0 not now, 1 yes, 2 ask again as /trust does).
Task<void> trust_answer_run(agent::TurnState& task, SessionTrust& trust, std::uint8_t answer,
                            const QueueSender<WorkerEvent>& events);

/// /hooks (the hooks listed) and /hooks yes (the yes to the project's hooks file).
Task<void> hooks_command_run(agent::TurnState& task, bool yes, const QueueSender<WorkerEvent>& events);

/// The person's yes to the project's .tovrin/hooks.json as it is now: its pin
/// written and the "hooks_allowed" record line; the number of the project's
/// hooks, or the trust store's words why not. Blocking (writes the pin).
std::variant<std::uint64_t, std::string> hooks_yes(agent::TurnState& task);

/// /mcp yes: the person's yes to the project's .mcp.json as it is now: its pin
/// written, the project's servers let run in this session and the
/// "mcp_allowed" record line; the number of them, or the words why not.
/// Blocking (writes the pin).
std::variant<std::uint64_t, std::string> mcp_yes(agent::TurnState& task);
Task<void> mcp_yes_run(agent::TurnState& task, const QueueSender<WorkerEvent>& events);

/// /mcp: the task's servers, where each comes from and its state.
Task<void> mcp_list_run(agent::TurnState& task, const QueueSender<WorkerEvent>& events);

/// Why one of the task's MCP servers can't start now, for its /mcp line: none
/// while it runs, for the person's own servers and those reached over HTTP,
/// and when the task keeps no pins or nothing it runs changed since the yes;
/// else "waiting for /trust: {}" with the change, or "can't start: {}" for a
/// command that runs more than tovrin code pins. Blocking.
std::optional<std::string> mcp_server_start_reason(const agent::mcp::McpClientSet& set,
                                                   const agent::mcp::McpServerEntry& entry);

/// The task's servers with their states as /mcp lists them ("MCP servers, which
/// run as you, outside the sandbox: …"); none when there is no server. Reads
/// the project's .mcp.json on the blocking pool.
Task<std::optional<std::string>> mcp_servers_summary(agent::TurnState& task);

/// After a sign-in, a sign-out, a start as the person or a server's prompt:
/// the summary as a notice (nothing without servers), then the views.
Task<void> mcp_summary_send(agent::TurnState& task, const QueueSender<WorkerEvent>& events);

}  // namespace tovrin::tui::rozadu
