// `tovrin code` as an interactive session: the first run, the session's launch
// (its facts, the task picked up, the worker started, the screen run and the
// worker given time to finish), then the places closed whatever happened.
#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <string>

#include "base/error.hpp"
#include "base/runtime.hpp"
#include "cli/app/code/start.hpp"

namespace tovrin::app::code {

/// The facts a session's screen is handed with the worker's handle.
struct SessionLaunch {
  std::optional<std::uint64_t> credits;  // spendable, on the public network only
  std::string project_name;
  std::filesystem::path project_folder;
  std::string place_label;
  std::string model_label;
  std::optional<std::filesystem::path> history_file;
  std::filesystem::path sessions_folder;
  std::filesystem::path memory_folder;
  std::optional<std::string> task;
  std::optional<places::PlaceWords> places_seen;  // the place opened last, as it described itself
  std::filesystem::path keys_file;
  bool watching = false;  // the watch page was opened in the browser at launch
};

/// The launch's end: whether a signal (SIGINT, SIGTERM or SIGHUP) ended it.
struct LaunchEnd {
  bool signalled = false;
};

/// The project's name: the folder's last name, or the whole path for "/".
std::string project_name_of(const std::filesystem::path& folder);

/// Runs `screen` on a blocking thread beside `beside` (the session's signals)
/// and gives the screen's result. A screen that throws, or a race cancelled
/// before the screen ended, is a failure of the launch, never its success.
Task<Status> launch_screen_await(std::function<Status()> screen, Task<void> beside);

/// Runs a session on what the first run started, until the screen ends and the
/// worker has had its time to finish (10 s, then 61 s). Runs on the main task.
Task<Result<LaunchEnd>> code_session_launch(CodeStart& start, std::filesystem::path home, const CodeStartArgs& args,
                                            bool plain);

/// `tovrin code` without --run: the first run, the launch, and the places
/// closed (5 s for pending receipt checks) on every path after the first run,
/// then the worktree's closing line, then `finish` (a resumed background task's
/// record put back, on the blocking pool) when given. A session a signal ended
/// leaves the process with status 130 once all that is done. Runs on the main task.
Task<Status> run_code(std::filesystem::path home, CodeStartArgs args, bool plain, std::function<void()> finish = {});

}  // namespace tovrin::app::code
