// The interactive session's launch and the code command's start.
#include "cli/app/code/session_launch.hpp"

#include <unistd.h>

#include <csignal>
#include <fmt/format.h>

#include "base/text.hpp"
#include "cli/agent/hooks/hooks.hpp"
#include "cli/agent/start/open.hpp"
#include "cli/app/code/place_switcher.hpp"
#include "cli/app/code/place_words.hpp"
#include "cli/app/code/resume.hpp"
#include "cli/app/code/run.hpp"
#include "cli/app/runner/runner.hpp"
#include "cli/app/runner/signals.hpp"
#include "cli/app/settings/setting_words.hpp"
#include "cli/tui/rozadu/line_loop.hpp"

namespace tovrin::app::code {
namespace fs = std::filesystem;
namespace {

namespace rz = tui::rozadu;

void launch_to_stderr(std::string_view text) {
  while (!text.empty()) {
    const ssize_t n = ::write(2, text.data(), text.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    text.remove_prefix(std::size_t(n));
  }
}

std::uint64_t wall_ms() {
  return std::uint64_t(std::chrono::duration_cast<std::chrono::milliseconds>(
                           std::chrono::system_clock::now().time_since_epoch())
                           .count());
}

// The task the worker opens: the kept one picked up, else a fresh one here.
rz::TaskOpener task_opener(fs::path folder, std::optional<fs::path> resumed, std::string model,
                           std::optional<std::string> thinking) {
  return [folder, resumed, model, thinking](agent::TaskOptions options, agent::EventSink sink) -> Result<agent::TurnState> {
    auto opened = resumed ? turn_open_for_session(*resumed, model, std::move(options), std::move(sink))
                          : agent::turn_open_project(folder, model, std::move(options), std::move(sink));
    if (opened) opened->effort = thinking.value_or(opened->profile.effort);
    return opened;
  };
}

// Listens for the signals that end a session; on the first, tells the screen to
// go and the worker why, then waits until the race ends it.
Task<void> session_signals(std::shared_ptr<std::atomic<bool>> quit,
                           std::shared_ptr<std::atomic<rz::SessionEndReason>> reason, bool& signalled) {
  std::vector<int> signals = {SIGINT, SIGTERM, SIGHUP};
  auto got = co_await first_signal(std::move(signals));
  if (got) {
    signalled = true;
    reason->store(rz::SessionEndReason::Other);
    quit->store(true);
  }
  StopSignal never;
  (void)co_await never.wait();
}

}  // namespace

std::string project_name_of(const fs::path& folder) {
  const fs::path name = folder.filename();
  return to_valid_utf8(name.empty() ? folder.string() : name.string());
}

Task<Result<LaunchEnd>> code_session_launch(CodeStart& start, fs::path home, const CodeStartArgs& args, bool plain) {
  std::error_code ec;
  const fs::path folder = fs::current_path(ec);
  if (ec) co_return fail(Error::from_errno(ec.value()));
  SessionLaunch launch;
  launch.project_folder = folder;
  launch.project_name = project_name_of(folder);
  if (auto key = co_await run_blocking([&] { return agent::hooks::hooks_folder_key(folder); }))
    launch.history_file = home / "code" / "history" / (*key + ".jsonl");
  launch.place_label = start.options.place_label;
  launch.model_label = std::string(start.model_client->name());
  launch.sessions_folder = start.options.sessions_folder;
  launch.memory_folder = home / "code" / "memory";
  if (args.task && !trim_white_space(*args.task).empty()) launch.task = args.task;
  launch.keys_file = home / "keys.json";
  auto resumed = co_await run_blocking([&] { return resume_record_find(home, args.resume); });
  if (!resumed) co_return std::unexpected(std::move(resumed).error());
  if (args.watch) launch_to_stderr("(-_-)  the page in your browser couldn't start: the watch page is not in this build yet\n");

  rz::WorkerStart worker;
  worker.settings.client = start.model_client;
  worker.settings.task_options = code_task_options(start);
  worker.settings.thinking = start.options.thinking;
  worker.place.current = start.options.place_label;
  worker.place.switcher = place_switcher_new(start.places);
  worker.open_task = task_opener(folder, *resumed, launch.model_label, start.options.thinking);
  worker.picked_up = resumed->has_value();
  worker.short_model_name = [](std::string_view id) { return short_model_name(id); };
  auto started = co_await rz::session_worker_start(std::move(worker));
  if (!started) co_return std::unexpected(std::move(started).error());
  rz::SessionHandle handle = std::move(*started);

  // Full screen comes with its own loop; until then every session runs in lines.
  (void)plain;
  rz::LaunchOptions screen;
  screen.ready_label = launch.project_name;
  screen.project_folder = folder.string();
  screen.place_key = launch.place_label;
  screen.model_name = launch.model_label;
  screen.initial_message = launch.task;
  screen.sandbox_available = start.options.sandbox_available;
  rz::LineLoopIo io;
  io.input_fd = 0;
  io.input_is_terminal = ::isatty(0) == 1;
  io.out = rz::line_loop_write_stdout;
  io.quit = std::make_shared<std::atomic<bool>>(false);
  io.now_ms = wall_ms;

  LaunchEnd end;
  Status screen_result;
  auto screen_task = [&]() -> Task<void> {
    screen_result = co_await run_blocking([&] { return rz::screen_line_loop(handle, screen, io); });
  };
  Task<void> screen_running = screen_task();
  Task<void> listening = session_signals(io.quit, handle.end_reason, end.signalled);
  (void)co_await detail::first_of(std::move(screen_running), std::move(listening));
  handle.commands.reset();  // the screen is gone: the worker ends once its work has
  if (!screen_result) co_return std::unexpected(std::move(screen_result).error());
  if (co_await handle.worker_stopped.wait_for(std::chrono::seconds(10)))
    (void)co_await handle.worker_closed.wait_for(std::chrono::seconds(61));
  co_return end;
}

Task<Status> run_code(fs::path home, CodeStartArgs args, bool plain) {
  auto start = co_await code_first_run(home, args, false);
  if (!start) co_return std::unexpected(std::move(start).error());
  auto launched = co_await code_session_launch(*start, home, args, plain);
  co_await places_close(start->places, kSessionPlacesLimit);
  if (!launched) co_return std::unexpected(std::move(launched).error());
  if (launched->signalled) exit_process_now(130);
  co_return Status{};
}

}  // namespace tovrin::app::code
