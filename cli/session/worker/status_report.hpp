// What the worker gathers for /status (the task's place, model, mode and
// what is in force: permissions, the folder's own files, MCP servers,
// skills), the check of the ledger entries behind /report, the project's tree
// in words for line mode, and the look for a command among the skills and
// plugins read again.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "base/error.hpp"
#include "base/runtime.hpp"
#include "cli/agent/model.hpp"
#include "cli/agent/turn/state.hpp"
#include "cli/session/messages.hpp"
#include "cli/session/queues.hpp"
#include "cli/tui/tree/project_tree.hpp"
#include "cli/tui/watch/watch_sheets.hpp"

namespace tovrin::tui::rozadu {

/// The union of three lists, each text once, in the order first seen. Pure.
std::vector<std::string> string_set_of_lists(const std::vector<std::string>& a, const std::vector<std::string>& b,
                                             const std::vector<std::string>& c);

/// The folder's saved rule texts, allow, ask and deny together, each text
/// once in the order first seen (`string_set_of_lists` of the three lists),
/// from the file named by the folder's key in `permissions_folder`; a missing
/// file gives none; a file that isn't a JSON object fails with "{path} isn't
/// readable". Blocking.
Result<std::vector<std::string>> saved_permission_texts(const std::filesystem::path& permissions_folder,
                                                        const std::filesystem::path& folder);

/// The same file's rules with their decisions, for the window's settings
/// sheet: the allow list, then ask, then deny, each whole in the file's order
/// (a text in two lists is there twice, once under each decision); a missing
/// file gives none; fails as `saved_permission_texts` does. Blocking.
Result<std::vector<watch::SavedPermission>> saved_permissions_read(const std::filesystem::path& permissions_folder,
                                                                   const std::filesystem::path& folder);

/// What /status shows, gathered from the task between turns.
struct StatusSummary {
  std::vector<std::string> saved_rules;  // the folder's saved rules, each once
  std::vector<std::string> task_allows;  // this task's own allowances not among them
  std::vector<TrustRow> trust_rows;      // the folder's own files
  bool folder_trusted = false;
  std::vector<StatusMcpServer> mcp_servers;
  std::uint64_t mcp_waiting = 0;  // the project's servers that wait for a yes
  std::vector<std::string> skills;
};

/// The summary of the task as it is now. Blocking (it reads the saved rules).
StatusSummary status_summary(const agent::TurnState& task);

/// The status card of the task and its summary. Pure.
StatusViewItem status_card_item(const agent::TurnState& task, const StatusSummary& summary);

/// /status: the card, sent as `StatusCard`.
Task<void> status_command_run(agent::TurnState& task, const QueueSender<WorkerEvent>& events);

/// The ledger record a settle's words tell: checked, or failed with the words
/// after the entry's number. Pure.
LedgerRecordRow ledger_record_of(std::uint64_t entry, std::string_view words);

/// /report's entries checked on this computer, all asked at once and their
/// records kept in the list's order, then `ReportReady` with them. `numbers` holds
/// the entry numbers separated by blanks. A stop ends it at once, with nothing
/// sent.
Task<void> check_entries_run(std::shared_ptr<agent::ModelClient> client, std::string numbers,
                             QueueSender<WorkerEvent> events, StopSignal stop);

/// The tree in words: the project's survey (its rules files with their line
/// counts, skills, memory, files and git), then the task `task_id`, then up
/// to five others. Pure.
TreeViewItem tree_words_item(const ProjectTree& project, std::string_view task_id);

/// The project and its tasks in words, as `TreeShown`. Blocking work runs off
/// the async threads; `stop` ends the survey's git questions early, and a
/// survey that was stopped is not shown.
Task<void> tree_words_run(const agent::TurnState& task, const QueueSender<WorkerEvent>& events, StopSignal stop);

/// Whether the line's first word names one of the skills or plugins'
/// commands of `extensions`, found as the screen finds it
/// (`extension_lookup`), or as PLUGIN:NAME in any capitals.
bool extension_line_named(const SessionExtensions& extensions, std::string_view line);

/// "there's no {word}: type / to see the commands; /skills and /plugins list
/// yours", for a command word that names no skill or plugin command.
std::string no_such_command_words(std::string_view word);
/// The same for a word that can name no skill or plugin command: "there's no
/// {word}: type / to see the commands".
std::string no_command_words(std::string_view word);

/// A command word the screen didn't know: the skills and plugins are read
/// again and sent; a line whose word now names one goes back as
/// `ExtensionCommand`, else the note that there is no such command. A line
/// naming a set-aside skill gets the skill run's refusal; true when that skill
/// ran after all (it was restored meanwhile), so the caller starts its turn.
Task<bool> extension_command_run(agent::TurnState& task, std::string line, const QueueSender<WorkerEvent>& events);

}  // namespace tovrin::tui::rozadu
