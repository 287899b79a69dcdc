// The worker's turns: a message's turns raced against the screen's commands,
// what comes while one runs, the settings a command changes at once, and the
// race every other job of the worker's runs in.
#include "cli/session/worker/worker_state.hpp"

#include <algorithm>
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
#include "cli/agent/turn/waiting.hpp"
#include "cli/session/pictures.hpp"
#include "cli/session/prompt_commands.hpp"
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

namespace {

// The words a command of a later piece of work is answered with.
std::string worker_command_words(CommandTag tag) {
  switch (tag) {
    case CommandTag::Undo: return "/undo";
    case CommandTag::Redo: return "/redo";
    case CommandTag::NewTask: return "/new";
    case CommandTag::Permissions: return "/permissions";
    case CommandTag::TrustAnswer: return "the trust question";
    case CommandTag::Resume:
    case CommandTag::ResumeNamed: return "/resume";
    case CommandTag::RunOwnCommand: return "a command of your own";
    case CommandTag::ShowOutput: return "a command's whole output";
    case CommandTag::Export: return "/export";
    case CommandTag::Diff: return "/diff";
    case CommandTag::Memory: return "/memory";
    case CommandTag::Rewind: return "/rewind";
    case CommandTag::Commit: return "/commit";
    case CommandTag::Tree: return "/tree";
    case CommandTag::Model:
    case CommandTag::SwitchModel: return "/model";
    case CommandTag::Group: return "/group";
    case CommandTag::Public: return "/public";
    case CommandTag::AddServer: return "/model add";
    case CommandTag::ConnectKey: return "/connect";
    case CommandTag::Disconnect: return "/disconnect";
    case CommandTag::AllowServer: return "/model allow";
    case CommandTag::AddDir: return "/add-dir";
    case CommandTag::Mcp:
    case CommandTag::McpServers: return "/mcp";
    case CommandTag::Hooks: return "/hooks";
    case CommandTag::ListSkills:
    case CommandTag::Skills: return "/skills";
    case CommandTag::StopHelpers: return "/helpers stop";
    case CommandTag::OfferHelpers: return "/helpers";
    case CommandTag::CopyOutputRequest: return "copying a command's output";
    case CommandTag::RunSkill: return "a skill";
    case CommandTag::RunPluginCommand:
    case CommandTag::Plugins: return "/plugins";
    case CommandTag::Helper: return "/helper";
    case CommandTag::FindCommand: return "finding a command";
    case CommandTag::Attempt: return "/try";
    case CommandTag::SecondLook: return "/second-look";
    case CommandTag::Agents: return "/agents";
    case CommandTag::KeepBackground: return "keeping a background task's changes";
    default: return "that";
  }
}

// The answer to a command that arrives while a turn runs and can't join it.
std::optional<std::string> worker_while_turn_words(CommandTag tag) {
  static constexpr std::string_view kWaits = "that waits for this turn to end: esc stops it";
  switch (tag) {
    case CommandTag::Undo:
    case CommandTag::Redo:
    case CommandTag::NewTask:
    case CommandTag::Permissions:
    case CommandTag::TrustAnswer:
    case CommandTag::Hooks:
    case CommandTag::McpServers:
    case CommandTag::AddServer:
    case CommandTag::ConnectKey:
    case CommandTag::Disconnect:
    case CommandTag::AllowServer:
    case CommandTag::Mcp:
    case CommandTag::RunSkill:
    case CommandTag::RunPluginCommand:
    case CommandTag::Helper:
    case CommandTag::Agents:
    case CommandTag::FindCommand:
    case CommandTag::Plugins:
    case CommandTag::ListSkills:
    case CommandTag::SetPlan:
    case CommandTag::Attempt:
    case CommandTag::SideJob:
    case CommandTag::ReviewAct:
    case CommandTag::Skills: return std::string(kWaits);
    case CommandTag::Resume:
    case CommandTag::ResumeNamed: return "/resume waits for this turn to end: esc stops it";
    case CommandTag::RunOwnCommand: return "your own command waits for this turn to end";
    case CommandTag::ShowOutput: return "Ctrl+O shows the output once this turn ends";
    case CommandTag::Export: return "/export waits for this turn to end";
    case CommandTag::Diff:
    case CommandTag::Compact: return "that waits for this turn to end";
    case CommandTag::Memory: return "the memories wait for this turn to end";
    case CommandTag::Rewind: return "going back waits for this turn to end: esc stops it";
    case CommandTag::Commit: return "committing waits for this turn to end";
    case CommandTag::Tree: return "/tree waits for this turn to end";
    case CommandTag::Model:
    case CommandTag::SwitchModel:
    case CommandTag::Group:
    case CommandTag::Public: return "switching waits for this turn to end: esc stops it";
    case CommandTag::AddDir: return "/add-dir waits for this turn to end: esc stops it";
    case CommandTag::CopyOutputRequest: return "copying a command's output waits for this turn to end";
    case CommandTag::SecondLook: return "/second-look waits for this turn to end: esc stops it";
    case CommandTag::KeepBackground: return "keeping its changes waits for this turn to end: esc stops it";
    case CommandTag::Attach: return std::string(kPictureWaitsWords);
    default: return std::nullopt;
  }
}

std::uint8_t worker_picture_support_byte(const agent::TurnState& task) {
  switch (task.workspace.picture_setting) {
    case tools::PictureRule::send: return 0;
    case tools::PictureRule::ask_first: return 1;
    case tools::PictureRule::text_only: return 2;
    case tools::PictureRule::not_public: return 3;
  }
  return 0;
}

}  // namespace

