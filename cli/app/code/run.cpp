// One task without a screen, and the editor protocol's start.
#include "cli/app/code/run.hpp"
#include "cli/app/code/acp_agent.hpp"
#include "cli/app/code/worktree_place.hpp"

#include <unistd.h>

#include <cerrno>
#include <fmt/format.h>
#include <nlohmann/json.hpp>
#include <boost/asio/this_coro.hpp>

#include <csignal>
#include <sodium.h>

#include "cli/agent/attempts/attempts.hpp"
#include "cli/agent/runner/runner.hpp"
#include "cli/agent/start/open.hpp"
#include "cli/agent/turn/conversation.hpp"
#include "cli/agent/hooks/hooks.hpp"
#include "cli/agent/longtask/goal.hpp"
#include "cli/agent/turn/run.hpp"
#include "cli/agent/turn/seams.hpp"
#include "cli/agent/turn/outcome.hpp"
#include "cli/agent/turn/state.hpp"
#include "cli/agent/names/names.hpp"
#include "base/json.hpp"
#include "base/text.hpp"
#include "cli/app/code/record_sealing.hpp"
#include "cli/app/code/signin_keeping.hpp"
#include "cli/app/code/resume.hpp"
#include "cli/app/code/run_record.hpp"
#include "cli/app/code/run_printer.hpp"
#include "cli/app/code/run_printer_words.hpp"
#include "cli/app/code/place_switcher.hpp"
#include "cli/session/worker/agents_commands.hpp"
#include "cli/app/code/streams.hpp"
#include "cli/app/runner/runner.hpp"
#include "cli/app/runner/signals.hpp"
#include "cli/app/hosting/host_events.hpp"
#include "cli/tui/draw/place_words.hpp"
#include "cli/tui/watch/watch_server.hpp"
#include "cli/app/code/run_watch.hpp"
#include "cli/app/code/session_watch.hpp"
#include "cli/app/code/watch_page.hpp"
#include "cli/app/settings/setting_words.hpp"

