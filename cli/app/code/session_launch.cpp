// The interactive session's launch and the code command's start.
#include "cli/app/code/session_launch.hpp"
#include "cli/app/woods/woods_window.hpp"
#include "cli/app/code/worktree_place.hpp"

#include <unistd.h>

#include <boost/asio/this_coro.hpp>
#include <memory>

#include <csignal>
#include <fmt/format.h>

#include "base/text.hpp"
#include "cli/agent/hooks/hooks.hpp"
#include "cli/agent/start/open.hpp"
#include "cli/app/code/place_switcher.hpp"
#include "cli/app/commands/help.hpp"
#include "cli/app/code/place_words.hpp"
#include "cli/app/code/resume.hpp"
#include "cli/app/code/run.hpp"
#include "cli/app/code/record_sealing.hpp"
#include "cli/app/code/session_config.hpp"
#include "cli/app/code/session_watch.hpp"
#include "cli/app/code/watch_page.hpp"
#include "cli/app/code/watch_launch.hpp"
#include "cli/app/history/task_markdown.hpp"
#include "cli/app/settings/runner_helpers.hpp"
#include "cli/session/session_pages.hpp"
#include "cli/app/runner/runner.hpp"
#include "cli/app/runner/signals.hpp"
#include "cli/app/settings/setting_words.hpp"
#include "cli/app/secrets/seal.hpp"
#include "cli/app/secrets/sealing_key.hpp"
#include "cli/app/settings/settings.hpp"
#include "cli/app/settings/site.hpp"
#include "cli/app/terminal/terminal.hpp"
#include "cli/session/line_loop.hpp"
#include "cli/session/screen_loop.hpp"
#include "cli/tui/draw/place_words.hpp"
#include "cli/tui/term/term_input.hpp"
#include "cli/tui/watch/watch_server.hpp"
#include "cli/app/hosting/host_events.hpp"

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

// Listens for the signals that end a session (the one owner of SIGINT,
// SIGTERM and SIGHUP while it runs; the full screen watches only the window's
// size); on the first, tells the screen to go and wakes a full screen's wait;
// then waits until the race ends it.
Task<void> session_signals(std::shared_ptr<std::atomic<bool>> quit, bool& signalled) {
  std::vector<int> signals = {SIGINT, SIGTERM, SIGHUP};
  auto got = co_await first_signal(std::move(signals));
  if (got) {
    signalled = true;
    quit->store(true);
    (void)tui::quit_signal_post(*got);
  }
  StopSignal never;
  (void)co_await never.wait();
}

// What the session's own pages read: the opening settings and where each
// came from, the colours in force, the scrubber, memories and the record file.
rz::PageFacts launch_page_facts(const CodeStart& start, OpeningSettingsInput in, const rz::SessionHandle& handle,
                                const SessionLaunch& launch, bool picked_up) {
  in.added_folders = start.options.added_folders.size();
  in.picked_up = picked_up;
  // Who sees the prompts, as the place opened last described it.
  in.place_words = rz::config_place_words(launch.place_label, launch.places_seen ? launch.places_seen->reach : std::nullopt);
  in.model_words = launch.model_label;
  in.thinking_words = handle.facts.thinking;
  if (auto scheme = colours_choice(); scheme && *scheme != ColourScheme::Clock)
    in.colours = static_cast<tui::ThemeMode>(*scheme);
  rz::PageFacts pages;
  pages.settings_origins = session_settings_origins(in, in.settings, process_env_reader());
  pages.starting_values = settings_starting_values(pages.settings_origins);
  pages.scrub_on = in.scrub;
  pages.memories_on = in.memory;
  for (const fs::path& f : start.options.added_folders) pages.added_folders.push_back(to_valid_utf8(f.native()));
  pages.task_id = handle.task_id;
  pages.records_folder = start.options.sessions_folder;
  pages.record_sealing = record_line_sealing();
  pages.glossary = glossary_text();
  // The start has already asked whether there's a sandbox; this reads its kept answer.
  if (!start.options.sandbox_available) pages.sandbox_missing = sandbox_missing_reason();
  return pages;
}