// The pictures event from the task's stored support.
void worker_pictures_send(WorkerState& w) {
  const std::uint8_t support = worker_picture_support_byte(*w.task);
  const std::optional<std::string>& place = w.task->options.place;
  // A person who let pictures go anywhere but the public network is not warned.
  const bool warn = support == 1 && !w.task->options.send_pictures && (!w.warned_place || w.warned_place != place);
  if (warn) w.warned_place = place;
  w.events.send(Abilities{warn, support});
}

void job_stop_publish(WorkerState& w, std::optional<StopSignal> stop) {
  std::lock_guard guard(w.asking->stop_lock);
  w.asking->current_stop = std::move(stop);
}

void queued_message_take_back(WaitingMessages& queue, const QueueSender<WorkerEvent>& events) {
  auto [joined, text] = message_queue_take_back(queue);
  if (joined) events.send(QueueJoined{*joined});
  events.send(QueueTakenBack{std::move(text)});
}

std::vector<std::string> queued_messages_take(WorkerState& w) {
  auto [left, joined] = message_queue_take_left(*w.waiting);
  if (joined) w.events.send(QueueJoined{*joined});
  return std::move(left);
}

std::string queued_messages_joined(const std::vector<std::string>& messages) {
  std::string joined;
  for (const std::string& m : messages) joined += (joined.empty() ? "" : "\n\n") + m;
  return joined;
}

// "/helpers on" and "/helpers off": the task's setting, its record and the words for it.
Task<void> worker_helpers_set(WorkerState& w, std::uint8_t on) {
  agent::TurnState& task = *w.task;
  helpers_set(task, on);
  w.notice(helpers_state(task));
  co_await task_views_refresh(task, w.events);
}

// /second-look: on or off (kept in the record), or only asked; either way
// the sheet's facts go to the screen.
void worker_second_look(WorkerState& w, std::uint8_t byte) {
  agent::TurnState& task = *w.task;
  if (byte != 2) second_look_set(task, byte == 1);
  w.events.send(second_look_entry(task, byte == 2));
}

void worker_rename_task(WorkerState& w, const std::string& words) {
  auto named = agent::task_name_command(*w.task, words);
  if (!named) w.notice(named.error().text());
  else if (!named->empty()) w.notice(*named);
}

