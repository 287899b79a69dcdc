// The session worker: the one task of a code session that owns its task and
// does what the screen asks, one thing at a time (it waits for a command, runs
// a turn of the agent, or answers a command itself), and tells the screen
// everything as events. Started by the session's launcher before the screen
// is drawn; ends when the screen's command queue closes.
#pragma once

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.hpp"
#include "base/runtime.hpp"
#include "cli/agent/model.hpp"
#include "cli/agent/turn/state.hpp"
#include "cli/session/messages.hpp"
#include "cli/session/queues.hpp"
#include "cli/session/worker/keep_background.hpp"
#include "cli/session/worker/places.hpp"
#include "cli/session/worker/sync.hpp"

namespace tovrin::tui::rozadu {

/// What the session goes by and hands every task it opens.
struct SessionSettings {
  std::shared_ptr<agent::ModelClient> client;
  agent::TaskOptions task_options;
  std::optional<std::string> thinking;  // the level the person chose, when they did
};

/// Opens the session's task (a fresh one, or the one picked up) with the
/// options and the task's event sink. Blocking: the worker calls it on the
/// blocking pool.
using TaskOpener = std::function<Result<agent::TurnState>(agent::TaskOptions, agent::EventSink)>;

/// Opens an earlier task of the folder again from its record file, on the
/// model named, with the options and the task's event sink. Blocking.
using RecordOpener = std::function<Result<agent::TurnState>(const std::filesystem::path&, const std::string&,
                                                            agent::TaskOptions, agent::EventSink)>;

/// Counts the worker keeps for the benchmarks and tests.
struct WorkerCounters {
  std::atomic<std::uint64_t> idle_ticks{0};
  std::atomic<std::uint64_t> commands{0};
  // Commands whose handling has ended (their answers are sent before it counts).
  std::atomic<std::uint64_t> commands_done{0};
};

/// What the launcher gives the worker.
struct WorkerStart {
  SessionSettings settings;
  WorkerPlace place;
  TaskOpener open_task;
  RecordOpener open_record;  // none: the record is reopened as it stands
  bool picked_up = false;  // the task was opened from an earlier task's record
  /// The short form of a model's name the screen shows; the name as it is when none.
  std::function<std::string(std::string_view)> short_model_name;
  /// A task's record lines as Markdown, for "/export"; none: it is not written.
  std::function<std::string(const std::vector<json::Json>&)> task_markdown;
  std::shared_ptr<WorkerClock> clock;  // none: the real one
  /// How long the opening pictures check may take before the worker goes on
  /// without its answer (the task keeps the support it has).
  std::chrono::milliseconds pictures_limit{10'000};
  BackgroundRecords background;  // /keep's task records; unset: there are none
};

/// The screen's ends of the worker, and the launcher's.
struct SessionHandle {
  QueueSender<SessionCommand> commands;  // the screen's command callback; dropping it ends the worker
  QueueReceiver<WorkerEvent> events;     // closed once the worker and its task are gone
  StatusFacts facts;                     // the task's facts at the start
  std::string task_id;                   // the task the worker opened
  OneShot worker_stopped;                // the worker is ending (its work has stopped)
  OneShot worker_closed;                 // its SessionEnd hooks have run
  std::shared_ptr<WorkerCounters> counters;
  /// Set (release) by a screen that can no longer show a card or take its
  /// answer, before it answers a card that waits: the session has no card
  /// channel from then on.
  std::shared_ptr<std::atomic<bool>> card_channel_gone;
};

/// Opens the task, makes the channels and spawns the worker on the caller's
/// executor; the task's error when it cannot be opened (nothing is spawned).
/// Runs on the launcher's task.
Task<Result<SessionHandle>> session_worker_start(WorkerStart start);

/// Sends one item of the screen's outbox: a batch's worker commands one by
/// one, in order; screen actions are not sent. Dropped once the worker is gone.
/// Returns how many commands went to the worker.
std::size_t session_command_send(const QueueSender<SessionCommand>& commands, SessionCommand command);

}  // namespace tovrin::tui::rozadu
