#include "cli/session/worker/agents_commands.hpp"

#include "base/json.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "cli/agent/turn/sprout_tool.hpp"
#include "base/runtime.hpp"
#include "cli/agent/sprout/kinds_making.hpp"
#include "cli/agent/sprout/second_look.hpp"
#include "cli/agent/turn/seams.hpp"
#include "cli/session/worker/task_words.hpp"
#include "cli/tui/draw/place_words.hpp"
#include "cli/agent/turn/state.hpp"

namespace tovrin::tui::rozadu {

void second_look_set(agent::TurnState& task, bool on) {
  task.options.second_look = on;
  agent::turn_record(task, "second_look", json::Json{{"on", on}});
}

worker_events::SecondLookEntry second_look_entry(const agent::TurnState& task, bool explain) {
  const agent::sprout::SecondLookEstimate e = agent::sprout::second_look_estimate(task);
  worker_events::SecondLookEntry f;
  f.priced = e.priced;
  f.turn_micro = e.cost;
  f.turn_tokens = e.tokens;
  f.budget_left_micro = e.limit;
  f.on = e.on == 1;
  f.measured = e.has_turns;
  f.explain = explain;
  return f;
}

namespace {

using ReachedModel = std::variant<std::pair<std::string, std::shared_ptr<agent::ModelClient>>, std::string>;

// A model named by a helper kind, found among the places the task reaches:
// the task's own place first, then each place the session lists (this
// computer, the person's servers, the providers with a key); the first place
// that offers a model by that name is opened. A place that can't be listed is
// passed over; an open that fails ends the search with its words.
Task<ReachedModel> helper_model_lookup(std::shared_ptr<PlacesService> switcher, std::optional<std::string> place,
                                       std::string model) {
  std::vector<std::string> candidates;
  if (place && place_parse_label(*place)) candidates.push_back(*place);
  for (const PlaceOverview& listing : co_await switcher->places_overview())
    if (!listing.failure && std::find(candidates.begin(), candidates.end(), listing.place) == candidates.end())
      candidates.push_back(listing.place);
  for (const std::string& at : candidates) {
    Result<std::vector<PlaceModel>> models = co_await switcher->place_models(at);
    if (!models) continue;
    std::vector<std::string> names;
    for (const PlaceModel& m : *models) names.push_back(m.name);
    const std::optional<std::string> match = agent::model_name_match(model, names);
    if (!match) continue;
    Result<std::shared_ptr<agent::ModelClient>> opened = co_await switcher->open_place(at, *match);
    if (!opened) co_return opened.error().text();
    co_return std::pair{*match, std::move(*opened)};
  }
  co_return std::string("no place this task reaches offers a model by that name");
}

}  // namespace

void task_model_reacher_set(agent::TurnState& task, std::shared_ptr<PlacesService> switcher,
                            std::optional<std::string> current_place) {
  if (!switcher) {
    task.reach_model = nullptr;
    return;
  }
  task.reach_model = [switcher, current_place](std::optional<std::string> place, std::string model) {
    return helper_model_lookup(switcher, place ? place : current_place, std::move(model));
  };
}

// The lists go out before the answer, so the screen takes the answer against
// the list it changed: a made agent is found on it, a removed one is gone.
Task<void> agents_command_run(agent::TurnState& task, const SessionCommand& command,
                              const QueueSender<WorkerEvent>& events) {
  const auto form = static_cast<AgentsForm>(command.byte);
  std::optional<worker_events::AgentMade> answer;
  if (form == AgentsForm::Keep) {
    std::optional<std::pair<AgentSpec, bool>> wanted = agent_spec_read(command.text);
    if (!wanted) {
      answer = worker_events::AgentMade{0, true, "the agent came without its words"};
    } else {
      const AgentSpec& spec = wanted->first;
      const bool yours = wanted->second;
      agent::sprout::KindAnswer made =
          co_await run_blocking([&task, &spec, yours] { return agent::sprout::agents_turn_command(task, yours, spec); });
      answer = worker_events::AgentMade{0, !made.ok, std::move(made.text)};
    }
  } else if (form == AgentsForm::Remove) {
    const std::filesystem::path path(command.text);
    agent::sprout::KindAnswer removed =
        co_await run_blocking([&task, &path] { return agent::sprout::agent_remove(task, path); });
    answer = worker_events::AgentMade{2, !removed.ok, std::move(removed.text)};
  } else {
    co_await run_blocking([&task] { agent::turn_load_project_parts(task); });
  }
  co_await task_views_refresh(task, events);
  if (answer) events.send(std::move(*answer));
}

Task<worker_events::AgentMade> agent_draft_job(agent::TurnState& task, std::string wanted,
                                               std::shared_ptr<agent::ModelClient> client, StopSignal stop) {
  std::optional<std::pair<AgentSpec, bool>> read = agent_spec_read(wanted);
  if (!read) co_return worker_events::AgentMade{1, true, "the agent came without its words"};
  agent::sprout::KindAnswer drafted = co_await agent::sprout::agent_kind_instructions_write(
      task, std::move(read->first), std::move(client), std::move(stop));
  co_return worker_events::AgentMade{1, !drafted.ok, std::move(drafted.text)};
}

}  // namespace tovrin::tui::rozadu