namespace {

// The "send now" key while a turn runs: a command in front moves to the
// background so the step goes on and takes the messages; otherwise the step
// stops (what it wrote stays, paid for) and the messages go next.
void send_now(WorkerState& w, StopSignal& stop) {
  if (!message_queue_waiting(*w.waiting)) return;
  agent::runner::TaskTools* tools = agent::runner::task_tools_of(w.task->tool_runner);
  if (!tools || !front_command_running(*tools->running)) {
    w.notice("sending your messages now: the step stops, and what's written so far is paid for");
    stop_signal_raise(stop);
    return;
  }
  auto [moved, words] = own_command_move_to_background(*w.task);
  if (!moved) w.notice(words + std::string(kMessagesJoinAfter));
}

// A command that arrives while the message's turn runs (`stop` is the turn's).
void worker_command_during_turn(const std::shared_ptr<WorkerState>& shared, SessionCommand c, StopSignal& stop,
                                const boost::asio::any_io_executor& executor) {
  WorkerState& w = *shared;
  agent::TurnInbox& inbox = *w.task->steer;
  // The person's messages and the take-back go as they go during a job.
  if (job_command_allowed(*w.waiting, w.events, c)) return;
  switch (c.tag) {
    case CommandTag::Status:
      if (w.turn_status) w.events.send(StatusCard{*w.turn_status});
      return;
    case CommandTag::CheckEntries: worker_check_entries(shared, std::move(c.text), executor); return;
    case CommandTag::Doctor: session_doctor(shared, executor); return;
    case CommandTag::Stop: stop_signal_raise(stop); return;
    case CommandTag::StopAfterStep: {
      std::lock_guard guard(inbox.lock);
      inbox.steer.stop_after_step = true;
      return;
    }
    case CommandTag::Answer: w.answers_channel.send(std::move(c.answer)); return;
    case CommandTag::SetMode: {
      std::lock_guard guard(inbox.lock);
      inbox.steer.mode = static_cast<agent::TaskMode>(std::min<std::uint8_t>(c.byte, 2));
      return;
    }
    case CommandTag::SetThinking: {
      std::lock_guard guard(inbox.lock);
      inbox.steer.effort = std::move(c.text);
      return;
    }
    case CommandTag::SetBudget: {
      std::lock_guard guard(inbox.lock);
      inbox.steer.budget = c.number.value_or(0);
      return;
    }
    case CommandTag::Rename: w.kept_name = std::move(c.text); return;
    case CommandTag::StopHelpers: w.notice(agent::helpers_stop_all(*w.task->sprout_runner_slot)); return;
    case CommandTag::OfferHelpers:
      w.kept_helpers = c.byte;
      w.notice("helpers change once this turn ends");
      return;
    case CommandTag::RulesEdited:
      w.kept_rules_reread = true;
      w.notice("the rules files are read again after this turn");
      return;
    case CommandTag::StopJob: w.notice(background_stop(*w.task, c.text)); return;
    case CommandTag::SendQueuedNow: send_now(w, stop); return;
    case CommandTag::Background: {
      auto [moved, words] = own_command_move_to_background(*w.task);
      if (!moved) w.notice(std::move(words));
      return;
    }
    case CommandTag::Nothing: return;
    case CommandTag::Context:
      if (c.byte == 3) {
        c.window_reply.reply({false, std::string(kShapingWaits)});
        return;
      }
      // The screen showed the report itself; only the numbered list waits.
      w.notice(c.byte == 0 ? "the numbered list of what the next step reads waits for this turn to end"
                           : "dropping a result waits for this turn to end");
      return;
    case CommandTag::PromptView:
    case CommandTag::PromptChange:
      w.notice(std::string(kPromptViewWaits));
      return;
    case CommandTag::Agents: {
      // The agents screen hears it as the answer it waits for; the list it
      // shows stays the last one sent.
      const auto form = static_cast<AgentsForm>(c.byte);
      if (form == AgentsForm::Reload) return;
      const std::uint8_t kind = form == AgentsForm::Keep ? 0 : form == AgentsForm::Draft ? 1 : 2;
      w.events.send(worker_events::AgentMade{kind, true, "that waits for this turn to end: esc stops it"});
      return;
    }
    default: break;
  }
  if (auto words = worker_while_turn_words(c.tag)) w.notice(std::move(*words));
  else w.notice(fmt::format("{} waits for this turn to end: esc stops it", worker_command_words(c.tag)));
}

// The screen's queue as the step's sink reaches it: given back when the turn
// ends, so a request kept past its turn (a test's model keeps them all) holds
// no sender and the queue still closes when the worker ends.
struct StepEventsSlot {
  std::mutex lock;
  std::optional<QueueSender<WorkerEvent>> events;
};

// The pieces of the task's steps as they arrive, for the screen's live area.
std::shared_ptr<const agent::StepEventSink> worker_step_events(std::shared_ptr<StepEventsSlot> slot) {
  return std::make_shared<const agent::StepEventSink>([slot = std::move(slot)](const agent::StepEvent& e) {
    StreamPiece piece = stream_piece_of(e);
    std::lock_guard held(slot->lock);
    if (slot->events) slot->events->send(worker_events::Stream{std::move(piece)});
  });
}

// One turn spawned beside the worker; `done` is set when it has ended, however.
Task<void> worker_turn_task(std::shared_ptr<WorkerState> w, std::string message, StopSignal stop) {
  struct Heard {
    agent::TurnState& task;
    std::shared_ptr<StepEventsSlot> slot = std::make_shared<StepEventsSlot>();
    ~Heard() {
      task.step_events.reset();
      std::lock_guard held(slot->lock);
      slot->events.reset();
    }
  } heard{*w->task};
  heard.slot->events.emplace(w->events);
  w->task->step_events = worker_step_events(heard.slot);
  std::optional<std::filesystem::path> made = skills_made_draft_path(*w->task);
  (void)co_await agent::turn_run(*w->task, w->settings.client, std::move(message), stop);
  // A draft made from the files a command wrote waits for the person's keys.
  co_await skills_made_draft_show(*w->task, std::move(made), w->events);
}

}  // namespace