namespace tovrin::app::code {
namespace {

Status write_all(int fd, std::string_view text) {
  while (!text.empty()) {
    ssize_t n = ::write(fd, text.data(), text.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return fail(Error::from_errno(errno));
    text.remove_prefix(size_t(n));
  }
  return {};
}

}  // namespace

agent::TaskOptions code_task_options(const CodeStart& start) {
  const CodeOptions& o = start.options;
  agent::TaskOptions t;
  t.allow_rules = o.allow;
  for (const auto& folder : o.added_folders) t.added_folders.push_back(folder.string());
  t.records_folder = o.sessions_folder;
  t.home_folder = o.home;
  t.memory_folder = o.memory_folder;
  t.family = o.model_family;
  t.place = o.place_label;
  t.place_words = tui::place_label_words(o.place_label);
  t.send_pictures = o.send_pictures;
  t.budget_micro_credits = o.budget;
  t.max_steps = o.max_steps;
  t.on_public_network = o.is_public;
  t.map_wanted = o.outline;
  t.bare = o.bare;
  t.second_look = o.second_look;
  t.skills_use = o.grow_skills;
  t.skills_draft_unasked = o.keep_drafts;
  t.summary_reread = o.summary_reread;
  t.summary_point = o.summary_point;
  t.gh_program = o.gh_program;
  t.mode = agent::TaskMode(std::uint8_t(o.mode));
  t.helper_setting = o.helpers == Helpers::off ? 0 : o.helpers == Helpers::on ? 1 : 2;
  t.provider = o.provider_name;
  t.served_window = o.window;
  t.numbers_file = o.counts_file;
  if (o.edit_format != EditFormat::not_given) t.patch_edits = o.edit_format == EditFormat::patch;
  t.sandboxed = o.sandbox_available;
  t.language_servers = o.language_servers;
  t.record_sealing = record_line_sealing();
  t.signin_keeping = mcp_signin_keeping(o.home);
  if (o.answer_schema) {
    // Loaded and checked by the command's front already; read again from its compact text.
    auto schema = agent::answer_schema_parse(o.answer_schema_name.value_or("the answer schema"), *o.answer_schema);
    if (schema) t.answer_schema = std::make_shared<const agent::AnswerSchema>(std::move(*schema));
  }
  return t;
}

namespace {

// The task's Entry in code/tasks, made or taken up again, with its lock. Blocking.
Result<RunKeeper> run_keeper_begin(const CodeStart& start, const agent::TurnState& state, const std::string& task) {
  RunStart r;
  r.id = state.task_id;
  r.name = state.task_name.value_or(agent::task_title_from_message(task));
  r.message = task;
  r.project = state.folder.string();
  r.mode = std::string(agent::task_mode_word(state.options.mode));
  r.place = state.options.place;
  r.model = state.model;
  r.budget = state.options.budget_micro_credits;
  r.max_steps = state.options.max_steps;
  return run_record_begin(code_tasks_folder(start.options.home), r);
}

// The run's watch page starts serving once its task is set to run (a goal that
// is refused opens no page); its address, or why it couldn't start, goes to
// standard error, since standard output carries the answer. The run goes on
// without the page when it fails.
Task<void> code_run_watch_serve(const RunWatching& watching) {
  auto executor = co_await boost::asio::this_coro::executor;
  auto served = co_await run_blocking([&] { return tui::watch::watch_serve(*watching.watch, executor); });
  if (!served) {
    (void)write_all(2, std::string(kWatchCouldntStart) + outside_line(served.error().text()) + "\n");
    co_return;
  }
  if (served->just_started) tui::watch::watch_open_browser(served->address);
  (void)write_all(2, std::string(kWatchingAt) + served->address + "\n");
}

}  // namespace

// Opens the task, runs its turn with the stop on a signal (a background task's
// with its own stop) and reports its end.
Task<Result<agent::TaskOutcome>> code_run_turn(const CodeStart& start, std::string task, bool json,
                                               std::optional<std::string> goal,
                                               std::optional<std::filesystem::path> resumed,
                                               const BackgroundTurn* background, const RunWatching* watching) {
  std::error_code ec;
  const std::filesystem::path folder = std::filesystem::current_path(ec);
  auto printer = std::make_shared<RunEventPrinter>(start.options.place_label, start.options.model_family, json);
  agent::EventSink sink =
      watching ? watch_run_feed(watching->watch, watching->feed, printer) : agent::EventSink(RunPrinterSink(printer));
  if (watching) {
    // The page's stop act notes its line in the run's output, marked as the window's.
    tui::watch::watch_set_run_link(*watching->watch, watching->stop,
                                   [printer](std::string_view line) { printer->print_from_window(line); });
  }
  const std::string model(start.model_client->name());
  // A background task's record (held by its process) and log are taken up
  // before its turn opens: what the opening tells goes to the task's log too.
  std::optional<RunKeeper> taken;
  // A new task's record is made once the turn is open and has its id: what
  // the opening tells waits here and goes to the record first.
  auto opening = std::make_shared<std::vector<RunEvent>>();
  agent::EventSink open_sink = [sink, opening](agent::Event event) {
    if (std::optional<RunEvent> read = run_event_of(event)) opening->push_back(std::move(*read));
    sink(std::move(event));
  };
  if (background) {
    auto kept = co_await run_blocking([&] { return run_record_take_up(code_tasks_folder(start.options.home), background->id); });
    if (!kept) co_return std::unexpected(std::move(kept).error());
    taken.emplace(std::move(*kept));
    taken->queue->wake_through(co_await boost::asio::this_coro::executor);
    open_sink = [sink, queue = taken->queue](agent::Event event) {
      if (std::optional<RunEvent> read = run_event_of(event)) queue->push(std::move(*read));
      sink(std::move(event));
    };
  }
  auto opened = co_await run_blocking([&] {
    if (resumed) return turn_open_for_session(*resumed, model, code_task_options(start), open_sink);
    return agent::turn_open_project(folder, model, code_task_options(start), open_sink);
  });
  if (!opened) {
    // What the opening told reaches the log before the caller records the failure.
    if (taken) co_await run_blocking([&] { taken->queue->finish(); });
    co_return std::unexpected(std::move(opened).error());
  }
  agent::TurnState state = std::move(*opened);
  if (taken) {
    co_await run_blocking([&] { run_record_turn_opened(*taken->record, state.task_id, state.options.place, state.model); });
  } else {
    auto kept = co_await run_blocking([&] { return run_keeper_begin(start, state, task); });
    if (!kept) {
      co_await agent::task_cleanup(state);
      co_return std::unexpected(std::move(kept).error());
    }
    taken.emplace(std::move(*kept));
    taken->queue->wake_through(co_await boost::asio::this_coro::executor);
    for (RunEvent& told : *opening) taken->queue->push(std::move(told));
  }
  std::shared_ptr<RunRecord> record = taken->record;
  std::shared_ptr<RunRecordQueue> queue = taken->queue;
  std::shared_ptr<RunWatchFeed> feed = watching ? watching->feed : nullptr;
  state.event_sink = [sink, queue, feed, &state](agent::Event event) {
    if (std::optional<RunEvent> read = run_event_of(event)) queue->push(std::move(*read));
    const bool step_done = std::holds_alternative<agent::events::StepDone>(event);
    sink(std::move(event));
    // The page's status follows what each step spent. This runs on the turn's
    // thread, which reads no files: the pinned files count as the step read them.
    if (feed && step_done) feed->offer_status_after_step(state);
  };
  // Printed in lines, a run shows no context map; its page does.
  state.context_events = json || feed;
  if (feed) {
    state.step_events = run_watch_step_events(feed);
    // The status reads the pinned files (the next request's size): off the runtime's threads.
    const agent::TurnState& seen = state;
    co_await run_blocking([&feed, &seen] { feed->offer_status(seen); });
  }
  state.effort = start.options.thinking.value_or(state.profile.effort);
  agent::runner::tool_runner_install(state);
  // A helper kind naming a model reaches it at the run's place, as a session's does.
  tui::rozadu::task_model_reacher_set(state, place_switcher_new(start.places),
                                      start.options.place_label.empty()
                                          ? std::nullopt
                                          : std::optional<std::string>(start.options.place_label));
  if (goal)
    if (std::optional<std::string> refused = co_await agent::goal_set_checked(state, *goal)) {
      co_await agent::task_cleanup(state);
      co_await run_blocking([&] {
        queue->finish();
        run_record_end(*record, "error");
      });
      co_return fail(std::move(*refused));
    }
  StopSignal task_stop_signal = background ? background->stop : watching ? watching->stop : StopSignal();
  state.hook_stop_signal = task_stop_signal;
  // Nobody is at a background task's terminal: a call that needs a yes waits for it.
  if (background) state.wait.allowed = true;
  agent::TaskOutcome outcome = agent::TaskOutcome::error;
  auto turn_and_end = [&]() -> Task<void> {
    // The page serves once the signals are listened for, so a stop while it
    // starts still ends the turn with its record finished.
    if (watching) co_await code_run_watch_serve(*watching);
    outcome = co_await agent::turn_run(state, start.model_client, task, task_stop_signal);
    co_await agent::task_cleanup(state);
    // The task ends here however its turn ended: a turn that stopped before its
    // steps (a picture that waited for a yes) didn't close the servers its
    // message started, so they close now, each with its "mcp" record line.
    co_await agent::turn_session_close(state);
    // The task's `task_done` line stays the last: what the SessionEnd hooks say
    // goes to standard error in plain mode and nowhere with --json.
    state.event_sink = json ? agent::EventSink() : sink;
    co_await agent::hooks::hook_session_end(state, "other");
    co_await run_blocking([&] {
      queue->finish();
      run_record_end(*record, agent::task_outcome_key(outcome));
      if (background) {
        std::lock_guard guard(record->lock);
        *background->ended = record->entry;
      }
      if (feed) feed->finish();
    });
  };
  if (background) {
    co_await turn_and_end();
    co_return outcome;
  }
  // Ctrl+C, SIGTERM and SIGHUP stop the turn, which then ends as stopped; the
  // signals are held until the task's record is finished.
  StopSignal over;
  Watch<bool> listening{false};
  std::vector<Task<void>> tasks;
  tasks.push_back([](StopSignal s, StopSignal o, Watch<bool> l) -> Task<void> {
    // Without SIGTERM listened for, the turn goes on without the signals.
    (void)co_await shutdown_on_signal(s, o, l);
    l.set(true);
  }(task_stop_signal, over, listening));
  tasks.push_back([](auto& body, StopSignal o, Watch<bool> l) -> Task<void> {
    (void)co_await l.wait_until([](bool on) { return on; });
    co_await body();
    o.request();
  }(turn_and_end, over, listening));
  co_await join_all(std::move(tasks));
  co_return outcome;
}

namespace {

// `--run --watch`: the run's watch page, made before the turn opens with the
// task as the person's first message; it serves once the goal is set.
Task<RunWatching> code_run_watch_start(const std::string& task, std::shared_ptr<agent::ModelClient> model,
                                       const std::string& place_label) {
  std::error_code ec;
  std::filesystem::path folder = std::filesystem::current_path(ec);
  // The page is UTF-8: a folder name that isn't shows with replacement characters.
  std::string label = to_valid_utf8(folder.filename().string());
  if (label.empty()) label = to_valid_utf8(folder.string());
  RunWatching watching{tui::watch::watch_new_plain(folder, label), StopSignal(),
                       nullptr};
  watching.feed = std::make_shared<RunWatchFeed>(watching.watch);
  // The task is the person's first message on the page, as a message typed in a session is.
  if (auto you = watch_command_event(tui::rozadu::SessionCommand::with_text(tui::rozadu::CommandTag::Message, task)))
    tui::watch::watch_publish(watching.watch->hub(), std::move(*you));
  tui::watch::watch_publish(watching.watch->hub(),
                            watch_using_message(short_model_name(model->name()), place_label));
  // The run's page only watches and stops the run: it gets no home, so its
  // overview, its assistant and its marks answer as a window without one.
  co_return watching;
}

}  // namespace

Task<Status> code_run_task(std::filesystem::path home, CodeStartArgs args, bool json, std::function<void()> finish) {
  const std::string task = args.task.value_or("");
  const bool watch = args.watch;
  const std::optional<std::string> goal = args.goal;
  const std::optional<std::string> resume = args.resume;
  auto start = co_await code_first_run(home, std::move(args), false, kRunPlacesLimit);
  if (!start) co_return std::unexpected(std::move(start).error());
  std::error_code ec;
  (void)std::filesystem::current_path(ec);
  if (ec) {
    co_await places_close(start->places, kRunPlacesLimit);
    co_await run_blocking([&] { code_worktree_after(start->worktree); });
    co_return fail(Error::from_errno(ec.value()));
  }
  auto resumed = co_await run_blocking([&] { return resume_record_find(home, resume); });
  if (!resumed) {
    co_await places_close(start->places, kRunPlacesLimit);
    co_await run_blocking([&] { code_worktree_after(start->worktree); });
    co_return std::unexpected(std::move(resumed).error());
  }
  std::optional<RunWatching> watching;
  if (watch) watching = co_await code_run_watch_start(task, start->model_client, start->options.place_label);
  // Without a screen, what the places must say before the first paid step goes to standard error.
  for (const std::string& warning : start->places->take_warnings()) (void)write_all(2, warning + "\n");
  auto outcome = co_await code_run_turn(*start, task, json, goal, *resumed, nullptr, watching ? &*watching : nullptr);
  co_await places_close(start->places, kRunPlacesLimit);
  co_await run_blocking([&] { code_worktree_after(start->worktree); });
  if (!outcome) co_return std::unexpected(std::move(outcome).error());
  if (finish) co_await run_blocking([&] { finish(); });
  exit_process_now(agent::task_outcome_exit(*outcome));
}

Task<Status> code_run_editor(std::filesystem::path home, CodeStartArgs args) {
  auto kept = acp_take_stdio();
  if (!kept) co_return std::unexpected(std::move(kept).error());
  auto [in, out] = *kept;
  args.task = std::string();
  auto start = co_await code_first_run(home, std::move(args), false, kRunPlacesLimit);
  if (!start) {
    ::close(in);
    ::close(out);
    co_return std::unexpected(std::move(start).error());
  }
  // What the places must say before the first paid step goes to standard error.
  for (const std::string& warning : start->places->take_warnings()) (void)write_all(2, warning + "\n");
  // SIGTERM, Ctrl+C and SIGHUP (the editor ending the process, the terminal it
  // ran in closed) are the end signal: serving stops as when the editor closes
  // its side, so each session's task is wound down before the process ends.
  // Later signals are taken in until then.
  StopSignal ending;
  StopSignal over;
  Watch<bool> listening{false};
  Status served;
  std::vector<Task<void>> tasks;
  tasks.push_back([](StopSignal e, StopSignal o, Watch<bool> l) -> Task<void> {
    // Without SIGTERM listened for, serving goes on without the signals.
    (void)co_await shutdown_on_signal(e, o, l);
    l.set(true);
  }(ending, over, listening));
  tasks.push_back([](const CodeStart& s, int i, int o, StopSignal e, StopSignal done, Watch<bool> l,
                     Status& result) -> Task<void> {
    (void)co_await l.wait_until([](bool on) { return on; });
    result = co_await editor_serve(s, i, o, e);
    done.request();
  }(*start, in, out, ending, over, listening, served));
  co_await join_all(std::move(tasks));
  co_await places_close(start->places, kRunPlacesLimit);
  co_await run_blocking([&] { code_worktree_after(start->worktree); });
  co_return served;
}

}  // namespace tovrin::app::code
