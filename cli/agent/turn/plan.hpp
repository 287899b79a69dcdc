// The plan: steps read out of a plan-mode answer, the plan file the person can
// change before they follow it, and the states the model moves with the `plan`
// tool while it works through a plan in force.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.hpp"
#include "base/json.hpp"
#include "base/runtime.hpp"
#include "cli/agent/turn/outcome.hpp"

namespace tovrin::agent {

struct TurnState;

enum class PlanStepState : std::uint8_t { next, now, done };

/// "next", "now" or "done".
std::string_view plan_state_name(PlanStepState state);

/// One step of the plan in force.
struct PlanItem {
  std::string step;
  PlanStepState state = PlanStepState::next;
  bool operator==(const PlanItem&) const = default;
};

/// One item of a plan call as the model wrote it: the empty step when it has
/// none, "next" when it gives no state word.
struct PlanCallStep {
  std::string step;
  std::string state = "next";
  bool operator==(const PlanCallStep&) const = default;
};

/// The plan's part of the task's state.
struct PlanState {
  std::vector<PlanItem> steps;               // empty: no plan is in force
  bool tool_used = false;                    // a plan call came since the last finish
  std::vector<PlanCallStep> last_call;       // the last plan call's items
  std::optional<std::filesystem::path> file;  // the plan file last written
};

/// The first line of every plan file (107 bytes).
inline constexpr std::string_view kPlanFileComment =
    "<!-- The plan tovrin code follows once you say yes. Change it as you like, save, and close your editor. -->";

// ---- reading steps out of text ----

enum class PlanLineKind : std::uint8_t { bullet, numbered };

/// One list line: its indentation in bytes, its kind and the text after its marker.
struct PlanListLine {
  std::size_t indent = 0;
  PlanLineKind kind = PlanLineKind::bullet;
  std::string text;
};

/// A line read as a list line ("- ", "* ", "• ", "1. ", "2) ", "Step 3: "), or none.
std::optional<PlanListLine> plan_line_strip_marker(std::string_view line);
/// The step's text without "**" and "__", trimmed.
std::string plan_step_clean(std::string_view text);
/// The steps of a text: its top-level numbered lines when it has two or more,
/// else its top-level bullets; outside code fences; at most 20.
std::vector<std::string> plan_steps_from_text(std::string_view text);
/// Whether the text holds two or more list lines outside code fences.
bool looks_like_plan(std::string_view text);
/// "1. first\n2. second": the items' texts numbered from 1.
std::string plan_steps_text(const std::vector<PlanCallStep>& items);

// ---- moving the states ----

/// A state word the model may write ("now", "active", "in_progress", …), or none.
std::optional<PlanStepState> plan_state_word(std::string_view word);
/// The words of a text as the similarity compares them: lowered, split at
/// every character that is no letter, digit or "_", short and common words
/// dropped, a plural "s" taken off; each once, sorted.
std::vector<std::string> plan_word_set(std::string_view text);
/// The words `words` and the step's text share, and that count over the
/// words of either (a divisor of 0 counts as 1).
std::pair<std::size_t, double> plan_step_similarity(const std::vector<std::string>& words, std::string_view step);
/// Folds a plan call's items into the steps' states; whether anything changed.
/// Steps are never added, removed, reworded or reordered.
bool plan_merge_states(std::vector<PlanItem>& steps, const std::vector<PlanCallStep>& items);
/// The steps as the "plan" record and event carry them: [{"step", "state"}].
json::Json plan_steps_json(const std::vector<PlanItem>& steps);
/// A plan call's "steps" read into items (none when missing or no array).
std::vector<PlanCallStep> plan_call_steps(const json::Json& arguments);

// ---- the plan file ----

/// `plans/<task id>.md` beside the folder that holds the record file.
std::filesystem::path plan_file_path(const std::filesystem::path& record_file, std::string_view task_id);
/// Writes the comment line, a blank line, the trimmed text and a line feed,
/// 0600 in a 0700 folder, replacing what was there. Blocking.
Status plan_file_save(const std::filesystem::path& path, std::string_view text);
/// The plan file's text without its comment line, trimmed. Blocking.
Result<std::string> plan_file_read(const std::filesystem::path& path);

// ---- the three operations on the task ----

/// A plan call of the model, after its items became the state's last call's:
/// moves the states of the plan in force, records and tells what changed, and
/// puts the plan away once every step is done.
void plan_update(TurnState& state, const json::Json& arguments);
/// The runner's part of a plan call: its items become the last call's, then `plan_update`.
void plan_call(TurnState& state, const json::Json& arguments);
/// At every finish: takes the plan-call flag and, for a done turn in plan
/// mode whose answer is a plan, writes the plan file, its record and event.
Task<void> plan_write_file(TurnState& state, TaskOutcome outcome, std::string_view answer);
/// The person follows a plan: its steps come into force, the first now.
/// Gives the number of steps.
std::size_t plan_command(TurnState& state, std::string_view text);

}  // namespace tovrin::agent