// A message's turns: the message, then what the person sent meanwhile that no
// turn took, each raced against the screen's commands.
Task<void> worker_message_turns(std::shared_ptr<WorkerState> w, std::string text) {
  w->next_message = std::move(text);
  task_model_reacher_set(*w->task, w->place.switcher, w->place.current);
  auto executor = co_await boost::asio::this_coro::executor;
  for (;;) {
    if (!w->next_message) {
      w->events.send(TurnClosed{});
      co_return;
    }
    std::string message = std::move(*w->next_message);
    w->next_message.reset();
    if (auto joined = message_queue_attach(*w->waiting, w->task->steer)) w->events.send(QueueJoined{*joined});
    message_queue_hold(*w->waiting);
    StopSignal stop = stop_signal_new();
    w->task->hook_stop_signal = stop;
    w->kept_name.reset();
    w->kept_helpers = 2;
    {
      const agent::TurnState& task = *w->task;
      // The card reads files (the summary's) and the pinned files (the next request's size).
      w->turn_status = co_await run_blocking([&task] { return status_card_item(task, status_summary(task)); });
    }
    // The turn's own table answers every command (the person's messages and
    // the take-back among them); the screen gone stops it as Esc would.
    auto during = [w, stop, executor](WorkerState&, const SessionCommand& c) mutable {
      worker_command_during_turn(w, c, stop, executor);
      return true;
    };
    (void)co_await race_with_commands(w, worker_turn_task(w, std::move(message), stop), stop, {}, std::move(during),
                                      false, "turn");
    w->turn_status.reset();
    if (w->kept_name) worker_rename_task(*w, *std::exchange(w->kept_name, std::nullopt));
    if (w->kept_helpers != 2) co_await worker_helpers_set(*w, std::exchange(w->kept_helpers, 2));
    if (!w->open) co_return;
    if (std::exchange(w->kept_rules_reread, false)) co_await worker_rules_reread(w);
    worker_pictures_send(*w);
    if (std::vector<std::string> left = queued_messages_take(*w); !left.empty())
      w->next_message = queued_messages_joined(left);
    co_await task_status_send(w->events, *w->task);
  }
}

