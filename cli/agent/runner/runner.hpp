// The tool-call runner: every tool call of the coding agent's model passes here,
// from its arguments to the text the model reads next. One runner per task,
// set on the task's `TurnState::tool_runner`; the step loop awaits one call at a time.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "base/runtime.hpp"
#include "cli/agent/run/background.hpp"
#include "cli/agent/lsp/check.hpp"
#include "cli/agent/permissions/file.hpp"
#include "cli/agent/runner/cards.hpp"
#include "cli/agent/runner/running.hpp"
#include "cli/agent/run/command.hpp"
#include "cli/agent/runner/bookkeeping.hpp"
#include "cli/agent/search/search.hpp"
#include "cli/agent/tools/context.hpp"
#include "cli/agent/turn/state.hpp"

namespace tovrin::agent::runner {

/// The last run of a call that only looks and worked.
struct LookedCall {
  std::string call_id;
  std::uint32_t step = 0;
  std::uint64_t generation = 0;
};

/// A card's answer as the task's asker gives it: the same kind, words and raise.
HostAnswer host_answer_of(const CardAnswer& answer);

/// What the runner reads from disk for the hosts before it tells them of a
/// call or a change, so that no host touches the disk on an async thread.
/// Both block (the runner calls them on the blocking pool).
/// A new file's whole text for its Edit event (`events::Edit::text`): the file
/// at `path` (joined to `project`) when it is a regular file of UTF-8 of at most
/// events::kEditWholeTextBytes, as read (a file may grow meanwhile, or give no size).
std::optional<std::string> new_file_text(const std::filesystem::path& project, const std::string& path);
/// Whether a search call's "in" argument, a text, joined to `project` is
/// there (`events::ToolCall::in_exists`).
bool search_in_exists(const std::filesystem::path& project, const nlohmann::json& args);

/// What the runner keeps for one task: the tools' state and its memory of calls.
/// Touched only by the task's own calls, one at a time, on the turn's task.
struct TaskTools {
  tools::ToolContext files;
  CommandContext commands;
  search::SearchTask search;
  std::shared_ptr<BackgroundCommandSet> background = std::make_shared<BackgroundCommandSet>();
  std::optional<std::filesystem::path> scratch;  // the commands' own temporary folder, made on first use
  bool ready = false;
  // What a reopened task's records say the model saw (path as recorded to
  // digest), put into `files` once the project's folder is canonical.
  std::map<std::string, tools::Digest> seen_before;

  // Memory of calls, keyed by call text (the tool's name and its compact JSON arguments).
  std::set<std::string> failed_calls;
  std::map<std::string, LookedCall> looked;
  std::set<std::string> warned;
  std::uint64_t change_generation = 0;

  // Commands.
  std::optional<std::string> test_command;  // the project's test command, when known
  std::vector<std::string> commands_run;
  // The command running in the foreground now, which the person may move to the background.
  std::shared_ptr<RunningCommands> running = std::make_shared<RunningCommands>();
  // Package installs kept in the sandbox because the package sites are allowed:
  // each moved once (the latest waits for its note in the turn's state).
  std::vector<std::string> moved_into_sandbox;

  // Permissions: the task's rules (the saved ones with the task's own allows)
  // and the project's saved file, read at the first call.
  std::optional<std::filesystem::path> home;
  std::vector<std::string> task_allow;  // the allows given for this task
  permissions::PermissionSet rules;
  std::optional<permissions::PermissionsFile> saved;
  bool every_edit = false;  // the person said yes to every edit of the task

  // The skills the task was offered and used.
  SkillsBook skills;
  // The host's way to show a card and await the person's answer; empty in a
  // host that draws no cards (then a yes that is needed is one no one can give).
  std::function<Task<CardAnswer>(CallCard)> card_asker;

  // The task's language servers, started by the checks after edits; none when
  // they are switched off.
  std::shared_ptr<lsp::LanguageServerSet> language_servers;
};

/// A runner for the task `state` holds: its project folder, added folders, mode
/// and home. Nothing is read or made until the first call.
std::shared_ptr<ToolCallRunner> make_tool_runner(const TurnState& state);

/// The task's tools as the runner keeps them (for the host and tests); null when
/// `runner` was not made by `make_tool_runner`.
TaskTools* task_tools_of(const std::shared_ptr<ToolCallRunner>& runner);

/// The task's tools made ready for a command (the project's paths resolved,
/// the commands' temporary folder made); null when the task has no runner of
/// `make_tool_runner`'s. On the turn's task.
Task<TaskTools*> task_tools_ready(TurnState& state);

/// The test of the files a search leaves out and counts: those a read rule of
/// the task's asks about or refuses, as the rules stand now. Empty when no read
/// rule asks or refuses.
std::function<bool(const std::filesystem::path&)> search_kept_by_rules(const TaskTools& t);

/// Ends what the task left: its language servers and background commands (each stopped as
/// the task ended and waited for, then the process groups of any still left), the commands'
/// temporary folder and the task's scratch folder, with everything in them. Blocking work
/// runs on the blocking pool. Never fails.
Task<void> tool_runner_finish(TurnState& state);

/// Sets the runner on a task that has none.
void tool_runner_install(TurnState& state);

}  // namespace tovrin::agent::runner
