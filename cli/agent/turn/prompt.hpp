// The coding agent's system prompt: its labelled parts (how the agent works,
// the project in one line, the rules files' notes) and the names of the model's
// tools for a set of rights.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "cli/agent/project/facts.hpp"
#include "cli/agent/turn/state.hpp"

namespace tovrin::agent {

/// The instructions every main turn starts from (1,193 bytes).
extern const std::string_view kRozaduInstructions;
/// The paragraph plan mode adds after a blank line (231 bytes).
extern const std::string_view kPlanModeParagraph;

/// The prompt's parts in order: "instructions" (with the plan paragraph when
/// `may_change_files` is false), "project", and "notes" when `notes` is given
/// (even empty). Pure; copies every text it uses.
std::vector<PromptSection> rozadu_system_prompt(bool may_change_files, const ProjectFacts& facts,
                                                const std::optional<std::string>& notes);

/// "The project: NAME, a git repository; Linux with bash, ..." with the
/// languages, the test command and the added folders when there are any. Pure.
std::string prompt_project_line(const ProjectFacts& facts);

/// "read", "search", then with `may_change_files` "apply_patch" (`patch`) or
/// "edit" and "write", "run" and "plan" (`plan_tool`); in plan mode "run" and
/// "ask". Pure.
std::vector<std::string> sprout_tool_names(bool may_change_files, bool plan_tool, bool patch);

/// The tool table's definitions of `sprout_tool_names`, in the same order.
std::vector<nlohmann::json> helper_tool_definitions(bool may_change_files, bool plan_tool, bool patch);

/// The main turn's prompt parts for its mode: `rozadu_system_prompt` of the
/// task's facts and rules text, with the helper hint (when helpers are on for
/// the task: its setting, or by default a measurement or a major provider) and
/// the unattended line (when the task may change files and nobody can be
/// asked) put into the first part before its plan paragraph.
std::vector<PromptSection> turn_prompt_sprout_hints(const TurnState& state, bool may_change_files);

}  // namespace tovrin::agent