// Ends when the person presses Esc (or the screen goes); every other command
// that comes meanwhile is held for the idle wait, in order. A watcher that loses its race may still have taken the Stop, so `seen` keeps
// it for every later wait of the same command.
Task<void> worker_wait_for_stop(std::shared_ptr<WorkerState> w, std::shared_ptr<bool> seen) {
  if (*seen) co_return;
  for (;;) {
    std::optional<SessionCommand> got;
    const Received r = w->commands.try_receive(got);
    if (r == Received::Closed) co_return;
    if (r == Received::Item) {
      if (got->tag == CommandTag::Stop) {
        *seen = true;
        w->counters->commands.fetch_add(1, std::memory_order_relaxed);
        w->counters->commands_done.fetch_add(1, std::memory_order_release);
        co_return;
      }
      w->held.push_back(std::move(*got));
      continue;
    }
    co_await w->commands.ready();
  }
}

// A command that may join the running job: the person's message in either
// form waits in the session's queue (the counted form marked, so it may be
// taken back), and the take-back of the newest marked one is answered. True
// when it was taken.
bool job_command_allowed(WaitingMessages& queue, const QueueSender<WorkerEvent>& events, const SessionCommand& c) {
  switch (c.tag) {
    case CommandTag::Message:
    case CommandTag::AnswerWords: message_queue_push(queue, c.text, 0); return true;
    case CommandTag::QueueMessage: message_queue_push(queue, c.text, 1); return true;
    case CommandTag::TakeBack: queued_message_take_back(queue, events); return true;
    default: return false;
  }
}

// A job of the worker's raced against the screen's commands: Esc stops it,
// messages typed meanwhile wait in the session's queue (they go once it ends),
// and every other command, a card's answer included, is answered `waits`.
// Gives the messages taken out of the queue at its end.
// `own`, when given, sees each command first and answers true when it took it.
Task<std::vector<std::string>> race_with_commands(std::shared_ptr<WorkerState> w, Task<void> job, StopSignal stop,
                                               std::string waits, JobCommands own, bool takes_messages,
                                               std::string_view work) {
  job_stop_publish(*w, stop);
  Watch<bool> done(false);
  auto executor = co_await boost::asio::this_coro::executor;
  auto failure = std::make_shared<std::string>();
  boost::asio::co_spawn(executor, std::move(job), [done, failure](std::exception_ptr e) mutable {
    if (e) *failure = detail::error_from_exception(e).text();
    done.set(true);
  });
  for (;;) {
    // Neither side is preferred: with the job over and commands waiting, a
    // coin says whether the end is seen first.
    if (done.get() && (!w->open || w->commands.waiting() == 0 || w->coin_says_first())) break;
    if (!w->open) {
      (void)co_await done.wait_until([](bool v) { return v; });
      continue;
    }
    std::optional<SessionCommand> got;
    const Received r = w->commands.try_receive(got);
    if (r == Received::Closed) {
      // The screen is gone: the job is stopped as Esc would stop it, and a
      // job that ends its question on Esc gets the Stop answer too.
      w->open = false;
      stop_signal_raise(stop);
      if (own) {
        SessionCommand esc = SessionCommand::of(CommandTag::Stop);
        (void)own(*w, esc);
      }
      continue;
    }
    if (r == Received::Item) {
      w->counters->commands.fetch_add(1, std::memory_order_relaxed);
      if ((own && own(*w, *got)) || (takes_messages && job_command_allowed(*w->waiting, w->events, *got))) {
        w->counters->commands_done.fetch_add(1, std::memory_order_release);
        continue;
      }
      switch (got->tag) {
        case CommandTag::Stop: stop_signal_raise(stop); break;
        // Send-now means nothing while a job runs; everything else the job
        // doesn't take, a card's answer included, is answered with its words.
        case CommandTag::Nothing:
        case CommandTag::SendQueuedNow: break;
        case CommandTag::Context:
          if (got->byte == 3) got->window_reply.reply({false, waits});  // the watch page hears it
          else w->notice(waits);
          break;
        default: w->notice(waits); break;
      }
      w->counters->commands_done.fetch_add(1, std::memory_order_release);
      continue;
    }
    Task<void> command_ready = w->commands.ready();
    Task<void> job_over = [](Watch<bool> d) -> Task<void> { (void)co_await d.wait_until([](bool v) { return v; }); }(done);
    (void)co_await detail::first_of(std::move(command_ready), std::move(job_over));
  }
  job_stop_publish(*w, std::nullopt);
  if (!failure->empty()) w->notice(fmt::format("the {} ended badly: {}", work, *failure), true);
  if (!takes_messages) co_return std::vector<std::string>{};
  co_return queued_messages_take(*w);
}

