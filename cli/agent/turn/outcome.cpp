#include "cli/agent/turn/outcome.hpp"

#include <algorithm>
#include <array>
#include <utility>

#include "cli/agent/turn/record.hpp"

namespace tovrin::agent {
namespace {

struct OutcomeRow {
  std::string_view key;
  std::int32_t exit;
  std::string_view view_words;
  std::string_view verify_words;
};

constexpr std::array<OutcomeRow, kTaskOutcomeCount> kRows{{
    {"done", 0, "done", ""},
    {"budget", 2, "out of budget", "the task's budget ran out"},
    {"needs_yes", 3, "it needed your yes", "it needed a yes no one gave"},
    {"limit", 4, "it reached a limit", "it stopped at a limit"},
    {"refused", 5, "tovrin' server refused it", "it was refused"},
    {"error", 1, "an error", "it went wrong"},
    {"stopped", 130, "you stopped it", "it was stopped"},
    {"blocked", 6, "blocked: its goal kept failing the same way", "its goal was blocked"},
}};

const OutcomeRow& row(TaskOutcome outcome) {
  const auto i = static_cast<std::size_t>(outcome);
  return kRows[i < kRows.size() ? i : static_cast<std::size_t>(TaskOutcome::error)];
}

std::vector<std::string> sorted_unique(std::vector<std::string> paths) {
  std::sort(paths.begin(), paths.end());
  paths.erase(std::unique(paths.begin(), paths.end()), paths.end());
  return paths;
}

}  // namespace

std::string_view task_outcome_key(TaskOutcome outcome) { return row(outcome).key; }
std::int32_t task_outcome_exit(TaskOutcome outcome) { return row(outcome).exit; }
std::string_view task_outcome_view_words(TaskOutcome outcome) { return row(outcome).view_words; }
std::string_view outcome_verify_words(TaskOutcome outcome) { return row(outcome).verify_words; }

std::optional<TaskOutcome> task_outcome_from_key(std::string_view key) {
  for (std::size_t i = 0; i < kRows.size(); ++i) {
    if (kRows[i].key == key) return static_cast<TaskOutcome>(i);
  }
  return std::nullopt;
}

std::string_view task_outcome_words(std::string_view key) {
  const auto outcome = task_outcome_from_key(key);
  return outcome ? task_outcome_view_words(*outcome) : std::string_view("ended");
}

json::Json task_done_record_fields(TaskOutcome outcome, std::uint32_t steps, std::uint64_t spent,
                                   std::vector<std::string> changed) {
  json::Json fields = json::Json::object();
  fields["outcome"] = std::string(task_outcome_key(outcome));
  fields["steps"] = steps;
  fields["spent"] = spent;
  fields["changed"] = sorted_unique(std::move(changed));
  return fields;
}

events::TaskDone task_done_event(TaskOutcome outcome, std::string answer, std::uint32_t steps,
                                 std::uint64_t spent, std::vector<std::string> changed) {
  events::TaskDone done;
  done.outcome = std::string(task_outcome_key(outcome));
  done.answer = std::move(answer);
  done.steps = steps;
  done.cost_micro_credits = spent;
  done.files_changed = sorted_unique(std::move(changed));
  done.exit = task_outcome_exit(outcome);
  return done;
}

}  // namespace tovrin::agent
