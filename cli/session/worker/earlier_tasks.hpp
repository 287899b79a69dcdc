// The earlier tasks of the session's folder: the list `/resume` shows, the
// task a name points to, and where a task picked up again opens (the model
// and place it last ran on, checked with the session's places first).
#pragma once

#include <cstddef>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "base/runtime.hpp"
#include "cli/agent/names/names.hpp"
#include "cli/session/messages.hpp"
#include "cli/session/worker/places.hpp"
#include "cli/session/worker/worker.hpp"

namespace tovrin::tui::rozadu {

/// At most this many earlier tasks are shown at once.
inline constexpr std::size_t kEarlierTasksShown = 10;

/// The folder's earlier tasks, newest first: those of the session's records
/// folder whose task names `folder`; none when the session keeps no records.
/// Read afresh each time. Blocking.
std::vector<agent::KeptTask> earlier_tasks_list(const SessionSettings& settings, const std::filesystem::path& folder);

/// The list the screen shows: the first ten of `positions` (places in
/// `list`), numbered by their place in the whole list, the words that found
/// them, how many were left out, and the session's own task marked.
worker_events::ResumeChoices earlier_tasks_picker(const std::vector<agent::KeptTask>& list,
                                                 const std::vector<std::size_t>& positions,
                                                 std::optional<std::string> typed, std::string_view current_id);

/// "couldn't pick it up on MODEL PLACE, where it last ran: REASON".
std::string pick_up_refusal_text(std::string_view model_short, std::string_view place_label, std::string_view reason);

/// Where a picked-up task opens: on the recorded model, with the session's
/// settings, moved to its recorded place when that is not the session's.
struct PickUpWhere {
  std::string model;
  SessionSettings settings;
  std::optional<std::pair<std::string, PlaceModel>> moved;  // the place and its entry for the model
};

/// Reads the record and checks its model and place with the session's
/// places; the failure words for the person otherwise (nothing changes then).
Task<std::variant<PickUpWhere, std::string>> pick_up_where(std::filesystem::path record, SessionSettings settings,
                                                           const WorkerPlace& place,
                                                           std::function<std::string(std::string_view)> short_name);

}  // namespace tovrin::tui::rozadu
