// A background task's own process: it takes the task's lock for its whole
// life, waits for its turn and a run slot, does the task in its worktree with
// nobody at the terminal, and tells the terminal it came from how it ended.
//
// How it ends: its turn ends by itself (done, a question that waits for the
// person, the step limit or the budget), or on SIGTERM, SIGINT or SIGHUP,
// which `tovrin code tasks stop` sends to its process group and which stop
// the turn as the person's stop does. Each outside program the turn starts
// has its own time limit and belongs to this process's group.
#include <fcntl.h>
#include <unistd.h>

#include <csignal>
#include <cstdlib>
#include <thread>

#include <fmt/format.h>

#include "base/text.hpp"
#include "cli/agent/turn/outcome.hpp"
#include "cli/app/code/background.hpp"
#include "cli/app/code/background_start.hpp"
#include "cli/app/code/first_run.hpp"
#include "cli/app/code/run.hpp"
#include "cli/app/code/session_places.hpp"
#include "cli/app/runner/runner.hpp"
#include "cli/app/runner/signals.hpp"
#include "cli/app/code/task_record_marks.hpp"
#include "cli/app/talk/talk_settings.hpp"
#include "cli/app/terminal/terminal.hpp"
#include "cli/session/turn_notices.hpp"

namespace tovrin::app::code {
namespace fs = std::filesystem;
namespace {

// The terminal notices go to, opened once; -1 when there is none.
int notice_terminal_open() {
  const char* path = std::getenv("TOVRIN_BACKGROUND_TERMINAL");
  if (!path || !*path) return -1;
  return ::open(path, O_WRONLY | O_NOCTTY | O_CLOEXEC);
}

void background_notice_send(int terminal, std::string_view text) {
  if (terminal < 0) return;
  const std::string bytes = background_notice_bytes(text);
  if (!bytes.empty()) (void)!::write(terminal, bytes.data(), bytes.size());
}

// Sets `stop` at the first SIGTERM, SIGINT or SIGHUP, then waits until the
// race it runs in ends it. `listening` turns true once the signals are heard
// (also when they can't be: the task then runs without them).
Task<void> background_stop_signals(StopSignal stop, Watch<bool> listening) {
  std::vector<int> signals = {SIGTERM, SIGINT, SIGHUP};
  auto signal = co_await first_signal(std::move(signals), listening);
  listening.set(true);
  if (signal) stop.request();
  StopSignal never;
  (void)co_await never.wait();
}

// Waits for the task's turn and a run slot: every 500 ms, until a slot is
// taken (given back) or the stop comes (nothing).
Task<std::optional<TaskLock>> wait_for_slot(fs::path tasks, Entry entry, StopSignal stop) {
  using namespace std::chrono_literals;
  for (;;) {
    if (stop.stopped()) co_return std::nullopt;
    std::optional<TaskLock> slot = co_await run_blocking([&]() -> std::optional<TaskLock> {
      if (!task_queue_turn(tasks, entry)) return std::nullopt;
      return task_slot_take(tasks, background_task_limit());
    });
    if (slot) co_return slot;
    auto waited = co_await until_stopped(sleep_for(500ms), stop);
    (void)waited;
  }
}

// The process's hold on its task: the task's lock and the terminal its
// notices go to (-1: none). Letting it go unlocks the one and closes the other.
struct TaskHold {
  std::optional<TaskLock> lock;
  int terminal = -1;
};

void task_hold_release(TaskHold& hold) {
  hold.lock.reset();
  if (hold.terminal >= 0) ::close(std::exchange(hold.terminal, -1));
}

// A task whose first run failed: its record went wrong, with the outcome
// "error" and why, and the terminal it was started from is told once the
// record is written; then the hold is let go. Blocking; the process ends
// right after, with the status 1.
bool code_tasks_notice(const fs::path& home, std::string_view id, TaskHold hold, const Error& error) {
  const fs::path tasks = code_tasks_folder(home);
  if (std::optional<Entry> e = task_record_read(tasks, id)) {
    e->stage = TaskState::went_wrong;
    e->outcome = "error";
    e->last = "it couldn't begin: " + error.text();
    e->ended_ms = hosting::unix_now_ms();
    e->pid.reset();
    if (task_record_write(tasks, *e)) background_notice_send(hold.terminal, background_notice_text(*e));
  }
  task_hold_release(hold);
  return true;
}

Task<Status> background_task_body(fs::path home, CodeStartArgs args, std::string id, Entry taken, StopSignal stop,
                                  TaskHold& hold);

}  // namespace

std::string background_notice_bytes(std::string_view text) {
  // The style and tmux as the full screen reads them: an empty TMUX is no tmux.
  const TerminalSignals signals = terminal_signals_from_env(process_env_reader());
  if (signals.notify_style == NotifyStyle::Off) {
    // "off" in any letter case, as the full screen reads it.
    const char* bell = std::getenv("TOVRIN_BELL");
    if (bell && ascii_lower(bell) == "off") return "";
    return "\a";
  }
  return tui::rozadu::notification_escape(std::uint8_t(signals.notify_style), text, signals.in_tmux);
}

Task<Status> code_background_run(fs::path home, CodeStartArgs args, std::string id) {
  co_await run_blocking([&] { history_seal_key(home); });
  const fs::path tasks = code_tasks_folder(home);
  TaskHold hold;
  hold.terminal = co_await run_blocking(notice_terminal_open);
  StopSignal task_stop_signal;
  Watch<bool> listening(false);
  Status done;
  auto whole = [&]() -> Task<void> {
    // The stop signals are heard before the process records itself as the
    // task's: from the moment `tovrin code tasks stop` can find it, a stop
    // ends the task the way it should, never by the signal's default.
    (void)co_await listening.wait_until([](const bool& on) { return on; });
    // The lock, tried up to 100 times 100 ms apart: the starting command may
    // still be looking at it.
    std::optional<TaskLock> lock = co_await run_blocking([&]() -> std::optional<TaskLock> {
      for (int n = 0; n < 100; ++n) {
        if (auto taken = task_lock_acquire(tasks, id)) return taken;
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
      }
      return std::nullopt;
    });
    // Another process runs the task, or its record is gone (or can't be
    // written): the record is left as it is, what is held is let go, and the
    // process ends as stopped without a word.
    if (!lock) {
      task_hold_release(hold);
      exit_process_now(130);
    }
    hold.lock.emplace(std::move(*lock));
    std::optional<Entry> entry = co_await run_blocking([&] { return task_record_mark_pid(tasks, id); });
    if (!entry) {
      task_hold_release(hold);
      exit_process_now(130);
    }
    done = co_await background_task_body(home, std::move(args), id, *entry, task_stop_signal, hold);
  };
  (void)co_await detail::first_of(whole(), background_stop_signals(task_stop_signal, listening));
  co_return done;
}

namespace {

Task<Status> background_task_body(fs::path home, CodeStartArgs args, std::string id, Entry taken, StopSignal stop,
                                  TaskHold& hold) {
  const int terminal = hold.terminal;
  const fs::path tasks = code_tasks_folder(home);
  std::optional<Entry> entry = std::move(taken);
  std::optional<TaskLock> slot = co_await wait_for_slot(tasks, *entry, stop);
  if (!slot) {
    co_await run_blocking([&] { (void)task_record_mark_stopped_unbegun(tasks, id); });
    exit_process_now(130);
  }
  // A record that can't be marked working yet keeps what was read: the turn's
  // own writes and its end record it again.
  if (auto working = co_await run_blocking([&] { return task_record_mark_working(tasks, id); }))
    entry = std::move(working);

  // A start that failed and the turn that couldn't open are both told to the
  // terminal; only the first run's failure is the outcome "error" (the turn's
  // own record never began).
  auto tell = [&](const std::optional<Entry>& written) {
    if (written) background_notice_send(terminal, background_notice_text(*written));
  };
  // The task works in its worktree; the places and the turn open from there.
  std::error_code ec;
  fs::current_path(entry->worktree, ec);
  if (ec) {
    const Error error = Error::from_errno(ec.value()).context("going into its worktree");
    co_await run_blocking([&] { tell(task_record_mark_failed_start(tasks, id, error)); });
    exit_process_now(1);
  }
  const std::string task = args.task.value_or(entry->message);
  auto start = co_await code_first_run(home, std::move(args), false, kRunPlacesLimit);
  if (!start) {
    co_await run_blocking([&] { (void)code_tasks_notice(home, id, std::move(hold), start.error()); });
    exit_process_now(1);
  }
  const BackgroundTurn background{id, stop};
  auto outcome = co_await code_run_turn(*start, task, false, std::nullopt, std::nullopt, &background);
  // The end (or the failure to open) is told before the places close, which
  // may take as long as stopping this computer's engine.
  if (!outcome) co_await run_blocking([&] { tell(task_record_mark_failed_start(tasks, id, outcome.error())); });
  else co_await run_blocking([&] { tell(*background.ended); });
  co_await places_close(start->places, kRunPlacesLimit);
  exit_process_now(outcome ? agent::task_outcome_exit(*outcome) : 1);
}

}  // namespace

}  // namespace tovrin::app::code
