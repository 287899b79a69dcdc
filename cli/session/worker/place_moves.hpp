// Moving a session's task between places and models: the picker's rows (the
// place in use first, then every other place the session reaches), finding a
// row by number or name, the public network's card, and the worker's answers
// to /model, /group and /public.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/runtime.hpp"
#include "cli/agent/turn/context_commands.hpp"
#include "cli/agent/turn/state.hpp"
#include "cli/agent/turn/switch_model.hpp"
#include "cli/session/messages.hpp"
#include "cli/session/queues.hpp"
#include "cli/session/worker/places.hpp"
#include "cli/session/worker/worker.hpp"

namespace tovrin::tui::rozadu {

using worker_events::ModelRowView;
using worker_events::PublicOffer;

/// One model at one place (by its label).
struct PickerRow {
  std::string place;
  PlaceModel model;
};

/// The gathered rows, one heading per row (none for the place in use), and the
/// failure texts of the places that could not be listed.
struct PickerRows {
  std::vector<PickerRow> rows;
  std::vector<std::optional<std::string>> headings;
  std::vector<std::string> closed;
};

using ShortModelName = std::function<std::string(std::string_view)>;

/// The session's settings moved to `model` at `place`: its client, the place,
/// the model's family and window as the place serves it, and whether the
/// place is the public network.
SessionSettings settings_with_place(SessionSettings settings, std::shared_ptr<agent::ModelClient> client,
                                    const std::string& place, const PlaceModel& model);

/// The place in use's models first, then every other place's rows from
/// `places_overview`; a listing of the place in use is dropped whole.
Task<PickerRows> picker_rows_gather(std::string current, std::vector<PlaceModel> models, PlacesService& switcher);

/// The row `text` chooses (a number of the last list, or a name, whole or in
/// part, in any case), or the refusal for the person. Pure.
std::variant<PickerRow, std::string> picker_row_lookup(std::string_view text, const std::vector<PickerRow>& rows,
                                                       const std::vector<std::pair<std::string, std::string>>& numbered,
                                                       std::string_view current, const ShortModelName& short_name);

/// What moving to the public network would send and may cost.
struct PublicMoveCard {
  std::optional<std::uint64_t> credits;  // spendable, millionths
  std::string from_words;                // the place the task is on
  std::string model;                     // short name
  std::vector<std::string> files_read;  // project files the conversation holds
  std::uint64_t messages = 0;            // the person's
  bool printed = false;                  // commands' output goes too
  std::uint64_t tokens = 0;
  std::uint64_t most_cost = 0;  // millionths of a credit
  std::uint64_t budget_left = 0, budget = 0;
  std::uint64_t memories = 0;  // learned in a private group, kept out of the request
};

/// The card for `model`, from what the task carries (`agent::task_carry`): its
/// cost is what the request sends at its read price plus the answer cap at its
/// written price (8 and 30 a million when it has no credit prices), each
/// product and the sum held at the largest value. Pure.
PublicMoveCard public_move_card(const agent::TurnState& task, std::string from_words, const PlaceModel& model,
                                std::optional<std::uint64_t> credits, const agent::TaskCarry& carry,
                                const ShortModelName& short_name);
/// The card as the screen's event.
PublicOffer public_offer_of(const PublicMoveCard& card);

/// What one row of the model list shows: its title (the full name for a model
/// file or a server's model, else the short name), its facts in the order
/// source, size, dollar price, the server's window and who reads the steps,
/// and whether its window shows apart. Pure.
ModelRowView picker_row_facts(const PlaceModel& model, bool in_use, std::optional<std::string> heading,
                              const ShortModelName& short_name);

/// The task switched to `model` at `place` from its next step: its model,
/// place, family, the window the place serves, the profile fitted to it with
/// its edit format, the token factor and prices, and the note for the new
/// model on the tools it lacks. Reads small files: call it off the I/O threads.
agent::SwitchSummary task_switch_model(agent::TurnState& task, const PlaceModel& model, const std::string& place);

/// What the worker's place commands reach: its place record, the session's
/// settings, the task, the screen, and the wait that ends when the person
/// presses Esc (ending the command with "…; nothing changed").
struct PlaceCommandScope {
  WorkerPlace& place;
  SessionSettings& settings;
  agent::TurnState& task;
  QueueSender<WorkerEvent> events;
  ShortModelName short_name;
  std::function<Task<void>()> stopped;
};

/// /model add ADDRESS (`which` 0) or /model allow NAME (1): the places
/// object's answer as a notice, a failure flagged.
Task<void> server_add_or_allow(std::string text, std::uint8_t which, const WorkerPlace& place,
                               QueueSender<WorkerEvent> events);

/// /model add, /model allow, /connect and /disconnect, idle: the places
/// object's answer as a notice (a failure flagged); the task stays where it is.
Task<void> place_keep_command(const WorkerPlace& place, QueueSender<WorkerEvent> events, SessionCommand command);
/// /doctor: the checks of tovrin doctor at the session's places, sent as one
/// report. The worker runs it beside its turns (session_doctor).
Task<void> place_doctor_command(std::shared_ptr<PlacesService> switcher, QueueSender<WorkerEvent> events);

/// /model, a switch from the watch page, /group and /public, idle. True when
/// the task moved (the caller then checks the new model's pictures).
Task<bool> place_command_run(PlaceCommandScope scope, SessionCommand command);

}  // namespace tovrin::tui::rozadu
