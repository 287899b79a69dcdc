// The session worker: its start, its opening steps, the idle wait with its
// tick, the table that sends each command to the room (a worker_*.cpp file of
// this folder) that answers it, and its end.
#include "cli/session/worker/worker.hpp"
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

#include "cli/agent/turn/wait.hpp"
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
namespace {

using namespace worker_events;
using Clock = WorkerClock::Time;
constexpr std::chrono::milliseconds kIdleTick{500};

// Work that runs beside the worker, counted so that the worker's end stops it
// and waits for it.
void worker_beside(const std::shared_ptr<WorkerState>& w, Task<void> work, boost::asio::any_io_executor executor) {
  w->checks_running.update([](std::size_t& n) { ++n; });
  boost::asio::co_spawn(executor, std::move(work), [running = w->checks_running](std::exception_ptr) mutable {
    running.update([](std::size_t& n) { --n; });
  });
}

// The doctor's checks hold only the places object and a sender of the
// screen's queue: the worker goes on with turns and commands meanwhile, and
// its end stops them and waits for them.
Task<void> doctor_task(std::shared_ptr<PlacesService> switcher, QueueSender<WorkerEvent> events,
                             StopSignal stop) {
  Task<Result<bool>> doctor = [](std::shared_ptr<PlacesService> places, QueueSender<WorkerEvent> to) -> Task<Result<bool>> {
    co_await place_doctor_command(std::move(places), std::move(to));
    co_return true;
  }(std::move(switcher), std::move(events));
  (void)co_await until_stopped(std::move(doctor), std::move(stop));
}

}  // namespace

void worker_check_entries(const std::shared_ptr<WorkerState>& w, std::string numbers,
                          boost::asio::any_io_executor executor) {
  // Only the public network's client holds receipts: the steps /report checks
  // ran there, wherever the task runs now.
  std::shared_ptr<agent::ModelClient> client = w->place.public_client ? w->place.public_client : w->settings.client;
  worker_beside(w, check_entries_run(std::move(client), std::move(numbers), w->events, w->checks_stop),
                std::move(executor));
}

void session_doctor(const std::shared_ptr<WorkerState>& w, boost::asio::any_io_executor executor) {
  if (!w->place.switcher) {
    w->notice("tovrin code was started without tovrin doctor's checks: tovrin doctor runs them");
    return;
  }
  worker_beside(w, doctor_task(w->place.switcher, w->events, w->checks_stop), std::move(executor));
}