void launch_to_stdout(std::string_view text) {
  while (!text.empty()) {
    const ssize_t n = ::write(1, text.data(), text.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    text.remove_prefix(std::size_t(n));
  }
}

// The session's watch page: the tee between the worker and the screen, then
// the page's listeners. The address goes to standard output before the screen
// starts; a page that can't start is said on standard error and the session
// goes on without it. `opened` is set once the page is open in the browser.
Task<std::unique_ptr<SessionWatchTee>> session_watch_start(rz::SessionHandle& handle, const WatchFolderRecord& record,
                                                           const std::string& label, nlohmann::json using_event,
                                                           bool& opened) {
  auto tee = watch_start_for_code(tui::watch::watch_new_plain(record.folder, label), handle);
  // The session's opening "using" goes to the page before it is served.
  tui::watch::watch_publish(tee->watch().hub(), std::move(using_event));
  auto executor = co_await boost::asio::this_coro::executor;
  auto served = co_await run_blocking([&] { return tui::watch::watch_serve(tee->watch(), executor); });
  if (!served) {
    launch_to_stderr(std::string(kWatchCouldntStart) + outside_line(served.error().text()) + "\n");
    co_return tee;
  }
  if (served->just_started) tui::watch::watch_open_browser(served->address);
  launch_to_stdout(std::string(kWatchingAt) + served->address + "\n");
  opened = true;
  co_return tee;
}

// The page's model and place labels, kept under the labels' own lock; set
// once, from the launch, while the page has none.
void watch_model_and_place_set(tui::watch::Watch& watch, const std::string& model, const std::string& place) {
  std::lock_guard lock(watch.labels().mutex);
  if (!watch.labels().place.empty()) return;
  watch.labels().model = model;
  watch.labels().place = place;
}

// The screen's side of the race: its result, or what it threw as an error (the
// race drops a side's exception, which would leave the launch without a word).
Task<void> launch_screen_side(std::function<Status()> screen, std::optional<Status>& out) {
  std::exception_ptr thrown;
  try {
    out = co_await run_blocking([&] { return screen(); });
  } catch (...) {
    thrown = std::current_exception();
  }
  if (thrown) out = fail(detail::error_from_exception(thrown));
}

}  // namespace

Task<Status> launch_screen_await(std::function<Status()> screen, Task<void> beside) {
  std::optional<Status> result;
  const Result<std::size_t> first =
      co_await detail::first_of(launch_screen_side(std::move(screen), result), std::move(beside));
  if (result) co_return std::move(*result);
  if (!first) co_return std::unexpected(std::move(first).error());
  co_return fail("the screen stopped before it ended");
}

std::string project_name_of(const fs::path& folder) {
  const fs::path name = folder.filename();
  return to_valid_utf8(name.empty() ? folder.string() : name.string());
}

