// The person's own helper job, from its words to its message in the conversation.
#include "cli/agent/sprout/yours.hpp"

#include <fmt/format.h>

#include "base/text.hpp"
#include "cli/agent/sprout/jobs.hpp"
#include "cli/agent/sprout/wait.hpp"
#include "cli/agent/turn/measures.hpp"
#include "cli/agent/turn/conversation.hpp"
#include "cli/agent/turn/mentions.hpp"
#include "cli/agent/turn/seams.hpp"

namespace tovrin::agent::sprout {

std::pair<std::optional<AgentKind>, std::string> helper_command_split(const std::vector<AgentKind>& kinds,
                                                                      std::string_view text) {
  const std::string_view trimmed = trim_white_space(text);
  // The first white space, as Unicode has it: trimming the text from there tells where the word ends.
  for (std::size_t at = 1; at < trimmed.size(); ++at) {
    const std::string_view rest = trimmed.substr(at);
    if (trim_white_space_start(rest).size() == rest.size()) continue;
    const std::string_view job = trim_white_space(rest);
    if (job.empty()) break;
    if (const AgentKind* kind = agent_kind_find(kinds, trimmed.substr(0, at))) return {*kind, std::string(job)};
    break;
  }
  return {std::nullopt, std::string(trimmed)};
}

Task<std::optional<std::string>> helper_command(TurnState& state, std::string text, std::shared_ptr<ModelClient> client,
                                                StopSignal stop) {
  // The agent files are read from the disk: on the blocking pool, not the task's thread.
  co_await run_blocking([&state] { turn_load_project_parts(state); });
  auto [kind, job] = helper_command_split(state.agents, text);
  if (job.empty()) co_return std::string(kHelperUsage);
  const std::uint64_t share = turn_credits_left(state) / 4;
  const std::uint32_t number = ++state.sprout_counter;
  std::vector<SproutJob> jobs;
  jobs.push_back(sprout_job_new(number, "yours", job, share, kind));
  std::vector<SproutJobResult> ends = co_await sprout_jobs_start(state, std::move(jobs), std::move(client), stop, state.steps);
  for (const SproutJobResult& end : ends) {
    state.spent_micro_credits = saturating_add(state.spent_micro_credits, end.spent);
    if (end.prices) state.step_prices = *end.prices;
  }
  if (ends.empty()) co_return std::nullopt;
  std::string content = "(The person started a helper of their own";
  if (kind) content += ", of the kind " + kind->name;
  content += fmt::format(", with the job: {})\n{}", job, sprout_job_result_text(ends.front()));
  turn_push_message(state, json::Json{{"role", "user"}, {"content", std::move(content)}, {"tovrin_part", "helper"}});
  co_return std::nullopt;
}

}  // namespace tovrin::agent::sprout