namespace {

// The status facts, sent again after the person changed a setting.
Task<void> worker_settings_send(WorkerState& w) {
  StatusFacts facts = co_await session_status_facts_read(*w.task);
  w.events.send(Settings{std::move(facts)});
}

// /tree in words: Esc, or the screen gone, ends the survey's git questions
// early and nothing is shown; other commands that come meanwhile wait their turn.
Task<void> worker_tree_words(std::shared_ptr<WorkerState> w) {
  StopSignal stop = stop_signal_new();
  auto watch = [](std::shared_ptr<WorkerState> s, StopSignal raise) -> Task<void> {
    co_await worker_wait_for_stop(s, std::make_shared<bool>(false));
    stop_signal_raise(raise);
  };
  (void)co_await detail::first_of(tree_words_run(*w->task, w->events, stop), watch(w, stop));
}

// One command taken by the idle wait.
Task<void> worker_run_command(std::shared_ptr<WorkerState> w, SessionCommand c) {
  w->counters->commands.fetch_add(1, std::memory_order_relaxed);
  switch (c.tag) {
    case CommandTag::Message: co_await worker_message_turns(w, std::move(c.text)); co_return;
    case CommandTag::QueueMessage:
      w->events.send(QueueJoined{message_queue_count_one(*w->waiting)});
      co_await worker_message_turns(w, std::move(c.text));
      co_return;
    case CommandTag::Stop:
    case CommandTag::StopAfterStep:
    case CommandTag::Answer:
    case CommandTag::Nothing: co_return;
    case CommandTag::Context: co_await context_parts_command_run(*w->task, c, w->events); co_return;
    case CommandTag::PromptView: co_await prompt_command_run(*w->task, c, w->events); co_return;
    case CommandTag::PromptChange: co_await context_command_run(*w->task, c, w->events); co_return;
    case CommandTag::SetMode:
      session_set_mode(*w->task, c.byte);
      co_await worker_settings_send(*w);
      co_return;
    case CommandTag::SetThinking:
      w->task->effort_override = std::move(c.text);
      co_await worker_settings_send(*w);
      co_return;
    case CommandTag::SetBudget:
      w->task->options.budget_micro_credits = c.number.value_or(0);
      co_await worker_settings_send(*w);
      co_return;
    case CommandTag::Rename: worker_rename_task(*w, c.text); co_return;
    case CommandTag::OfferHelpers: co_await worker_helpers_set(*w, c.byte); co_return;
    case CommandTag::SecondLook: worker_second_look(*w, c.byte); co_return;
    case CommandTag::Agents:
      if (c.byte == static_cast<std::uint8_t>(AgentsForm::Draft)) co_await worker_agent_draft(w, std::move(c.text));
      else co_await agents_command_run(*w->task, c, w->events);
      co_return;
    case CommandTag::StopHelpers: w->notice(agent::helpers_stop_all(*w->task->sprout_runner_slot)); co_return;
    case CommandTag::Attach: pieces_add(*w->task, std::move(c.pictures)); co_return;
    case CommandTag::TakeBack: queued_message_take_back(*w->waiting, w->events); co_return;
    case CommandTag::SetPlan: (void)agent::plan_command(*w->task, c.text); co_return;
    case CommandTag::RunOwnCommand: co_await worker_own_command(w, std::move(c.text)); co_return;
    case CommandTag::ShowOutput: worker_show_output(*w); co_return;
    case CommandTag::CopyOutputRequest: worker_copy_output(*w, c); co_return;
    case CommandTag::StopJob: w->notice(background_stop(*w->task, c.text)); co_return;
    case CommandTag::Model:
    case CommandTag::SwitchModel:
    case CommandTag::Group:
    case CommandTag::Public: co_await worker_place_command(w, std::move(c)); co_return;
    case CommandTag::AddServer:
    case CommandTag::AllowServer:
    case CommandTag::ConnectKey:
    case CommandTag::Disconnect: co_await place_keep_command(w->place, w->events, std::move(c)); co_return;
    case CommandTag::Doctor: session_doctor(w, co_await boost::asio::this_coro::executor); co_return;
    case CommandTag::TrustAnswer:
      co_await trust_answer_run(*w->task, w->trust, c.byte, w->events);
      if (w->carry_on_after_trust && (w->trust.not_now || trust_waiting_rows(*w->task).empty())) {
        w->carry_on_after_trust = false;
        co_await worker_message_turns(w, "");
      }
      co_return;
    case CommandTag::Hooks: co_await hooks_command_run(*w->task, c.byte == 1, w->events); co_return;
    case CommandTag::Skills:
      if (c.byte == kSkillsDraftForm) co_await worker_skill_draft(w);
      else co_await skills_command_run(*w->task, c, w->events);
      co_return;
    case CommandTag::RunSkill:
      // `detail` names the skill the screen found; a line without one is looked up here.
      if (c.detail.empty() && worker_names_plugin_command(*w->task, c.text)) {
        co_await plugin_job(w, std::move(c.text));
        co_return;
      }
      if (co_await skill_run_command(*w->task, c.text, w->events, c.detail))
        co_await worker_message_turns(w, std::move(c.text));
      else w->events.send(TurnClosed{});
      co_return;
    case CommandTag::Permissions: co_await permissions_command(*w->task, c, w->events); co_return;
    case CommandTag::AddDir: co_await add_dir_command(*w->task, std::move(c.text), w->events); co_return;
    case CommandTag::NewTask: co_await worker_new_task(w); co_return;
    case CommandTag::Resume:
    case CommandTag::ResumeNamed: co_await worker_resume(w, std::move(c)); co_return;
    case CommandTag::Undo:
    case CommandTag::Redo: co_await worker_undo_redo(w, std::move(c)); co_return;
    case CommandTag::Diff: co_await changes_view_send(*w->task, w->events); co_return;
    case CommandTag::Rewind:
      if (!c.number) {
        rewind_choices_send(*w->task, w->events);
        co_return;
      }
      co_await rewind_to_message(*w->task, *c.number, c.byte == 1, w->events);
      co_return;
    case CommandTag::Attempt: co_await worker_attempts(w, std::move(c)); co_return;
    case CommandTag::ReviewAct: co_await review_action_run(*w->task, std::move(c), w->events); co_return;
    case CommandTag::KeepBackground:
      co_await keep_background_changes(*w->task, w->background, c.byte == 1, w->events);
      co_return;
    case CommandTag::Compact:
      if (c.number) co_await attempt_summary_job(w, static_cast<std::uint32_t>(std::min<std::uint64_t>(*c.number, UINT32_MAX)));
      else co_await worker_compact(w, std::move(c.text));
      co_return;
    case CommandTag::Helper: co_await helper_job(w, std::move(c.text)); co_return;
    case CommandTag::RunPluginCommand:
      // PLUGIN:NAME that is no program of the plugin's may be its prompt or skill.
      co_await run_blocking([&w] { agent::turn_load_project_parts(*w->task); });
      if (worker_names_plugin_skill(*w->task, c.text)) {
        if (co_await skill_run_command(*w->task, c.text, w->events)) co_await worker_message_turns(w, std::move(c.text));
        else w->events.send(TurnClosed{});
        co_return;
      }
      co_await plugin_job(w, std::move(c.text));
      co_return;
    case CommandTag::Plugins: co_await project_parts_view_send(*w->task, 0, w->events); co_return;
    case CommandTag::RulesEdited: co_await worker_rules_reread(w); co_return;
    case CommandTag::Memory:
      if (c.byte == static_cast<std::uint8_t>(MemoryForm::promote)) co_await promote_job(w, c.number.value_or(0));
      else if (c.byte == static_cast<std::uint8_t>(MemoryForm::learn)) co_await learn_job(w);
      else co_await memory_command_run(*w->task, c, w->events);
      co_return;
    case CommandTag::SideJob:
      if (c.byte <= 2) co_await worker_goal(w, std::move(c));
      else if (c.byte == 5) co_await worker_pr_draft(w, std::move(c));
      else if (c.byte == 8 || c.byte == 9) co_await worker_aside(w, std::move(c));
      else if (c.byte == 3) co_await worker_review_plan(w, c.number.value_or(0) == 1);
      else if (c.byte == 4) co_await worker_review_run(w, c.number.value_or(0) == 1);
      else if (c.byte >= 6) co_await push_job(w, std::move(c));
      co_return;
    case CommandTag::Commit: co_await worker_commit(w, std::move(c)); co_return;
    case CommandTag::Export: co_await worker_export(w, std::move(c.text)); co_return;
    case CommandTag::SendQueuedNow: co_return;  // nothing runs that could take the messages
    case CommandTag::AnswerWords:
      // The words went with a card's answer; the work that asked has ended, so nothing takes them.
      w->notice("your comment came after tovrin code had finished, so it wasn't sent");
      co_return;
    case CommandTag::Background: {
      auto [moved, words] = own_command_move_to_background(*w->task);
      if (!moved) w->notice(std::move(words));
      co_return;
    }
    case CommandTag::Mcp: co_await worker_mcp(w, std::move(c)); co_return;
    case CommandTag::McpServers:
      if (c.byte == 1) co_await mcp_yes_run(*w->task, w->events);
      else co_await mcp_list_run(*w->task, w->events);
      co_return;
    case CommandTag::Status: co_await status_command_run(*w->task, w->events); co_return;
    case CommandTag::CheckEntries: worker_check_entries(w, std::move(c.text), co_await boost::asio::this_coro::executor); co_return;
    case CommandTag::Tree: co_await worker_tree_words(w); co_return;
    case CommandTag::FindCommand:
      if (co_await extension_command_run(*w->task, c.text, w->events)) co_await worker_message_turns(w, std::move(c.text));
      co_return;
    case CommandTag::ListSkills:
      c.tag = CommandTag::Skills;
      c.byte = 0;
      co_await skills_command_run(*w->task, c, w->events);
      co_return;
    default:
      // The screen's own actions never come here; anything else would be a fault of the screen's.
      w->notice(fmt::format("the session's worker has nothing to do for {}", command_tag_name(c.tag)), true);
      co_return;
  }
}

// The idle wait: the next command, or nothing once the screen has gone. Ticks
// are handled here as they fall due, missed ones one after another.
Task<std::optional<SessionCommand>> worker_idle_wait(std::shared_ptr<WorkerState> w) {
  for (;;) {
    if (w->next_command) co_return std::exchange(w->next_command, std::nullopt);
    if (!w->held.empty()) {
      SessionCommand first = std::move(w->held.front());
      w->held.pop_front();
      co_return first;
    }
    const bool tick_due = w->clock->now() >= w->idle_tick;
    const bool command_waits = w->commands.waiting() > 0;
    if (tick_due && (!command_waits || w->coin_says_first())) {
      w->idle_tick += kIdleTick;
      w->counters->idle_ticks.fetch_add(1, std::memory_order_relaxed);
      (void)co_await agent::turn_notify_waiting(*w->task);
      continue;
    }
    std::optional<SessionCommand> got;
    const Received r = w->commands.try_receive(got);
    if (r == Received::Item) co_return got;
    if (r == Received::Closed) co_return std::nullopt;
    Task<void> command_ready = w->commands.ready();
    Task<void> tick = w->clock->sleep_until(w->idle_tick);
    (void)co_await detail::first_of(std::move(command_ready), std::move(tick));
  }
}

Task<void> session_worker(std::shared_ptr<WorkerState> w) {
  // Opening steps: the pictures check waits; commands meanwhile wait in their queue.
  w->idle_tick = w->clock->now();
  co_await worker_pictures_check(w);
  // What the start's places must say before the first paid step.
  if (w->place.switcher)
    for (std::string& warning : w->place.switcher->take_warnings()) w->notice(std::move(warning), true);
  for (;;) {
    std::optional<SessionCommand> command = co_await worker_idle_wait(w);
    if (!command) break;
    co_await worker_run_command(w, std::move(*command));
    w->counters->commands_done.fetch_add(1, std::memory_order_release);
  }
  w->checks_stop.request();
  (void)co_await w->checks_running.wait_until([](std::size_t n) { return n == 0; });
  // Two attempts that still wait for a choice are both set aside as earlier
  // attempts, and their worktrees go.
  if (w->task->two_attempts) (void)co_await run_blocking([&] { return agent::attempts_keep_for_task(*w->task); });
  // The end: the first signal, the SessionEnd hooks, the second signal.
  w->stopped->send();
  StopSignal hooks_stop;
  w->task->hook_stop_signal = hooks_stop;
  co_await agent::task_cleanup(*w->task);
  co_await agent::turn_session_close(*w->task);
  // However the screen went (its input ended, /quit, a signal), the person left the session.
  co_await agent::hooks::hook_session_end(*w->task, "prompt_input_exit");
  w->closed->send();
}

}  // namespace

