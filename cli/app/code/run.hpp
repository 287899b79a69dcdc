// The code starts without a screen: one task (--run) and the editor protocol
// (--acp), from the first run to the end of the process or the command.
#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.hpp"
#include "base/runtime.hpp"
#include "cli/agent/turn/state.hpp"
#include "cli/app/code/start.hpp"
#include "cli/app/code/task_entry.hpp"

namespace tovrin::tui::watch {
class Watch;
}

namespace tovrin::app::code {

/// The lines of the watch page at a task's start: its address, or why it couldn't
/// start (each followed by the address or the error).
inline constexpr std::string_view kWatchingAt = "(o_o)  watching in your browser, on this computer only: ";
inline constexpr std::string_view kWatchCouldntStart = "(-_-)  the page in your browser couldn't start: ";

/// The options a task of the session is opened with, from the start.
agent::TaskOptions code_task_options(const CodeStart& start);

/// A background task's turn: its record, held by this process, and its stop.
struct BackgroundTurn {
  std::string id;
  StopSignal stop;
  /// The record as the turn's end wrote it (or tried to), for the notice.
  std::shared_ptr<std::optional<Entry>> ended = std::make_shared<std::optional<Entry>>();
};
/// A run watched in the browser (`--run --watch`): its watch page and the
/// stop that the page's stop act sets.
class RunWatchFeed;
struct RunWatching {
  std::shared_ptr<tui::watch::Watch> watch;
  StopSignal stop;
  std::shared_ptr<RunWatchFeed> feed;  // the page's messages of the run
};
/// Opens the task in the current folder, runs its turn and records its end in
/// the task's Entry; a background task may wait for the person's answer.
Task<Result<agent::TaskOutcome>> code_run_turn(const CodeStart& start, std::string task, bool json,
                                               std::optional<std::string> goal,
                                               std::optional<std::filesystem::path> resumed,
                                               const BackgroundTurn* background,
                                               const RunWatching* watching = nullptr);

/// --run: the first run, then the task; ends the process with the task's
/// status, or gives the error of a start that failed. `finish`, when given,
/// runs on a blocking thread after the places are closed and before the
/// process ends (a background task the run went on with is closed there).
/// Runs on the main task.
Task<Status> code_run_task(std::filesystem::path home, CodeStartArgs args, bool json,
                           std::function<void()> finish = {});

/// --acp: standard input and output kept for the editor, the first run, then
/// the editor's connection until its input ends; the places are closed on
/// every path after the first run. Runs on the main task.
Task<Status> code_run_editor(std::filesystem::path home, CodeStartArgs args);

}  // namespace tovrin::app::code
