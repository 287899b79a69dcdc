// What the worker tells the screen about its task: the status facts, the mode
// change with its rule for go mode without a sandbox, the four views brought up
// to date after a change, and the words and exchanges shown when an earlier
// task is picked up.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "cli/agent/turn/record.hpp"
#include "cli/agent/turn/shaped.hpp"
#include "cli/agent/turn/state.hpp"
#include "cli/session/messages.hpp"
#include "cli/session/queues.hpp"

namespace tovrin::tui::rozadu {

/// The task's status facts: the thinking level in force, budget, spent, the
/// window, the next request's tokens, the context limits and the mode.
/// Reads the pinned files for the next request's size: blocking.
StatusFacts session_status_facts(const agent::TurnState& task);
/// The same with the pinned files' message given (`agent::shaped_pinned_last` on the
/// turn's thread): reads no file.
StatusFacts session_status_facts(const agent::TurnState& task, const agent::PinnedRead& pinned);
/// `session_status_facts` worked out on the blocking pool.
Task<StatusFacts> session_status_facts_read(const agent::TurnState& task);
/// The task's window and the tokens the request it would send now takes.
/// Reads the pinned files: blocking.
std::pair<std::uint32_t, std::uint64_t> turn_context_use(const agent::TurnState& task);
/// The same with the pinned files' message given: reads no file.
std::pair<std::uint32_t, std::uint64_t> turn_context_use(const agent::TurnState& task, const agent::PinnedRead& pinned);
/// Sets the mode; go without a sandbox becomes ask, with the task's info note.
void session_set_mode(agent::TurnState& task, std::uint8_t mode);

/// The task's MCP servers with their prompts and resources, for the menus.
worker_events::TaskLists mcp_task_lists(const agent::TurnState& task);
/// The task's helper kinds as the agents screen lists them.
std::vector<AgentEntry> task_agent_entries(const agent::TurnState& task);
/// The rules files in use: the task's, a file read only with the files it
/// names marked read in this task while its words are in the conversation,
/// then the rules files of the folders added to the task (`added`, listed
/// unread, as `agent::rules_file_names` gives them); the tokens the rules
/// take in the next step; whether the folder's own files wait for a yes. Pure.
/// A rules file's scope words, joined with ", ": by its kind nothing (the
/// project's own), "yours, for this project", "for GLOBS" or "imported by
/// FILE" (", from outside the project" when the import leads there); then
/// "yours, for every project" for one of the home folder's. Pure.
std::string rules_file_scope_words(const agent::RulesFile& file);
worker_events::RulesFiles rules_in_use_view(const agent::TurnState& task, const std::vector<agent::RulesFile>& added);
/// How much of the last five steps' input the place read from its cache: the
/// input and cached tokens of the steps that told a cached figure (cached at
/// most the input), the steps looked at and those counted. Pure.
worker_events::TaskCounts cache_use_view(const agent::TurnState& task);
/// Where the task's model runs, for the place view: the place, the model and
/// its family, with the view byte the caller chose (2 for the routine refresh).
worker_events::PlaceFacts turn_place_record(const agent::TurnState& task, std::uint8_t view);
/// Sends the rules view, the cache view, the MCP view and the place view; the
/// added folders' rules files are listed on the blocking pool.
Task<void> task_views_refresh(const agent::TurnState& task, const QueueSender<WorkerEvent>& events);
/// The status event, then the four views.
Task<void> task_status_send(const QueueSender<WorkerEvent>& events, const agent::TurnState& task);

/// "picked up “{name}”: {steps}{credits} so far, on {model}{place}".
std::string picked_up_words(const agent::TurnState& task, const std::function<std::string(std::string_view)>& short_name);
/// The last three exchanges of a task's record lines, oldest first: the
/// person's words and the reply. Pure.
std::vector<std::pair<std::string, std::string>> task_last_exchanges(const std::vector<json::Json>& lines);

/// What the screen is told of a task picked up, from one read of its record:
/// what its last step read and its last exchanges (both empty when the record
/// can't be read).
struct PickedUpRecord {
  std::optional<agent::events::Context> last_read;
  std::vector<std::pair<std::string, std::string>> exchanges;
};
/// Reads the task's record once for both. Blocking.
PickedUpRecord picked_up_record_read(const agent::TurnState& task);
/// The notices when the session starts on an earlier task: where it ran when
/// it ran in the background (`worktree`, its worktree), and the call it waits on.
void opened_task_notices(const agent::TurnState& task, const std::optional<std::filesystem::path>& worktree,
                         const QueueSender<WorkerEvent>& events);

}  // namespace tovrin::tui::rozadu
