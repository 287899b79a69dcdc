// What the task keeps of the person's answers: an "always" kept as an allow
// rule for the task and saved for later tasks, the look-ups of a command in
// the task's rules, and the one secret-looking file read with the person's leave.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "base/runtime.hpp"
#include "cli/agent/permissions/rules.hpp"
#include "cli/agent/runner/runner.hpp"

namespace tovrin::agent::runner {

/// Keeps `rule` (a rule line as the person types it) as an allow for the rest
/// of the task, saves it into the project's permissions file when the task has
/// one (the save on the blocking pool; a rule that doesn't read or a failed
/// save is told in a note, and the rule still holds for the task) and writes
/// the "rule" record. On the turn's task.
Task<void> turn_add_permission_rule(TurnState& state, TaskTools& tools, std::string rule);

/// True only when an allow rule of the task's rules (`TaskTools::rules`)
/// speaks for the command (and no deny or ask rule does). Never fails.
bool command_allowed_by_rules(const permissions::PermissionSet& rules, std::string_view command);

/// Ask or deny when a saved rule says so for the command; none for an allow or
/// no rule. Never fails.
std::optional<permissions::PermissionDecision> command_rule_decision(const permissions::PermissionSet& rules,
                                                                     std::string_view command);

/// Keeps `file` as the first secret-looking file the task has read, and the
/// note "this task has read {file}" on what reaches outside for it, when the
/// task has none yet; says whether it did.
bool task_first_secret_read(TurnState& state, std::string_view file);

/// The first secret-looking file the task read with the person's leave: kept,
/// recorded ("secret_read") and told once; later ones change nothing.
void turn_record_secret_read(TurnState& state, std::string path);

}  // namespace tovrin::agent::runner
