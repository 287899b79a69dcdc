// The plan file, and the plan's three operations on the task: proposing it at
// the finish of a plan-mode turn, following it, and the model's plan calls.
#include "cli/agent/turn/plan.hpp"

#include <algorithm>

#include "base/files.hpp"
#include "base/text.hpp"
#include "cli/agent/turn/state.hpp"

namespace tovrin::agent {

namespace {

std::vector<PlanStep> event_steps(const std::vector<PlanItem>& steps) {
  std::vector<PlanStep> out;
  out.reserve(steps.size());
  for (const PlanItem& s : steps) out.push_back(PlanStep{s.step, std::string(plan_state_name(s.state))});
  return out;
}

void tell_plan(TurnState& state, const std::vector<PlanItem>& steps, std::optional<std::string> file, bool following) {
  events::Plan plan;
  plan.file = std::move(file);
  plan.following = following;
  plan.steps = event_steps(steps);
  turn_emit(state, std::move(plan));
}

std::vector<PlanItem> items_from_text(std::string_view text) {
  std::vector<PlanItem> out;
  for (std::string& step : plan_steps_from_text(text)) out.push_back(PlanItem{std::move(step), PlanStepState::next});
  return out;
}

// The text a done plan-mode answer proposes, or none when it proposes nothing.
std::optional<std::string> proposed_text(const PlanState& plan, bool tool_used, std::string_view answer) {
  if (looks_like_plan(answer)) return std::string(trim_white_space(answer));
  if (!tool_used || plan.last_call.empty()) return std::nullopt;
  const std::string joined = std::string(trim_white_space(answer)) + "\n\n" + plan_steps_text(plan.last_call);
  return std::string(trim_white_space(joined));
}

}  // namespace

std::filesystem::path plan_file_path(const std::filesystem::path& record_file, std::string_view task_id) {
  return record_file.parent_path().parent_path() / "plans" / (std::string(task_id) + ".md");
}

Status plan_file_save(const std::filesystem::path& path, std::string_view text) {
  if (Status made = files::ensure_private_dir(path.parent_path()); !made) return made;
  std::string content(kPlanFileComment);
  content += "\n\n";
  content += trim_white_space(text);
  content += '\n';
  return files::write_private_file(path, content);
}

Result<std::string> plan_file_read(const std::filesystem::path& path) {
  Result<std::string> read = files::read_file(path);
  if (!read) return std::unexpected(read.error());
  std::string_view text = trim_white_space_start(*read);
  if (text.starts_with(kPlanFileComment)) text.remove_prefix(kPlanFileComment.size());
  return std::string(trim_white_space(text));
}

void plan_update(TurnState& state, const json::Json& arguments) {
  PlanState& plan = state.plan;
  plan.tool_used = true;
  if (plan.steps.empty()) return;
  if (plan_merge_states(plan.steps, plan_call_steps(arguments))) {
    turn_record(state, "plan", json::Json{{"following", true}, {"steps", plan_steps_json(plan.steps)}});
    tell_plan(state, plan.steps, std::nullopt, true);
  }
  const bool finished =
      std::ranges::all_of(plan.steps, [](const PlanItem& s) { return s.state == PlanStepState::done; });
  if (finished) plan.steps.clear();  // followed to its end: put away
}

void plan_call(TurnState& state, const json::Json& arguments) {
  state.plan.last_call = plan_call_steps(arguments);
  plan_update(state, arguments);
}

Task<void> plan_write_file(TurnState& state, TaskOutcome outcome, std::string_view answer) {
  const bool tool_used = std::exchange(state.plan.tool_used, false);
  if (outcome != TaskOutcome::done || state.options.mode != TaskMode::plan) co_return;
  std::optional<std::string> text = proposed_text(state.plan, tool_used, answer);
  if (!text || !state.record_file) co_return;  // the plan file's place comes from the record file's
  const std::filesystem::path path = plan_file_path(state.record_file->path(), state.task_id);
  auto save = [&path, &text] { return plan_file_save(path, *text); };
  if (Status saved = co_await run_blocking(save); !saved) {
    turn_emit(state, turn_note_info("the plan wasn't written to its file: " + saved.error().text()));
    co_return;
  }
  const std::vector<PlanItem> steps = items_from_text(*text);
  state.plan.file = path;
  turn_record(state, "plan", json::Json{{"file", path.string()}, {"following", false}, {"steps", plan_steps_json(steps)}});
  tell_plan(state, steps, path.string(), false);
}

std::size_t plan_command(TurnState& state, std::string_view text) {
  std::vector<PlanItem> steps = items_from_text(text);
  if (!steps.empty()) steps.front().state = PlanStepState::now;
  state.plan.steps = steps;
  turn_record(state, "plan",
              json::Json{{"following", true}, {"text", std::string(text)}, {"steps", plan_steps_json(steps)}});
  if (!steps.empty()) tell_plan(state, steps, std::nullopt, true);
  return steps.size();
}

}  // namespace tovrin::agent
