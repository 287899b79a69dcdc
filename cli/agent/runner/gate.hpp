// The gate's decision for one call: the never list, the person's saved
// permission rules, what /undo can't bring back, secret-looking files and
// places, protected files and changes to what runs, packages that look like
// well-known ones, what the task's mode allows and whether commands run in a
// sandbox, and the person's "don't" notes that fence paths off.
#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "cli/agent/memory/store.hpp"
#include "cli/agent/permissions/decide.hpp"
#include "cli/agent/runner/cards.hpp"
#include "cli/agent/runner/fetch_checks.hpp"
#include "cli/agent/runner/mcp_marks.hpp"
#include "cli/agent/tools/context.hpp"
#include "cli/agent/tools/patch.hpp"
#include "cli/agent/turn/state.hpp"

namespace tovrin::agent::runner {

/// The gate's refusal of a command that changes things in plan mode, an undo's
/// command among them.
inline constexpr std::string_view kPlanRunsOnlyReads = "plan mode runs only commands that read";

struct GateDecision {
  enum class Kind { Run, Refuse, Ask, AskSecret, AskAlways, AskWithCard };
  Kind kind = Kind::Run;
  std::string text;  // Refuse: the message; the asks: the subject
  std::string risk;  // AskSecret: why it asks; AskAlways: the rule's words
  std::optional<CallCard> card;  // AskWithCard: the card shown in place of the call's own
};

struct GateInput {
  TaskMode mode = TaskMode::ask;
  bool sandbox = true;
  bool every_edit = false;  // the person said yes to every edit of the task
  const tools::ToolContext* files = nullptr;
  std::optional<std::string> home;  // the home folder, links resolved
  // The task's rules: the saved ones, with the task's own allows.
  const permissions::PermissionSet* rules = nullptr;
  // The project's commands reach the package sites through the task's proxy.
  bool package_sites = false;
  // The task's checkpoint store (its bare repository), which decides what
  // /undo can bring back; none when the task keeps no checkpoints.
  std::optional<std::filesystem::path> undo_store;
  // The task's stop, asked while the /undo check's git runs wait: a stopped
  // call isn't held up by them. None: no stop.
  std::function<bool()> stopped;
  // What a fetch's decision reads of the task: its rules, its kept pages, its read mark.
  FetchTaskView fetch;
  // The task's memory notes; none when it keeps none.
  const memory::MemoryNotes* notes = nullptr;
  // What the gate reads of the task's MCP servers; none: no server is known.
  const McpClientSet* mcp = nullptr;
  // The secret-looking file the task has read with the person's leave.
  std::optional<std::string> secret_read;
  // The tool list of the helper kind whose call this is; none outside a helper.
  const std::vector<std::string>* kind_tools = nullptr;
  // Git's hooks folder when the project sets one inside itself, relative to
  // the project: a file there is one git runs as the person.
  std::optional<std::string> hooks_folder;
};

/// The two path lists a read or edit query of these paths (as written) has.
permissions::PermissionQuery path_permission_query(permissions::RuleKind kind, const std::vector<std::string>& paths,
                                                   const tools::ToolContext& files);

/// The files an apply_patch input names (the file tools' one reading of a patch).
using tools::patch_file_paths;

/// The warning before a package install that would download, through the
/// task's proxy, packages the project doesn't declare whose names look like
/// well-known ones: their sentences, sorted, each once, and where they would
/// come from. None without a sandbox, while the package sites are closed, or
/// when no part of the command is an install the package rules know. Reads the
/// project's files; blocking.
std::optional<std::string> lookalike_packages_note(const GateInput& in, std::string_view command);

/// What a command would delete or overwrite that /undo can't bring back: the
/// refusal of rm aimed at / or the home folder; in plan mode the refusal of a
/// command that changes things; else a card naming what is lost (at most 20
/// lines) that asks every time. None when /undo keeps all of it, or when the
/// task keeps no checkpoints. Runs git; blocking.
std::optional<GateDecision> command_cant_undo_check(const GateInput& in, const std::string& command,
                                                    std::string_view reason);
/// "{path as shown}: {why}" when /undo can't bring back the file at `path` (a
/// call's path, as written): a file git ignores, one over 2 MB, one in an added
/// folder. None when the path doesn't resolve or /undo keeps it. Runs git.
std::optional<std::string> undo_lost_line(const GateInput& in, std::string_view path);
/// An edit, write or apply_patch over files /undo can't bring back: the call's
/// own card with those lines as what is lost, asking every time. Blocking.
std::optional<GateDecision> edit_cant_undo_check(const GateInput& in, std::string_view tool,
                                                 const nlohmann::json& arguments, std::string_view reason);

/// Decides whether a call runs, is refused, or needs the person's yes. Pure
/// apart from reading the file system for paths and HOME, and asking git what
/// the checkpoint store keeps.
GateDecision tool_gate_check(const GateInput& in, std::string_view tool, const nlohmann::json& arguments,
                             std::string_view reason);

}  // namespace tovrin::agent::runner