namespace {

// The messages taken from the queue at a job's end become one message in the
// next-command slot, which the idle wait runs before it reads the channel
// (the queue's take told the screen already).
void worker_kept_messages_next(WorkerState& w, const std::vector<std::string>& kept) {
  w.next_command = SessionCommand::with_text(CommandTag::Message, queued_messages_joined(kept));
}

}  // namespace

// After a job: the status and views, the job-over event, then the messages
// typed meanwhile as the next message. The screen leaves the job's work
// (its own command's marks with it) even when a message goes next: that
// message's turn is work of its own.
Task<void> worker_after_job(std::shared_ptr<WorkerState> w, std::vector<std::string> kept, bool status) {
  if (!w->open) co_return;
  if (status) co_await task_status_send(w->events, *w->task);
  w->events.send(TurnClosed{});
  if (!kept.empty()) worker_kept_messages_next(*w, kept);
}

Task<void> worker_after_own_job(std::shared_ptr<WorkerState> w, std::vector<std::string> kept, bool status) {
  if (!w->open) co_return;
  if (status) co_await task_status_send(w->events, *w->task);
  if (kept.empty()) co_return;  // the job's own report ended the screen's work
  worker_kept_messages_next(*w, kept);
}

// The person's own command, raced against the screen's commands: Esc stops
// it, Ctrl+B moves it to the background, and messages typed meanwhile are
// kept and become the next message once it ends.
Task<void> worker_own_command(std::shared_ptr<WorkerState> w, std::string command) {
  StopSignal stop = stop_signal_new();
  auto result = std::make_shared<OwnCommandEnd>(OwnCommandEnd{{command, {}}, {}});
  auto early = std::make_shared<OwnCommandEarly>();
  auto job = [](std::shared_ptr<WorkerState> s, std::string c, StopSignal st, std::shared_ptr<OwnCommandEnd> out,
                std::shared_ptr<OwnCommandEarly> e) -> Task<void> {
    *out = co_await by_you_command_job(*s->task, std::move(c), st, kOwnCommandLimit, std::move(e));
  };
  static constexpr const char* kWaits = "that waits for your command to end: esc stops it";
  auto own = [stop, early](WorkerState& s, const SessionCommand& c) mutable {
    switch (c.tag) {
      case CommandTag::Background: {
        if (!early->in_front) {
          // Not started yet: the job asks for the move once it is in front.
          early->move_asked = true;
          return true;
        }
        auto [moved, words] = own_command_move_to_background(*s.task);
        if (!moved) s.notice(std::move(words));
        return true;
      }
      case CommandTag::SendQueuedNow:
        if (!early->in_front) {
          // Not started yet, though the screen shows it running: stopping it
          // now would end a command the person never asked to stop, so it
          // moves to the background once it starts and the messages go on.
          if (message_queue_waiting(*s.waiting)) early->move_asked = early->for_messages = true;
          return true;
        }
        send_now(s, stop);
        return true;
      case CommandTag::StopAfterStep: s.notice(kWaits); return true;
      default: return false;
    }
  };
  std::vector<std::string> kept = co_await race_with_commands(w, job(w, command, stop, result, early), stop, kWaits, own);
  w->last_own = std::move(result->last);
  // The command's end is told once the race is over: a command sent on
  // reading it (the next one, or "/jobs stop" for the one moved) is not held back.
  if (w->open)
    for (agent::Event& e : result->told) agent::turn_emit(*w->task, std::move(e));
  co_await worker_after_job(w, std::move(kept));
}
JobCommands worker_job_drops_messages(std::string waits) {
  return [waits](WorkerState& s, const SessionCommand& c) {
    if (c.tag != CommandTag::Message && c.tag != CommandTag::QueueMessage && c.tag != CommandTag::AnswerWords)
      return false;
    s.notice(waits);
    return true;
  };
}

