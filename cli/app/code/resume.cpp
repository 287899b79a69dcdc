// --resume: the kept task of this folder, its place for the session and its
// state opened again.
#include "cli/app/code/resume.hpp"

#include <fmt/format.h>

#include "cli/agent/names/names.hpp"
#include "cli/agent/start/open.hpp"
#include "cli/agent/start/reopen.hpp"
#include "cli/agent/turn/switch_model.hpp"
#include "cli/app/code/place_words.hpp"
#include "cli/app/code/record_sealing.hpp"
#include "cli/app/settings/setting_words.hpp"

namespace tovrin::app::code {
namespace fs = std::filesystem;

Result<std::optional<fs::path>> resume_record_find(const fs::path& home, const std::optional<std::string>& value) {
  if (!value) return std::optional<fs::path>();
  std::error_code ec;
  const fs::path folder = fs::current_path(ec);
  if (ec) return fail(Error::from_errno(ec.value()));
  const auto sealing = record_line_sealing();
  return agent::session_resolve_resume(home / "code" / "sessions", folder, value, sealing.get());
}

std::optional<agent::RecordedModelPlace> record_lines_model_place(const Result<std::vector<json::Json>>& lines) {
  if (!lines) return std::nullopt;
  return agent::record_model_place(*lines);
}

Status resume_place_apply(const fs::path& home, const std::optional<std::string>& value,
                          const std::optional<std::string>& model_option, bool model_as_given, Place& place,
                          std::optional<std::string>& model) {
  const std::optional<fs::path> record = TOVRIN_TRY(resume_record_find(home, value));
  if (!record) return {};
  const auto sealing = record_line_sealing();
  const std::optional<agent::RecordedModelPlace> recorded =
      record_lines_model_place(agent::read_file_lines(*record, sealing.get()));
  if (!recorded) return {};
  std::optional<Place> recorded_place;
  if (recorded->place) recorded_place = place_parse_label(*recorded->place);
  if (recorded_place && !model_as_given) place = *recorded_place;
  if (!model_option && place_kind_equal(recorded_place, place)) model = recorded->model;
  return {};
}

Result<agent::TurnState> turn_open_for_session(const fs::path& record, const std::string& model,
                                               agent::TaskOptions options, agent::EventSink sink) {
  auto records = agent::read_file_lines(record, options.record_sealing.get());
  if (!records) return std::unexpected(std::move(records).error());
  // A task taken up on another model or place moves there as /model moves it
  // mid-task: the conversation goes on, made again for the new model. A task
  // whose record names no place moves to the session's place when the session
  // names one, so that its record says where it runs from now on; where
  // neither names a place, the public network is it.
  const std::optional<agent::RecordedModelPlace> recorded = agent::record_model_place(*records);
  const std::optional<std::string> own_place = recorded ? recorded->place : std::nullopt;
  const std::optional<std::string> session_place = options.place;
  agent::SwitchRequest moving;
  moving.model = model;
  moving.place = session_place.value_or(own_place.value_or(place_label_of(Place{Place::Kind::PublicNetwork, ""})));
  moving.family = options.family;
  moving.served = options.served_window;
  const std::optional<std::string> family = options.family;
  auto state = agent::turn_reopen_records(record, *records, std::move(options), std::move(sink));
  if (!state) return state;
  // A record that names no model says nothing of where the task last ran: it
  // goes on with the session's model and place as its own, and nothing moves.
  bool profile_again = !recorded;
  if (!recorded) state->model = model;
  const bool moves = recorded && (state->model != model || (session_place && own_place != session_place));
  if (moves) {
    // The switch starts from the task's own place, none when its record has none.
    state->options.place = own_place;
    (void)agent::switch_model_mid_task(*state, std::move(moving));
  }
  // A task that kept no family takes the session's, and the prompt profile
  // that goes with the family.
  if (!state->options.family && family) {
    state->options.family = family;
    profile_again = profile_again || !moves;
  }
  if (profile_again) agent::set_model_profile(*state);
  return state;
}

}  // namespace tovrin::app::code