Task<Result<LaunchEnd>> code_session_launch(CodeStart& start, fs::path home, const CodeStartArgs& args, bool plain) {
  std::error_code ec;
  const fs::path folder = fs::current_path(ec);
  if (ec) co_return fail(Error::from_errno(ec.value()));
  // What the session goes by at its start: the person's settings and the options.
  const OpeningSettingsInput opening = co_await run_blocking([&] { return session_settings_load(home, args); });
  const Settings& settings = opening.settings;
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
  launch.places_seen = places_seen_snapshot(start.places);
  launch.keys_file = home / "keys.json";
  auto resumed = co_await run_blocking([&] { return resume_record_find(home, args.resume); });
  if (!resumed) co_return std::unexpected(std::move(resumed).error());
  rz::WorkerStart worker;
  worker.settings.client = start.model_client;
  worker.settings.task_options = code_task_options(start);
  worker.settings.thinking = start.options.thinking;
  worker.place.current = start.options.place_label;
  worker.place.switcher = place_switcher_new(start.places);
  const std::shared_ptr<rz::PlacesService> window_switcher = worker.place.switcher;
  // A new task on the public network spends the person's credits: /credits
  // says what they had as it began.
  const std::optional<tui::PlaceLabel> where = tui::place_parse_label(launch.place_label);
  if (window_switcher && !resumed->has_value() && where && where->kind == tui::PlaceLabel::Kind::Public)
    launch.credits = co_await window_switcher->account_answers();
  worker.open_task = task_opener(folder, *resumed, launch.model_label, start.options.thinking);
  worker.open_record = [](const fs::path& record, const std::string& model, agent::TaskOptions options,
                          agent::EventSink sink) {
    auto opened = turn_open_for_session(record, model, std::move(options), std::move(sink));
    if (opened) opened->effort = opened->profile.effort;
    return opened;
  };
  worker.picked_up = resumed->has_value();
  worker.short_model_name = [](std::string_view id) { return short_model_name(id); };
  worker.task_markdown = [](const std::vector<json::Json>& records) { return task_markdown_export(records); };
  worker.background = code_background_records(home);
  auto started = co_await rz::session_worker_start(std::move(worker));
  if (!started) co_return std::unexpected(std::move(started).error());
  rz::SessionHandle handle = std::move(*started);
  rz::LaunchOptions screen;
  // The rows look for language servers and ask for the sandbox: file work, off the I/O threads.
  const bool picked_up = resumed->has_value();
  screen.pages = co_await run_blocking([&] { return launch_page_facts(start, opening, handle, launch, picked_up); });
  // The window's folder record; without it the session goes on without the window.
  const Result<WatchFolderRecord> folder_record = co_await run_blocking([&] { return watch_folder_record(home); });
  if (!folder_record && args.watch)
    launch_to_stderr(std::string(kWatchCouldntStart) + outside_line(folder_record.error().text()) + "\n");
  // With --watch, the page sees the session from its start: the tee goes in
  // before the screen takes its first message.
  // The page knows the model in use from the start; a switch tells it again.
  auto using_event = [&] { return watch_using_message(short_model_name(launch.model_label), launch.place_label); };
  std::unique_ptr<SessionWatchTee> watching;
  if (args.watch && folder_record)
    watching =
        co_await session_watch_start(handle, *folder_record, launch.project_name, using_event(), launch.watching);
  // The window's home: the woods, its marks, its assistant and its starts.
  std::optional<woods::WoodsStarting> starting;
  const std::optional<fs::path> own_program = co_await run_blocking([] { return woods::woods_own_program(); });
  if (own_program) starting = woods::WoodsStarting{{*own_program, {}, home}, launch.model_label, launch.place_label};
  if (watching)
    woods::woods_window_attach(watching->watch(), folder_record->home, start.model_client, std::nullopt, starting);

  screen.ready_label = launch.project_name;
  screen.project_folder = folder.string();
  screen.place_key = launch.place_label;
  screen.model_name = launch.model_label;
  screen.initial_message = launch.task;
  screen.balance_at_start = launch.credits;
  screen.sandbox_available = start.options.sandbox_available;
  screen.watching = launch.watching;
  screen.short_model_name = [](std::string_view id) { return short_model_name(id); };
  // Full screen on a terminal that takes colours; lines for --plain, pipes,
  // TERM=dumb and NO_COLOR.
  const bool input_terminal = ::isatty(0) == 1, output_terminal = ::isatty(1) == 1;
  const bool full = tui::rozadu::screen_full_allowed(colours_allowed(plain, output_terminal), input_terminal,
                                                     output_terminal);
  // The full screen keeps the page ready for /watch: the tee sees the session
  // from its start, and the page's listeners open when /watch asks for them.
  const Executor launch_executor = co_await boost::asio::this_coro::executor;
  if (full) {
    if (!watching && folder_record) {
      watching = watch_start_for_code(tui::watch::watch_new_plain(folder_record->folder, launch.project_name), handle);
      tui::watch::watch_publish(watching->watch().hub(), using_event());
      woods::woods_window_attach(watching->watch(), folder_record->home, start.model_client, std::nullopt, starting);
    }
    if (watching) screen.watch_page = tui::watch::watch_window_opener(watching->watch(), launch_executor);
  }
  // The window's sheets read where the task runs and what the session started with.
  if (watching) {
    tui::watch::Watch& watch = watching->watch();
    watch_model_and_place_set(watch, launch.model_label, launch.place_label);
    tui::watch::watch_set_launch_record(watch,
                                        watch_launch_record(window_switcher, screen.pages, start.options.allow, home));
    watch_follow_settings(watch, screen.pages);
  }
  // What either mode reads (the feedback report, /keys, the history); the
  // status line, the colours and the notifications are the full screen's.
  screen.version = program_version();
  screen.keys_file = (home / "keys.json").string();
  screen.home_folder = home.string();
  if (launch.history_file) screen.history_file = launch.history_file->string();
  screen.history_seal = [](std::string_view line) { return seal_line_if_keyed(line); };
  screen.history_open = [](std::string_view line) { return open_line_if_sealed(line); };
  tui::ScreenNotes notes;
  if (full) {
    screen.status_line_command = settings.status_line;
    const TerminalSignals signals = terminal_signals_from_env(process_env_reader());
    notes = tui::set_terminal_title(static_cast<std::uint8_t>(signals.notify_style), signals.in_tmux,
                                    signals.title_allowed);
  }
  rz::LineLoopIo io;
  io.input_fd = 0;
  io.input_is_terminal = input_terminal;
  io.out = rz::line_loop_write_stdout;
  io.quit = std::make_shared<std::atomic<bool>>(false);
  io.now_ms = hosting::unix_now_ms;

  LaunchEnd end;
  rz::ScreenLoopIo full_io;
  full_io.quit = io.quit;
  full_io.now_ms = hosting::unix_now_ms;
  const Status screen_result = co_await launch_screen_await(
      [&] {
        return full ? rz::screen_full_session(handle, screen, full_io, notes) : rz::screen_line_loop(handle, screen, io);
      },
      session_signals(io.quit, end.signalled));
  handle.commands.reset();  // the screen is gone: the worker ends once its work has
  if (!screen_result) {
    // The worker isn't waited for, but the tee joins its two threads as it goes:
    // off the I/O threads, as after a screen that ended well.
    co_await run_blocking([&] { watching.reset(); });
    co_return std::unexpected(std::move(screen_result).error());
  }
  if (co_await handle.worker_stopped.wait_for(std::chrono::seconds(10)))
    (void)co_await handle.worker_closed.wait_for(std::chrono::seconds(61));
  co_await run_blocking([&] { watching.reset(); });
  co_return end;
}

Task<Status> run_code(fs::path home, CodeStartArgs args, bool plain, std::function<void()> finish) {
  // The full-screen session may offer this computer's own model when a group can't serve.
  auto start = co_await code_first_run(home, args, true, kSessionPlacesLimit);
  if (!start) {
    if (finish) co_await run_blocking([&] { finish(); });
    co_return std::unexpected(std::move(start).error());
  }
  auto launched = co_await code_session_launch(*start, home, args, plain);
  co_await places_close(start->places, kSessionPlacesLimit);
  co_await run_blocking([&] { code_worktree_after(start->worktree); });
  // Before a signal's exit below: the task's record says how it stands, not "open here".
  if (finish) co_await run_blocking([&] { finish(); });
  if (!launched) co_return std::unexpected(std::move(launched).error());
  if (launched->signalled) exit_process_now(130);
  co_return Status{};
}

}  // namespace tovrin::app::code