// A job that may ask the person on a card: their answers go on to it, and
// Esc (or the screen gone) stops it and ends a question it waits on.
JobCommands worker_job_asks(std::string waits) {
  return [waits](WorkerState& s, const SessionCommand& c) {
    switch (c.tag) {
      case CommandTag::Answer: s.answers_channel.send(c.answer); return true;
      case CommandTag::Stop: {
        if (std::optional<StopSignal> stop = [&] {
              std::lock_guard guard(s.asking->stop_lock);
              return s.asking->current_stop;
            }())
          stop_signal_raise(*stop);
        CardAnswer answer;
        answer.kind = CardAnswer::Kind::Stop;
        s.answers_channel.send(std::move(answer));
        return true;
      }
      // Words added to a card's answer are left to the race, which keeps them
      // as a message for after the job.
      case CommandTag::StopAfterStep: s.notice(waits); return true;
      default: return false;
    }
  };
}

JobCommands worker_job_asks_report_first(std::string waits) {
  const JobCommands asks = worker_job_asks(std::move(waits));
  return [asks](WorkerState& s, const SessionCommand& c) {
    return asks(s, c) || job_command_allowed(*s.waiting, s.events, c);
  };
}

Task<void> worker_after_job_report(std::shared_ptr<WorkerState> w, bool status) {
  if (!w->open) co_return;
  if (status) co_await task_status_send(w->events, *w->task);
  co_await worker_after_own_job(w, queued_messages_take(*w), false);
}

JobCommands worker_goal_commands(std::string waits) {
  const JobCommands asks = worker_job_asks(std::move(waits));
  return [asks](WorkerState& s, const SessionCommand& c) {
    // What the person sends meanwhile waits in the task's queue, as during a
    // turn: the goal's check hands none of it on.
    return job_command_allowed(*s.waiting, s.events, c) || asks(s, c);
  };
}

JobCommands worker_commit_commands(std::string waits) {
  const JobCommands asks = worker_job_asks(std::move(waits));
  return [asks](WorkerState& s, const SessionCommand& c) {
    switch (c.tag) {
      case CommandTag::StopJob: s.notice(background_stop(*s.task, c.text)); return true;
      case CommandTag::StopHelpers: s.notice(agent::helpers_stop_all(*s.task->sprout_runner_slot)); return true;
      case CommandTag::Background: {
        auto [moved, words] = own_command_move_to_background(*s.task);
        if (!moved) s.notice(std::move(words));
        return true;
      }
      default: return asks(s, c);
    }
  };
}

}  // namespace tovrin::tui::rozadu
