// Which place and which task the session works on: /model, /group and
// /public, a fresh task, an earlier one picked up, /undo and /redo, Ctrl+O's
// output again and the rules read again.
#include "cli/session/worker/worker_state.hpp"

#include <deque>
#include <mutex>
#include <optional>
#include <random>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <fmt/format.h>

#include "base/terminal_clean.hpp"
#include "base/text.hpp"

#include "cli/agent/attempts/attempts.hpp"
#include "cli/agent/aside/aside.hpp"
#include "cli/agent/commit/job.hpp"
#include "cli/agent/sprout/yours.hpp"
#include "cli/agent/commit/pull_request.hpp"
#include "cli/agent/hooks/hooks.hpp"
#include "cli/agent/names/names.hpp"
#include "cli/agent/checkpoints/task.hpp"
#include "cli/agent/runner/runner.hpp"
#include "cli/agent/start/open.hpp"
#include "cli/agent/start/reopen.hpp"
#include "cli/agent/longtask/goal.hpp"
#include "cli/agent/turn/budget.hpp"
#include "cli/agent/review/review.hpp"
#include "cli/agent/mcp/client.hpp"
#include "cli/agent/mcp/signin_start.hpp"
#include "cli/agent/turn/mcp_prompts.hpp"
#include "cli/agent/turn/memory_learn.hpp"
#include "cli/agent/turn/plan.hpp"
#include "cli/agent/turn/sprout_tool.hpp"
#include "cli/agent/turn/shaped.hpp"
#include "cli/agent/turn/run.hpp"
#include "cli/agent/turn/seams.hpp"
#include "cli/agent/turn/waiting.hpp"
#include "cli/session/worker/agents_commands.hpp"
#include "cli/session/worker/attempts_commands.hpp"
#include "cli/session/worker/plugin_commands.hpp"
#include "cli/tui/draw/place_words.hpp"
#include "cli/session/worker/context_commands.hpp"
#include "cli/session/worker/prompt_commands.hpp"
#include "cli/tui/outside/outside.hpp"
#include "cli/session/worker/earlier_tasks.hpp"
#include "cli/session/worker/export_command.hpp"
#include "cli/session/worker/memory_commands.hpp"
#include "cli/session/worker/own_commands.hpp"
#include "cli/session/worker/place_moves.hpp"
#include "cli/session/worker/review_changes.hpp"
#include "cli/session/worker/review_job.hpp"
#include "cli/session/worker/task_words.hpp"
#include "cli/session/worker/session_commands.hpp"
#include "cli/session/worker/skills_commands.hpp"
#include "cli/session/worker/trust.hpp"
#include "cli/session/worker/status_report.hpp"
#include "cli/session/worker/waiting.hpp"

