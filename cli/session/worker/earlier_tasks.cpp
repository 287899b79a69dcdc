// The earlier tasks of a folder and where one opens again.
#include "cli/session/worker/earlier_tasks.hpp"
#include "cli/session/worker/place_moves.hpp"

#include <fmt/format.h>

#include "base/files.hpp"
#include "base/json.hpp"
#include "base/text.hpp"
#include "cli/agent/start/reopen.hpp"
#include "cli/agent/turn/measures.hpp"
#include "cli/agent/turn/record.hpp"
#include "cli/tui/draw/place_words.hpp"

namespace tovrin::tui::rozadu {

std::vector<agent::KeptTask> earlier_tasks_list(const SessionSettings& settings, const std::filesystem::path& folder) {
  const std::optional<std::filesystem::path>& records = settings.task_options.records_folder;
  if (!records) return {};
  return agent::folder_entries_sorted(*records, folder, settings.task_options.record_sealing.get());
}

worker_events::ResumeChoices earlier_tasks_picker(const std::vector<agent::KeptTask>& list,
                                                 const std::vector<std::size_t>& positions,
                                                 std::optional<std::string> typed, std::string_view current_id) {
  worker_events::ResumeChoices out;
  out.typed = std::move(typed);
  for (std::size_t i = 0; i < positions.size() && i < kEarlierTasksShown; ++i) {
    const agent::KeptTask& t = list.at(positions[i]);
    worker_events::EarlierTaskRow row;
    row.name = t.name;
    row.number = positions[i] + 1;
    row.steps = t.replies;
    row.credits = t.spent_micro_credits;
    row.started_ms = t.started_ms;
    row.current = t.id == current_id;
    out.rows.push_back(std::move(row));
  }
  out.left_out = positions.size() > kEarlierTasksShown ? positions.size() - kEarlierTasksShown : 0;
  return out;
}

std::string pick_up_refusal_text(std::string_view model_short, std::string_view place_label, std::string_view reason) {
  const std::optional<std::string> where = place_label_description(place_label);
  return fmt::format("couldn't pick it up on {} {}, where it last ran: {}", model_short,
                     where ? *where : fmt::format("at {}", place_label), reason);
}

Task<std::variant<PickUpWhere, std::string>> pick_up_where(std::filesystem::path record, SessionSettings settings,
                                                           const WorkerPlace& place,
                                                           std::function<std::string(std::string_view)> short_name) {
  using Answer = std::variant<PickUpWhere, std::string>;
  PickUpWhere here;
  here.model = std::string(settings.client->name());
  here.settings = settings;
  // Without a way to move, the task opens where the session is.
  if (!place.switcher) co_return Answer(std::move(here));
  const agent::LineSealing* sealing = settings.task_options.record_sealing.get();
  auto lines = co_await run_blocking([&] { return agent::read_file_lines(record, sealing); });
  if (!lines) co_return Answer(lines.error().text());
  const std::optional<agent::RecordedModelPlace> recorded = agent::record_model_place(*lines);
  if (!recorded) co_return Answer(std::move(here));
  const std::optional<std::string> current = place.current;
  // A recorded place that can't be read as one stands for the session's own.
  const bool readable = recorded->place && place_parse_label(*recorded->place).has_value();
  std::string target = readable ? *recorded->place : current.value_or(std::string());
  if (target.empty()) co_return Answer(std::move(here));
  // The session's own place however its label is written: the same kind and,
  // for a group, a server or a provider, the same name.
  if (current && target != *current) {
    const std::optional<PlaceLabel> at = place_parse_label(target);
    if (at && at == place_parse_label(*current)) target = *current;
  }
  if (current && target == *current && recorded->model == here.model) co_return Answer(std::move(here));
  const auto refused = [&](std::string_view reason) {
    return Answer(pick_up_refusal_text(short_name ? short_name(recorded->model) : recorded->model, target, reason));
  };
  auto models = co_await place.switcher->place_models(target);
  if (!models) co_return refused(models.error().text());
  const auto served = std::find_if(models->begin(), models->end(),
                                   [&](const PlaceModel& m) { return m.name == recorded->model; });
  if (served == models->end()) co_return refused("that model isn't served there now");
  auto client = co_await place.switcher->open_place(target, recorded->model);
  if (!client) co_return refused(client.error().text());
  PlaceModel entry = place.switcher->running_model_entry(target, recorded->model).value_or(*served);
  here.model = recorded->model;
  here.settings = settings_with_place(std::move(here.settings), std::move(*client), target, entry);
  here.moved.emplace(target, std::move(entry));
  co_return Answer(std::move(here));
}

}  // namespace tovrin::tui::rozadu