// The task's event sink: every event to the screen; at a step's start the
// queue is settled too.
agent::EventSink task_event_callback_new(QueueSender<WorkerEvent> events, std::shared_ptr<WaitingMessages> waiting) {
  return [events, waiting](agent::Event event) {
    const bool step = std::holds_alternative<agent::events::StepStarted>(event);
    events.send(Turn{std::move(event)});
    if (step) {
      if (auto joined = message_queue_settle(*waiting)) events.send(QueueJoined{*joined});
      message_queue_release(*waiting);
    }
  };
}

std::size_t session_command_send(const QueueSender<SessionCommand>& commands, SessionCommand command) {
  if (command.tag == CommandTag::Batch) {
    std::size_t sent = 0;
    for (auto& inner : command.batch) sent += session_command_send(commands, std::move(inner));
    return sent;
  }
  if (!command_for_worker(command)) return 0;
  return commands.send(std::move(command)) ? 1 : 0;
}

Task<Result<SessionHandle>> session_worker_start(WorkerStart start) {
  auto w = std::make_shared<WorkerState>();
  auto [events_in, events_out] = queue_new<WorkerEvent>();
  auto [answers_in, answers_out] = queue_new<CardAnswer>();
  w->events = events_in;
  w->answers_channel = std::move(answers_in);
  w->asking = std::make_shared<AskingState>();
  w->asking->events = events_in;
  w->asking->answers = std::move(answers_out);
  w->settings = std::move(start.settings);
  w->settings.task_options.ask_callback = host_asker_of(w->asking);
  w->place = std::move(start.place);
  // A session that begins on the public network keeps its client for the
  // receipts of the steps taken there, also once the task moves elsewhere.
  if (w->place.current && !w->place.public_client) worker_place_set(w->place, *w->place.current, w->settings.client);
  w->short_name = std::move(start.short_model_name);
  w->task_markdown = std::move(start.task_markdown);
  w->pictures_limit = start.pictures_limit;
  w->open_record = std::move(start.open_record);
  w->background = std::move(start.background);
  w->waiting = std::make_shared<WaitingMessages>();
  w->clock = start.clock ? start.clock : worker_clock_real();
  w->counters = std::make_shared<WorkerCounters>();

  agent::EventSink sink = task_event_callback_new(events_in, w->waiting);
  agent::TaskOptions options = w->settings.task_options;
  TaskOpener& open = start.open_task;
  auto opened = co_await run_blocking([&] { return open(std::move(options), sink); });
  if (!opened) co_return std::unexpected(std::move(opened).error());
  w->task.emplace(std::move(*opened));
  agent::TurnState& task = *w->task;
  worker_task_prepare(*w, task);
  if (start.picked_up) {
    co_await worker_picked_up_tell(w);
    // A task that ran in the background works in a worktree of its own.
    std::optional<std::filesystem::path> worktree;
    const BackgroundRecords& records = w->background;
    auto found = co_await run_blocking([&] { return background_task_of_session(records, task); });
    if (found && !found->task.worktree.empty()) worktree = found->task.worktree;
    opened_task_notices(task, worktree, w->events);
  }
  // The trust question comes before the task's views: what waits for a yes
  // is the first thing the screen shows of the folder.
  trust_after_open(task, w->trust, w->events);
  co_await task_views_refresh(task, w->events);
  if (auto joined = message_queue_attach(*w->waiting, task.steer)) w->events.send(QueueJoined{*joined});
  // A task opened while its calls wait for the person goes on with them (the
  // first of them asks on its card) once the trust question allows it: at
  // once when nothing waits for a yes.
  const bool carry_on = start.picked_up && agent::turn_waiting_call(task).has_value();
  const bool carry_on_now = carry_on && trust_waiting_rows(task).empty();
  w->carry_on_after_trust = carry_on && !carry_on_now;

  SessionHandle handle;
  handle.facts = co_await session_status_facts_read(task);
  handle.task_id = task.task_id;
  w->stopped.emplace(handle.worker_stopped.sender());
  w->closed.emplace(handle.worker_closed.sender());
  auto [commands_in, commands_out] = queue_new<SessionCommand>();
  w->commands = std::move(commands_out);
  handle.commands = std::move(commands_in);
  handle.events = std::move(events_out);
  handle.counters = w->counters;
  handle.card_channel_gone = w->asking->channel_gone;
  auto executor = co_await boost::asio::this_coro::executor;
  if (carry_on_now) handle.commands.send(SessionCommand::with_text(CommandTag::Message, ""));
  boost::asio::co_spawn(executor, session_worker(std::move(w)), boost::asio::detached);
  co_return handle;
}

}  // namespace tovrin::tui::rozadu