namespace tovrin::tui::rozadu {

using namespace worker_events;

// The pictures check of the task now in force, within its limit: a place
// that doesn't answer holds the worker back no longer than that.
Task<void> worker_pictures_check(std::shared_ptr<WorkerState> w) {
  auto check = [](std::shared_ptr<WorkerState> s) -> Task<Result<bool>> {
    (void)co_await agent::pictures_support_for_place(*s->task, *s->settings.client);
    co_return true;
  };
  Task<Result<bool>> checking = check(w);
  (void)co_await with_timeout(std::move(checking), w->pictures_limit);
  worker_pictures_send(*w);
}

// /model, /group and /public; a move is followed by the new model's pictures check.
Task<void> worker_place_command(std::shared_ptr<WorkerState> w, SessionCommand c) {
  PlaceCommandScope scope{w->place, w->settings, *w->task, w->events, w->short_name,
                          [w, seen = std::make_shared<bool>(false)]() { return worker_wait_for_stop(w, seen); }};
  const bool moved = co_await place_command_run(std::move(scope), std::move(c));
  // The screen counted the command as work (Esc stops it): it is over.
  w->events.send(TurnClosed{});
  if (!moved) co_return;
  co_await worker_pictures_check(w);
}

// A task the session is about to work on: the thinking level chosen, its
// tools, and cards that reach the person.
void worker_task_prepare(WorkerState& w, agent::TurnState& task) {
  if (w.settings.thinking) task.effort = *w.settings.thinking;
  agent::runner::tool_runner_install(task);
  if (auto* tools = agent::runner::task_tools_of(task.tool_runner)) tools->card_asker = call_card_asker_of(w.asking);
}

// The new task takes the old one's place: the old one is closed as at the
// end of a session (its background commands settled, its waiting check, its
// SessionEnd hooks with `reason`), its record stays, and the shared queue of
// waiting messages follows the new task. No other command runs meanwhile.
Task<void> worker_task_swap(std::shared_ptr<WorkerState> w, agent::TurnState fresh, std::string reason) {
  std::optional<agent::TurnState> parked(std::move(fresh));
  agent::TurnState& old = *w->task;
  StopSignal hooks_stop;
  old.hook_stop_signal = hooks_stop;
  co_await agent::task_cleanup(old);
  (void)co_await agent::turn_notify_waiting(old);
  co_await agent::turn_session_close(old);
  co_await agent::hooks::hook_session_end(old, reason);
  w->task.reset();
  w->carry_on_after_trust = false;  // the call that waited was the old task's
  w->task.emplace(std::move(*parked));
  parked.reset();
  // The warning is the task's: the first picture of the new task asks first
  // again, wherever the last one was warned about.
  w->warned_place.reset();
  worker_task_prepare(*w, *w->task);
  if (auto joined = message_queue_attach(*w->waiting, w->task->steer)) w->events.send(worker_events::QueueJoined{*joined});
}

Task<Result<agent::TurnState>> new_task_start(const SessionSettings& settings, std::filesystem::path folder,
                                              QueueSender<WorkerEvent> events, std::shared_ptr<WaitingMessages> waiting) {
  agent::EventSink sink = task_event_callback_new(std::move(events), std::move(waiting));
  const std::string model(settings.client->name());
  agent::TaskOptions options = settings.task_options;
  co_return co_await run_blocking(
      [&] { return agent::turn_open_project(folder, model, std::move(options), std::move(sink)); });
}

// /new: a fresh task in the same folder; the last one's record is kept.
Task<void> worker_new_task(std::shared_ptr<WorkerState> w) {
  auto opened = co_await new_task_start(w->settings, w->task->folder, w->events, w->waiting);
  if (!opened) {
    w->notice(fmt::format("couldn't start a new task: {}", opened.error().text()), true);
    co_return;
  }
  opened->effort = opened->profile.effort;
  co_await worker_task_swap(w, std::move(*opened), "clear");
  w->events.send(TaskOpened{"", w->task->task_id});
  w->notice("a new task in this folder; the last one's record is kept");
  trust_after_open(*w->task, w->trust, w->events);
  StatusFacts facts = co_await session_status_facts_read(*w->task);
  w->events.send(Settings{std::move(facts)});
  co_await task_views_refresh(*w->task, w->events);
  co_await worker_pictures_check(w);
}
Task<void> worker_picked_up_tell(std::shared_ptr<WorkerState> w) {
  agent::TurnState& task = *w->task;
  PickedUpRecord read = co_await run_blocking([&task] { return picked_up_record_read(task); });
  w->events.send(TaskOpened{task.task_name.value_or(""), task.task_id, std::move(read.last_read)});
  w->notice(picked_up_words(task, w->short_name));
  if (!read.exchanges.empty()) w->events.send(History{std::move(read.exchanges)});
}

namespace {

// Picks up an earlier task: where it last ran, checked first; then opened
// from its record and put in the old task's place, with what the person is
// told of it. A refusal or a failure changes nothing.
Task<void> worker_pick_up(std::shared_ptr<WorkerState> w, agent::KeptTask entry) {
  auto where = co_await pick_up_where(entry.path, w->settings, w->place, w->short_name);
  if (auto* refused = std::get_if<std::string>(&where)) {
    w->notice(std::move(*refused), true);
    co_return;
  }
  PickUpWhere& at = std::get<PickUpWhere>(where);
  agent::EventSink sink = task_event_callback_new(w->events, w->waiting);
  agent::TaskOptions options = at.settings.task_options;
  auto opened = co_await run_blocking([&]() -> Result<agent::TurnState> {
    if (w->open_record) return w->open_record(entry.path, at.model, std::move(options), std::move(sink));
    return agent::turn_reopen(entry.path, std::move(options), std::move(sink));
  });
  if (!opened) {
    w->notice(fmt::format("couldn't pick it up: {}", opened.error().text()), true);
    co_return;
  }
  co_await worker_task_swap(w, std::move(*opened), "resume");
  agent::TurnState& task = *w->task;
  // The task was opened on the moved settings, fitted to its place there (and
  // switched by the opening when its record was elsewhere): the session follows it.
  if (at.moved) {
    w->settings = std::move(at.settings);
    worker_place_set(w->place, at.moved->first, w->settings.client);
  }
  co_await worker_picked_up_tell(w);
  trust_after_open(task, w->trust, w->events);
  PlaceFacts facts;
  facts.place_label = task.options.place.value_or(w->place.current.value_or(std::string()));
  facts.model = task.model;
  facts.family = task.options.family;
  if (at.moved && at.moved->second.server_facts) facts.reach = at.moved->second.server_facts->reach;
  w->events.send(std::move(facts));
  co_await worker_pictures_check(w);
  StatusFacts status = co_await session_status_facts_read(task);
  w->events.send(Settings{std::move(status)});
  co_await task_views_refresh(task, w->events);
}

}  // namespace

std::optional<std::size_t> resume_by_name(const std::vector<agent::KeptTask>& list, std::string_view typed_in,
                                          const std::string& current, const QueueSender<WorkerEvent>& events) {
  const std::string typed(trim_white_space(typed_in));
  const agent::TaskFound found = agent::task_find_by_name(list, typed);
  if (found.positions.empty()) {
    worker_send_notice(events, fmt::format("no earlier task here is named \u201c{}\u201d: /resume lists them", typed));
    return std::nullopt;
  }
  if (found.positions.size() > 1) {
    events.send(earlier_tasks_picker(list, found.positions, typed, current));
    return std::nullopt;
  }
  return found.positions.front();
}

// /resume, /resume N and /resume NAME.
Task<void> worker_resume(std::shared_ptr<WorkerState> w, SessionCommand c) {
  // The session's settings say where records are kept; the task says which folder it is.
  const std::filesystem::path folder = w->task->folder;
  std::vector<agent::KeptTask> list = co_await run_blocking([&] { return earlier_tasks_list(w->settings, folder); });
  const std::string& current = w->task->task_id;
  if (c.tag == CommandTag::ResumeNamed) {
    if (const std::optional<std::size_t> at = resume_by_name(list, c.text, current, w->events))
      co_await worker_pick_up(w, list[*at]);
    co_return;
  }
  if (!c.number) {
    if (list.empty()) {
      w->notice("no earlier tasks in this folder");
      co_return;
    }
    std::vector<std::size_t> all(list.size());
    for (std::size_t i = 0; i < all.size(); ++i) all[i] = i;
    w->events.send(earlier_tasks_picker(list, all, std::nullopt, current));
    co_return;
  }
  const std::uint64_t n = std::max<std::uint64_t>(*c.number, 1);
  if (n > list.size()) {
    w->notice(fmt::format("there's no earlier task {}", *c.number));
    co_return;
  }
  co_await worker_pick_up(w, list[n - 1]);
}

// /undo and /redo: what they put back goes to the screen; nothing to do is an empty answer.
Task<void> worker_undo_redo(std::shared_ptr<WorkerState> w, SessionCommand c) {
  const bool redo = c.tag == CommandTag::Redo;
  const bool anyway = !redo && c.byte == 1;
  // Awaited one at a time, never inside one expression: g++ 12 mishandles co_await in a conditional.
  agent::UndoAnswer answer;
  if (redo) answer = co_await agent::turn_redo(*w->task);
  else answer = co_await agent::turn_undo(*w->task, anyway);
  worker_events::UndoResult result;
  result.redo = redo;
  if (answer) {
    if (const auto* failed = std::get_if<std::string>(&*answer)) {
      w->notice(fmt::format("{} didn't work: {}", redo ? "redo" : "undo", *failed), true);
      co_return;
    }
    auto& done = std::get<agent::UndoResult>(*answer);
    result.done = std::move(done.restored);
    if (!redo && !anyway) result.conflicts = std::move(done.changed_since);
  }
  w->events.send(std::move(result));
  co_await task_status_send(w->events, *w->task);
}

// Ctrl+O: the output of the person's last own command again.
void worker_show_output(WorkerState& w) {
  if (!w.last_own) {
    w.notice("no command has run in this task yet");
    return;
  }
  w.events.send(CommandOutput{w.last_own->command, w.last_own->output});
}

// /copy of a command's output: the whole output the task kept, for the
// screen's clipboard. The command's text names it; a step number, when the
// byte says so, picks the model's command of that step, else the person's last.
void worker_copy_output(WorkerState& w, const SessionCommand& c) {
  std::optional<std::uint32_t> step;
  if (c.byte == 1) step = static_cast<std::uint32_t>(std::min<std::uint64_t>(c.number.value_or(0), UINT32_MAX));
  std::optional<std::string> output = command_output_find(*w.task, w.last_own, step);
  if (!output) {
    w.notice(fmt::format("the output of {} isn't kept any more: Ctrl+O shows the last command's", outside_line(c.text)));
    return;
  }
  w.events.send(CopyOutput{c.text, std::move(*output)});
}

// The rules files read again after one of them was changed from the session.
Task<void> worker_rules_reread(std::shared_ptr<WorkerState> w) {
  agent::TurnState& task = *w->task;
  std::optional<std::string> words = co_await run_blocking([&] { return agent::turn_reload_rules(task); });
  w->notice(words ? std::move(*words) : std::string("tovrin code reads the project's rules files again from the next step"));
  co_await task_views_refresh(task, w->events);
}

}  // namespace tovrin::tui::rozadu
