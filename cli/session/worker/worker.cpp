// The session worker: its start, its opening steps, the idle wait with its
// tick, the commands it answers, a message's turns raced against the screen's
// commands, and its end.
#include "cli/session/worker/worker.hpp"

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

struct WorkerState {
  SessionSettings settings;
  WorkerPlace place;
  std::optional<agent::TurnState> task;
  std::function<std::string(std::string_view)> short_name;
  std::function<std::string(const std::vector<json::Json>&)> task_markdown;
  QueueReceiver<SessionCommand> commands;
  bool open = true;  // the screen's command queue still delivers
  QueueSender<WorkerEvent> events;
  std::shared_ptr<AskingState> asking;
  QueueSender<CardAnswer> answers;
  std::shared_ptr<WaitingMessages> waiting;
  std::optional<OneShot::Sender> stopped, closed;
  std::optional<SessionCommand> next_command;
  std::deque<SessionCommand> held;  // came while a place command waited; run next, in order
  std::optional<std::string> next_message;
  std::optional<std::string> kept_name;
  std::uint8_t kept_helpers = 2;
  bool kept_rules_reread = false;  // a rules file changed while a turn ran: read them again once it ends
  std::optional<std::string> warned_place;
  std::shared_ptr<WorkerClock> clock;
  Clock next_tick{};
  std::shared_ptr<WorkerCounters> counters;
  std::minstd_rand coin{std::random_device{}()};
  std::chrono::milliseconds pictures_limit{10'000};
  SessionTrust trust;  // the person's "not now" to the folder's own files lasts the session
  RecordOpener open_record;
  BackgroundRecords background;
  std::optional<OwnCommandOutput> last_own;  // the person's last "!" command and its output
  std::vector<std::string> pr_shown;         // what the last push offer showed of the files that decide what runs

  void notice(std::string text, bool failure = false) { events.send(worker_events::Note{std::move(text), failure}); }
  bool coin_says_first() { return (coin() & 1u) == 0; }
};

// The words a command of a later piece of work is answered with.
std::string worker_command_words(CommandTag tag) {
  switch (tag) {
    case CommandTag::Undo: return "/undo";
    case CommandTag::Redo: return "/redo";
    case CommandTag::NewTask: return "/new";
    case CommandTag::CheckEntries: return "checking ledger entries";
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
    case CommandTag::Status: return "/status";
    case CommandTag::Tree: return "/tree";
    case CommandTag::Doctor: return "/doctor";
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
    case CommandTag::Doctor:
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
    case CommandTag::Skills: return std::string(kWaits);
    case CommandTag::Resume:
    case CommandTag::ResumeNamed: return "/resume waits for this turn to end: esc stops it";
    case CommandTag::RunOwnCommand: return "your own command waits for this turn to end";
    case CommandTag::ShowOutput: return "Ctrl+O shows the output once this turn ends";
    case CommandTag::Export: return "/export waits for this turn to end";
    case CommandTag::Diff:
    case CommandTag::ReviewAct:
    case CommandTag::Compact: return "that waits for this turn to end";
    case CommandTag::Memory: return "the memories wait for this turn to end";
    case CommandTag::Rewind: return "going back waits for this turn to end: esc stops it";
    case CommandTag::Commit: return "committing waits for this turn to end";
    case CommandTag::Status: return "/status shows once this turn ends: esc stops it";
    case CommandTag::CheckEntries: return "/report checks its entries once this turn ends: esc stops it";
    case CommandTag::Tree: return "the tree waits for this turn to end: esc stops it";
    case CommandTag::Model:
    case CommandTag::SwitchModel:
    case CommandTag::Group:
    case CommandTag::Public: return "switching waits for this turn to end: esc stops it";
    case CommandTag::AddDir: return "/add-dir waits for this turn to end: esc stops it";
    case CommandTag::CopyOutputRequest: return "copying a command's output waits for this turn to end";
    case CommandTag::SecondLook: return "/second-look waits for this turn to end: esc stops it";
    case CommandTag::KeepBackground: return "keeping its changes waits for this turn to end: esc stops it";
    case CommandTag::Attach:
      return "a picture goes with a message once tovrin code waits for you: it stays in what you're typing";
    default: return std::nullopt;
  }
}

std::uint8_t worker_picture_support_byte(const agent::TurnState& task) {
  switch (task.workspace.picture_setting) {
    case tools::PictureSetting::SeesHere: return 0;
    case tools::PictureSetting::SeesElsewhere: return 1;
    case tools::PictureSetting::TextOnly: return 2;
    case tools::PictureSetting::PublicNetwork: return 3;
  }
  return 0;
}

// The pictures event from the task's stored support.
void worker_pictures_send(WorkerState& w) {
  const std::uint8_t support = worker_picture_support_byte(*w.task);
  const std::optional<std::string>& place = w.task->options.place;
  const bool warn = support == 1 && (!w.warned_place || w.warned_place != place);
  if (warn) w.warned_place = place;
  w.events.send(Abilities{warn, support});
}

void worker_set_current_stop(WorkerState& w, std::optional<StopSignal> stop) {
  std::lock_guard guard(w.asking->stop_lock);
  w.asking->current_stop = std::move(stop);
}

void worker_take_back(WorkerState& w) {
  auto [taken, text] = message_queue_take_back(*w.waiting);
  w.events.send(QueueJoined{taken});
  w.events.send(QueueTakenBack{std::move(text)});
}

// "/helpers on" and "/helpers off": the task's setting, its record and the words for it.
void worker_helpers_set(WorkerState& w, std::uint8_t on) {
  agent::TurnState& task = *w.task;
  task.options.helper_setting = on;
  agent::turn_record(task, "helpers", tovrin::json::Json{{"on", on == 1}});
  w.notice(agent::helpers_state_words(on, task.profile.helpers_help, task.options.provider));
  w.events.send(Settings{session_status_facts(task)});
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

// The "send now" key while a turn runs: a command in front moves to the
// background so the step goes on and takes the messages; otherwise the step
// stops (what it wrote stays, paid for) and the messages go next.
void worker_send_now(WorkerState& w, StopSignal& stop) {
  if (!message_queue_waiting(*w.waiting)) return;
  agent::runner::TaskTools* tools = agent::runner::task_tools_of(w.task->tool_runner);
  if (!tools || !tools->running->running()) {
    w.notice("sending your messages now: the step stops, and what's written so far is paid for");
    stop.request();
    return;
  }
  auto [moved, words] = own_command_move_to_background(*w.task);
  if (!moved) w.notice(words + "; your messages join when it ends");
}

// A command that arrives while the message's turn runs (`stop` is the turn's).
void worker_command_during_turn(WorkerState& w, SessionCommand c, StopSignal& stop) {
  agent::TurnSteerBox& inbox = *w.task->steer;
  switch (c.tag) {
    case CommandTag::Message: message_queue_push(*w.waiting, std::move(c.text), 0); return;
    case CommandTag::QueueMessage: message_queue_push(*w.waiting, std::move(c.text), 1); return;
    case CommandTag::AnswerWords: message_queue_push(*w.waiting, std::move(c.text), 0); return;
    case CommandTag::Stop: stop.request(); return;
    case CommandTag::StopAfterStep: {
      std::lock_guard guard(inbox.lock);
      inbox.steer.stop_after_step = true;
      return;
    }
    case CommandTag::Answer: w.answers.send(std::move(c.answer)); return;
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
    case CommandTag::StopHelpers: w.notice(agent::helpers_stop_command(*w.task->sprout_runner_slot)); return;
    case CommandTag::OfferHelpers:
      w.kept_helpers = c.byte;
      w.notice("helpers change once this turn ends");
      return;
    case CommandTag::RulesEdited:
      w.kept_rules_reread = true;
      w.notice("the rules files are read again after this turn");
      return;
    case CommandTag::TakeBack: worker_take_back(w); return;
    case CommandTag::StopJob: w.notice(background_stop_words(*w.task, c.text)); return;
    case CommandTag::SendQueuedNow: worker_send_now(w, stop); return;
    case CommandTag::Background: {
      auto [moved, words] = own_command_move_to_background(*w.task);
      if (!moved) w.notice(std::move(words));
      return;
    }
    case CommandTag::Nothing: return;
    case CommandTag::Context:
      if (c.byte == 3) {
        c.window_reply.reply({false, "shaping what the next step reads waits for this turn to end"});
        return;
      }
      w.notice(c.byte == 0 ? "that waits for this turn to end" : "dropping a result waits for this turn to end");
      return;
    case CommandTag::PromptView:
    case CommandTag::PromptChange:
      w.notice("the prompt view opens while tovrin code waits for your next message; Esc stops what it's doing now");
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

Task<void> worker_rules_reread(std::shared_ptr<WorkerState> w);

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
    StopSignal stop;
    worker_set_current_stop(*w, stop);
    w->task->hook_stop_signal = stop;
    w->kept_name.reset();
    w->kept_helpers = 2;
    Watch<bool> done(false);
    std::shared_ptr<std::string> failure = std::make_shared<std::string>();
    boost::asio::co_spawn(executor, worker_turn_task(w, std::move(message), stop),
                          [done, failure](std::exception_ptr e) mutable {
                            if (e) *failure = detail::error_from_exception(e).text();
                            done.set(true);
                          });
    for (;;) {
      const bool ended = done.get();
      const bool waiting = w->open && w->commands.waiting() > 0;
      if (ended && (!waiting || w->coin_says_first())) break;
      if (w->open) {
        std::optional<SessionCommand> got;
        const Received r = w->commands.try_receive(got);
        if (r == Received::Item) {
          w->counters->commands.fetch_add(1, std::memory_order_relaxed);
          worker_command_during_turn(*w, std::move(*got), stop);
          w->counters->commands_done.fetch_add(1, std::memory_order_release);
          continue;
        }
        if (r == Received::Closed) {
          // The screen is gone: the turn is stopped once and awaited to its end.
          w->open = false;
          stop.request();
          continue;
        }
        Task<void> command_ready = w->commands.ready();
        Task<void> turn_over = [](Watch<bool> d) -> Task<void> { (void)co_await d.wait_until([](bool v) { return v; }); }(done);
        (void)co_await detail::first_of(std::move(command_ready), std::move(turn_over));
      } else {
        (void)co_await done.wait_until([](bool v) { return v; });
      }
    }
    worker_set_current_stop(*w, std::nullopt);
    if (!failure->empty()) w->notice("the turn ended badly: " + *failure, true);
    if (w->kept_name) worker_rename_task(*w, *std::exchange(w->kept_name, std::nullopt));
    if (w->kept_helpers != 2) worker_helpers_set(*w, std::exchange(w->kept_helpers, 2));
    if (!w->open) co_return;
    if (std::exchange(w->kept_rules_reread, false)) co_await worker_rules_reread(w);
    worker_pictures_send(*w);
    auto [left, joined] = message_queue_take_left(*w->waiting);
    if (joined) w->events.send(QueueJoined{*joined});
    if (!left.empty()) {
      std::string next;
      for (auto& m : left) next += (next.empty() ? "" : "\n\n") + m;
      w->next_message = std::move(next);
    }
    task_status_send(w->events, *w->task);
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

// The pictures check of the task now in force, within its limit.
Task<void> worker_pictures_check(std::shared_ptr<WorkerState> w) {
  auto check = [](std::shared_ptr<WorkerState> s) -> Task<Result<bool>> {
    co_await agent::pictures_support_for_place(*s->task, *s->settings.client);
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

// ---- which task the session works on, and taking back a turn ----

agent::EventSink worker_task_event_sink(QueueSender<WorkerEvent> events, std::shared_ptr<WaitingMessages> waiting);

// A task the session is about to work on: the thinking level chosen, its
// tools, and cards that reach the person.
void worker_task_prepare(WorkerState& w, agent::TurnState& task) {
  if (w.settings.thinking) task.effort = *w.settings.thinking;
  agent::runner::tool_runner_install(task);
  if (auto* tools = agent::runner::task_tools_of(task.tool_runner)) {
    std::weak_ptr<AskingState> weak = w.asking;
    tools->card_asker = [weak](CallCard card) -> Task<CardAnswer> {
      CardAnswer stop;
      stop.kind = CardAnswer::Kind::Stop;
      std::shared_ptr<AskingState> asking = weak.lock();
      if (!asking) co_return stop;
      co_return co_await ask_on_card(std::move(asking), std::move(card));
    };
  }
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
  co_await agent::runner::tool_runner_finish(old);
  (void)co_await agent::turn_notify_waiting(old);
  co_await agent::hooks::hook_session_end(old, reason);
  w->task.reset();
  w->task.emplace(std::move(*parked));
  parked.reset();
  worker_task_prepare(*w, *w->task);
  (void)message_queue_attach(*w->waiting, w->task->steer);
}

// /new: a fresh task in the same folder; the last one's record is kept.
Task<void> worker_new_task(std::shared_ptr<WorkerState> w) {
  agent::EventSink sink = worker_task_event_sink(w->events, w->waiting);
  const std::filesystem::path folder = w->task->folder;
  const std::string model(w->settings.client->name());
  agent::TaskOptions options = w->settings.task_options;
  auto opened = co_await run_blocking(
      [&] { return agent::turn_open_project(folder, model, std::move(options), std::move(sink)); });
  if (!opened) {
    w->notice(fmt::format("couldn't start a new task: {}", opened.error().text()), true);
    co_return;
  }
  opened->effort = opened->profile.effort;
  co_await worker_task_swap(w, std::move(*opened), "clear");
  w->events.send(TaskOpened{"", w->task->task_id});
  w->notice("a new task in this folder; the last one's record is kept");
  trust_after_open(*w->task, w->trust, w->events);
  w->events.send(Settings{session_status_facts(*w->task)});
  task_views_refresh(w->events, *w->task);
  co_await worker_pictures_check(w);
}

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
  agent::EventSink sink = worker_task_event_sink(w->events, w->waiting);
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
  if (at.moved) {
    co_await run_blocking([&] { (void)task_switch_model(task, at.moved->second, at.moved->first); });
    w->settings = std::move(at.settings);
    worker_place_set(w->place, at.moved->first, w->settings.client);
  }
  w->events.send(TaskOpened{task.task_name.value_or(""), task.task_id});
  w->notice(picked_up_words(task, w->short_name));
  if (task.record_file) {
    auto exchanges = task_last_exchanges(task.record_file->path(), task.options.record_sealing.get());
    if (!exchanges.empty()) w->events.send(History{std::move(exchanges)});
  }
  trust_after_open(task, w->trust, w->events);
  PlaceFacts facts;
  facts.place_label = task.options.place.value_or(w->place.current.value_or(std::string()));
  facts.model = task.model;
  facts.family = task.options.family;
  if (at.moved && at.moved->second.server_facts) facts.reach = at.moved->second.server_facts->reach;
  w->events.send(std::move(facts));
  w->events.send(Settings{session_status_facts(task)});
  task_views_refresh(w->events, task);
  co_await worker_pictures_check(w);
}

// /resume, /resume N and /resume NAME.
Task<void> worker_resume(std::shared_ptr<WorkerState> w, SessionCommand c) {
  // The session's settings say where records are kept; the task says which folder it is.
  const std::optional<std::filesystem::path> records = w->settings.task_options.records_folder;
  const std::filesystem::path folder = w->task->folder;
  const agent::LineSealing* sealing = w->settings.task_options.record_sealing.get();
  std::vector<agent::KeptTask> list =
      co_await run_blocking([&] { return earlier_tasks_list(records, folder, sealing); });
  const std::string& current = w->task->task_id;
  if (c.tag == CommandTag::ResumeNamed) {
    const std::string typed(trim_white_space(c.text));
    const agent::TaskFound found = agent::task_find_by_name(list, typed);
    if (found.positions.empty()) {
      w->notice(fmt::format("no earlier task here is named \u201c{}\u201d: /resume lists them", typed));
      co_return;
    }
    if (found.positions.size() > 1) {
      w->events.send(earlier_tasks_picker(list, found.positions, typed, current));
      co_return;
    }
    co_await worker_pick_up(w, list[found.positions.front()]);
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
  task_status_send(w->events, *w->task);
}

// Ctrl+O: the output of the person's last own command again.
void worker_show_output(WorkerState& w) {
  if (!w.last_own) {
    w.notice("no command has run in this task yet");
    return;
  }
  w.events.send(OwnOutput{w.last_own->command, w.last_own->output});
}

// The rules files read again after one of them was changed from the session.
Task<void> worker_rules_reread(std::shared_ptr<WorkerState> w) {
  agent::TurnState& task = *w->task;
  std::optional<std::string> words = co_await run_blocking([&] { return agent::turn_reload_rules(task); });
  w->notice(words ? std::move(*words) : std::string("tovrin code reads the project's rules files again from the next step"));
  task_views_refresh(w->events, task);
}

// A job of the worker's raced against the screen's commands: Esc stops it,
// messages typed meanwhile are kept (they go once it ends), card answers have
// nothing to answer, and every other command is answered `waits`. Gives the
// kept messages.
// `own`, when given, sees each command first and answers true when it took it.
using JobCommands = std::function<bool(WorkerState&, const SessionCommand&, const std::vector<std::string>& kept)>;
Task<std::vector<std::string>> worker_job_race(std::shared_ptr<WorkerState> w, Task<void> job, StopSignal stop,
                                               std::string waits, JobCommands own = {}) {
  worker_set_current_stop(*w, stop);
  Watch<bool> done(false);
  auto executor = co_await boost::asio::this_coro::executor;
  auto failure = std::make_shared<std::string>();
  boost::asio::co_spawn(executor, std::move(job), [done, failure](std::exception_ptr e) mutable {
    if (e) *failure = detail::error_from_exception(e).text();
    done.set(true);
  });
  std::vector<std::string> kept;
  for (;;) {
    if (done.get() && (!w->open || w->commands.waiting() == 0)) break;
    if (!w->open) {
      (void)co_await done.wait_until([](bool v) { return v; });
      continue;
    }
    std::optional<SessionCommand> got;
    const Received r = w->commands.try_receive(got);
    if (r == Received::Closed) {
      w->open = false;
      stop.request();
      continue;
    }
    if (r == Received::Item) {
      w->counters->commands.fetch_add(1, std::memory_order_relaxed);
      if (own && own(*w, *got, kept)) {
        w->counters->commands_done.fetch_add(1, std::memory_order_release);
        continue;
      }
      switch (got->tag) {
        case CommandTag::Stop: stop.request(); break;
        case CommandTag::Message:
        case CommandTag::QueueMessage:
        case CommandTag::AnswerWords: kept.push_back(std::move(got->text)); break;
        case CommandTag::Nothing:
        case CommandTag::Context:
        case CommandTag::StopAfterStep:
        case CommandTag::SendQueuedNow:
        case CommandTag::Answer: break;
        default: w->notice(waits); break;
      }
      w->counters->commands_done.fetch_add(1, std::memory_order_release);
      continue;
    }
    Task<void> command_ready = w->commands.ready();
    Task<void> job_over = [](Watch<bool> d) -> Task<void> { (void)co_await d.wait_until([](bool v) { return v; }); }(done);
    (void)co_await detail::first_of(std::move(command_ready), std::move(job_over));
  }
  worker_set_current_stop(*w, std::nullopt);
  if (!failure->empty()) w->notice("the job ended badly: " + *failure, true);
  co_return kept;
}

// After a job: the status and views, then the messages typed meanwhile as the
// next message, or the job-over event.
Task<void> worker_after_job(std::shared_ptr<WorkerState> w, std::vector<std::string> kept) {
  if (!w->open) co_return;
  task_status_send(w->events, *w->task);
  if (kept.empty()) {
    w->events.send(TurnClosed{});
    co_return;
  }
  std::uint64_t joined = 0;
  std::string next;
  for (std::string& m : kept) {
    joined = message_queue_count_one(*w->waiting);
    next += (next.empty() ? "" : "\n\n") + m;
  }
  w->events.send(QueueJoined{joined});
  co_await worker_message_turns(w, std::move(next));
}

// The person's own command, raced against the screen's commands: Esc stops
// it, Ctrl+B moves it to the background, and messages typed meanwhile are
// kept and become the next message once it ends.
Task<void> worker_own_command(std::shared_ptr<WorkerState> w, std::string command) {
  StopSignal stop;
  auto result = std::make_shared<OwnCommandOutput>(OwnCommandOutput{command, {}});
  auto job = [](std::shared_ptr<WorkerState> s, std::string c, StopSignal st,
                std::shared_ptr<OwnCommandOutput> out) -> Task<void> {
    *out = co_await by_you_command_job(*s->task, std::move(c), st);
  };
  static constexpr const char* kWaits = "that waits for your command to end: esc stops it";
  auto own = [](WorkerState& s, const SessionCommand& c, const std::vector<std::string>& kept) {
    switch (c.tag) {
      case CommandTag::Background: {
        auto [moved, words] = own_command_move_to_background(*s.task);
        if (!moved) s.notice(std::move(words));
        return true;
      }
      case CommandTag::SendQueuedNow: {
        if (kept.empty()) return true;  // nothing waits to be sent
        auto [moved, words] = own_command_move_to_background(*s.task);
        if (!moved) s.notice(words + "; your messages join when it ends");
        return true;
      }
      case CommandTag::AnswerWords:
      case CommandTag::StopAfterStep: s.notice(kWaits); return true;
      default: return false;
    }
  };
  std::vector<std::string> kept = co_await worker_job_race(w, job(w, command, stop, result), stop, kWaits, own);
  w->last_own = *result;
  co_await worker_after_job(w, std::move(kept));
}

// "/compact [WHAT TO KEEP]": the older steps summarised now, as the person's
// summary (words or none), with the PreCompact and PostCompact hooks.
Task<void> worker_compact(std::shared_ptr<WorkerState> w, std::string words) {
  StopSignal stop;
  w->task->hook_stop_signal = stop;
  auto summarise = [](std::shared_ptr<WorkerState> s, std::string focus, StopSignal st) -> Task<void> {
    agent::TurnState& task = *s->task;
    const std::optional<std::size_t> split =
        agent::compaction_split_point(task, agent::turn_context_budget(task).keep_after_compact);
    if (!split || *split == 0) {
      s->notice("there's nothing older to summarise yet: the conversation is short enough to keep whole");
      co_return;
    }
    (void)co_await agent::turn_compact_when_full(task, s->settings.client, st, agent::turn_credits_left(task),
                                                  std::nullopt, std::move(focus));
  };
  std::vector<std::string> kept =
      co_await worker_job_race(w, summarise(w, std::move(words), stop), stop, "that waits for the summary");
  co_await worker_after_job(w, std::move(kept));
}

// The tree's s: the conversation summarised up to one step; Esc stops it.
Task<void> worker_compact_to_step(std::shared_ptr<WorkerState> w, std::uint32_t step) {
  StopSignal stop;
  w->task->hook_stop_signal = stop;
  auto summarise = [](std::shared_ptr<WorkerState> s, std::uint32_t upto, StopSignal st) -> Task<void> {
    (void)co_await agent::compact_to_step(*s->task, s->settings.client, st, upto);
  };
  std::vector<std::string> kept =
      co_await worker_job_race(w, summarise(w, step, stop), stop, "that waits for the summary");
  co_await worker_after_job(w, std::move(kept));
}

// "/learn": one paid step proposes memories from the task; Esc stops it.
Task<void> worker_learn(std::shared_ptr<WorkerState> w) {
  StopSignal stop;
  auto job = [](std::shared_ptr<WorkerState> s, StopSignal st) -> Task<void> {
    auto proposed = co_await agent::memory_propose_job(*s->task, s->settings.client, st);
    if (!proposed) s->notice(std::move(proposed).error());
    else if (*proposed == 0) s->notice("nothing this task showed seemed worth keeping");
  };
  std::vector<std::string> kept = co_await worker_job_race(w, job(w, stop), stop, "that waits for /learn");
  co_await worker_after_job(w, std::move(kept));
}

// The yes to a skill's offer: the one drafting step of a skill; Esc stops it.
Task<void> worker_skill_draft(std::shared_ptr<WorkerState> w) {
  StopSignal stop;
  auto job = [](std::shared_ptr<WorkerState> s, StopSignal st) -> Task<void> {
    co_await skill_draft_job(*s->task, s->settings.client, st, s->events);
  };
  std::vector<std::string> kept =
      co_await worker_job_race(w, job(w, stop), stop, "that waits for the draft: esc stops it");
  co_await worker_after_job(w, std::move(kept));
}

// A new agent's instructions drafted by the task's model while the screen
// waits; Esc stops it.
Task<void> worker_agent_draft(std::shared_ptr<WorkerState> w, std::string wanted) {
  StopSignal stop;
  auto job = [](std::shared_ptr<WorkerState> s, std::string text, StopSignal st) -> Task<void> {
    co_await agent_draft_job(*s->task, std::move(text), s->settings.client, st, s->events);
  };
  std::vector<std::string> kept =
      co_await worker_job_race(w, job(w, std::move(wanted), stop), stop, "that waits for the draft: esc stops it");
  co_await worker_after_job(w, std::move(kept));
  task_status_send(w->events, *w->task);
}

// "/promote N": memory N joins the project's TOVRIN.md once the person says yes
// on a write card; the card's answer reaches the job through the race.
Task<void> worker_promote(std::shared_ptr<WorkerState> w, std::uint64_t n) {
  StopSignal stop;
  auto job = [](std::shared_ptr<WorkerState> s, std::uint64_t number) -> Task<void> {
    agent::TurnState& task = *s->task;
    const agent::memory::MemoryNotes* store = task.memory_notes ? &*task.memory_notes : nullptr;
    auto planned =
        co_await run_blocking([store, &task, number] { return memory_promote_plan(store, task.folder, number); });
    if (auto* refused = std::get_if<std::string>(&planned)) {
      s->notice(std::move(*refused));
      co_return;
    }
    PromotePlan plan = std::get<PromotePlan>(std::move(planned));
    agent::runner::card::Change card;
    card.tool = "write";
    card.path = "TOVRIN.md";
    card.new_file = plan.new_file;
    card.why = fmt::format("memory {}, promoted to the project's rules, shared through git", number);
    card.lines = plan.added;
    const CardAnswer answer = co_await ask_on_card(s->asking, CallCard(std::move(card)));
    if (answer.kind != CardAnswer::Kind::Yes) {
      s->notice("not promoted");
      co_return;
    }
    s->notice(co_await run_blocking([&task, number, &plan] { return memory_promote_write(task, number, plan); }));
  };
  auto own = [](WorkerState& s, const SessionCommand& c, const std::vector<std::string>&) {
    if (c.tag != CommandTag::Answer) return false;
    s.answers.send(c.answer);
    return true;
  };
  std::vector<std::string> kept =
      co_await worker_job_race(w, job(w, n), stop, "that waits until the memory is promoted", own);
  co_await worker_after_job(w, std::move(kept));
}

// The goal's side jobs: how it stands, clearing it, and setting it with its first check.
Task<void> worker_goal(std::shared_ptr<WorkerState> w, SessionCommand c) {
  agent::TurnState& task = *w->task;
  using Kind = worker_events::SideJob::Kind;
  if (c.byte == 1) {
    worker_events::SideJob report;
    report.kind = Kind::GoalReport;
    report.command = task.goal.command;
    report.checks = task.goal.checks;
    report.same = task.goal.same;
    if (task.goal.last_failure) report.last_failure = task.goal.last_failure->words;
    w->events.send(std::move(report));
    co_return;
  }
  if (c.byte == 2) {
    worker_events::SideJob cleared;
    cleared.kind = Kind::GoalCleared;
    cleared.command = agent::goal_command(task);
    w->events.send(std::move(cleared));
    co_return;
  }
  if (std::optional<std::string> refused = co_await agent::goal_set_checked(task, c.text)) {
    w->notice(std::move(*refused), true);
    w->events.send(TurnClosed{});
    co_return;
  }
  const std::string command = task.goal.command.value_or("");
  StopSignal stop;
  w->task->hook_stop_signal = stop;
  auto result = std::make_shared<agent::GoalJobResult>();
  auto check = [](std::shared_ptr<WorkerState> s, StopSignal st, std::shared_ptr<agent::GoalJobResult> out) -> Task<void> {
    *out = co_await agent::goal_job(*s->task, st);
  };
  std::vector<std::string> kept =
      co_await worker_job_race(w, check(w, stop, result), stop, "that waits for the goal's check: esc stops it");
  if (!w->open) co_return;
  switch (result->kind) {
    case agent::GoalJobResult::Kind::passed: {
      worker_events::SideJob ended;
      ended.kind = Kind::GoalEnded;
      ended.command = command;
      w->events.send(std::move(ended));
      break;
    }
    case agent::GoalJobResult::Kind::stopped: w->notice("you stopped the goal's check, so no goal is set"); break;
    case agent::GoalJobResult::Kind::failed: {
      worker_events::SideJob started;
      started.kind = Kind::GoalStarted;
      started.command = command;
      started.text = result->words;
      w->events.send(std::move(started));
      // The person's messages typed during the check follow the goal's own.
      std::string message = std::move(result->message);
      for (std::string& m : kept) {
        message += "\n\n" + m;
        w->events.send(QueueJoined{message_queue_count_one(*w->waiting)});
      }
      co_await worker_message_turns(w, std::move(message));
      co_return;
    }
  }
  co_await worker_after_job(w, std::move(kept));
}

// A job that may ask the person on a card: their answers go on to it, and
// Esc (or the screen gone) stops it and ends a question it waits on.
JobCommands worker_job_asks(std::string waits) {
  return [waits](WorkerState& s, const SessionCommand& c, const std::vector<std::string>&) {
    switch (c.tag) {
      case CommandTag::Answer: s.answers.send(c.answer); return true;
      case CommandTag::Stop: {
        if (std::optional<StopSignal> stop = [&] {
              std::lock_guard guard(s.asking->stop_lock);
              return s.asking->current_stop;
            }())
          stop->request();
        CardAnswer answer;
        answer.kind = CardAnswer::Kind::Stop;
        s.answers.send(std::move(answer));
        return true;
      }
      case CommandTag::StopJob: s.notice(background_stop_words(*s.task, c.text)); return true;
      case CommandTag::Background: {
        auto [moved, words] = own_command_move_to_background(*s.task);
        if (!moved) s.notice(std::move(words));
        return true;
      }
      case CommandTag::AnswerWords:
      case CommandTag::StopAfterStep: s.notice(waits); return true;
      default: return false;
    }
  };
}

// "/helper": the person's own helper, its cards answered and "/helpers stop"
// heard while it works; the usage line when there's no job.
Task<void> worker_helper(std::shared_ptr<WorkerState> w, std::string text) {
  StopSignal stop;
  task_model_reacher_set(*w->task, w->place.switcher, w->place.current);
  w->task->hook_stop_signal = stop;
  auto job = [](std::shared_ptr<WorkerState> s, std::string words, StopSignal st) -> Task<void> {
    std::optional<std::string> said =
        co_await agent::sprout::helper_command(*s->task, std::move(words), s->settings.client, st);
    if (said) s->notice(std::move(*said));
  };
  const std::string waits = "that waits for the helper: esc stops it";
  JobCommands asks = worker_job_asks(waits);
  auto own = [asks](WorkerState& s, const SessionCommand& c, const std::vector<std::string>& kept) {
    if (c.tag == CommandTag::StopHelpers) {
      s.notice(agent::helpers_stop_command(*s.task->sprout_runner_slot));
      return true;
    }
    return asks(s, c, kept);
  };
  std::vector<std::string> kept = co_await worker_job_race(w, job(w, std::move(text), stop), stop, waits, own);
  co_await worker_after_job(w, std::move(kept));
}

// A bare word that names no skill of the task but one plugin command.
bool worker_names_plugin_command(const agent::TurnState& task, std::string_view text) {
  const std::string_view line = trim_white_space(text);
  std::string_view word = line.substr(0, line.find_first_of(" \t\n"));
  while (!word.empty() && word.front() == '/') word.remove_prefix(1);
  for (const agent::Skill& s : task.skills)
    if (s.name == word) return false;
  return plugin_command_named(task, text).has_value();
}

// PLUGIN:NAME naming a skill or prompt command of the plugin's and no program.
bool worker_names_plugin_skill(const agent::TurnState& task, std::string_view text) {
  const std::string_view line = trim_white_space(text);
  std::string_view word = line.substr(0, line.find_first_of(" \t\n"));
  while (!word.empty() && word.front() == '/') word.remove_prefix(1);
  for (const agent::PluginCommand& c : task.plugins.commands)
    if (fmt::format("{}:{}", c.plugin, c.name) == word) return false;
  for (const std::vector<agent::Skill>* list : {&task.skills, &task.skills_part.set_aside})
    for (const agent::Skill& s : *list)
      if (s.plugin && s.name == word) return true;
  return false;
}

// A plugin's command, run as the person outside the sandbox: its card comes
// back as the output of a command of the person's; Esc stops it.
Task<void> worker_plugin_command(std::shared_ptr<WorkerState> w, std::string text) {
  co_await run_blocking([&w] { agent::turn_load_project_parts(*w->task); });
  std::optional<PluginCommandNamed> named = plugin_command_named(*w->task, text);
  if (!named) {
    const std::string_view line = trim_white_space(text);
    w->notice(fmt::format("there's no {}: type / to see the commands; /skills and /plugins list yours",
                          outside_line(line.substr(0, line.find_first_of(" \t\n")))));
    w->events.send(TurnClosed{});
    co_return;
  }
  StopSignal stop;
  auto job = [](std::shared_ptr<WorkerState> s, PluginCommandNamed n, StopSignal st) -> Task<void> {
    std::variant<agent::plugins::PluginCommandOutcome, std::string> ran =
        co_await agent::plugins::plugin_command_job(*s->task, n.plugin, n.command, n.arguments, st);
    if (std::string* said = std::get_if<std::string>(&ran)) {
      s->notice(std::move(*said));
      co_return;
    }
    const auto& outcome = std::get<agent::plugins::PluginCommandOutcome>(ran);
    s->events.send(OwnOutput{"/" + n.command, "", plugin_run_result(outcome)});
  };
  std::vector<std::string> kept =
      co_await worker_job_race(w, job(w, std::move(*named), stop), stop, "that waits for the plugin's command to end: esc stops it");
  w->events.send(plugins_loaded_event(*w->task, 2));
  co_await worker_after_job(w, std::move(kept));
}

// /commit: alone, what it would commit; with yes or words, the commit job.
// "/export": the file is built and written on the blocking pool.
Task<void> worker_export(std::shared_ptr<WorkerState> w, std::string text) {
  const ExportChoice choice = export_choice(text);
  ExportTask task;
  if (w->task->record_file) task.record = w->task->record_file->path();
  task.sealing = w->task->options.record_sealing.get();
  task.folder = w->task->folder;
  task.task_id = w->task->task_id;
  task.store = w->task->checkpoints.store;
  task.model_words = w->short_name;
  task.markdown = w->task_markdown;
  const std::uint64_t now = agent::epoch_ms(std::chrono::system_clock::now());
  ExportAnswer answer = co_await run_blocking(
      [&] { return choice.html ? task_html_export(task, choice, now) : task_markdown_write(task, choice); });
  w->notice(std::move(answer.text), answer.failure);
}

Task<void> worker_commit(std::shared_ptr<WorkerState> w, SessionCommand c) {
  agent::TurnState& task = *w->task;
  if (c.byte == 0) {
    std::string preview = co_await run_blocking([&] { return agent::commit::commit_preview_text(task); });
    w->notice(std::move(preview));
    w->events.send(TurnClosed{});
    co_return;
  }
  std::optional<std::string> subject;
  if (c.byte == 2) subject = std::move(c.text);
  StopSignal stop;
  w->task->hook_stop_signal = stop;
  auto result = std::make_shared<agent::commit::CommitResult>(agent::commit::NotCommitted{});
  auto job = [](std::shared_ptr<WorkerState> s, std::optional<std::string> words, StopSignal st,
                std::shared_ptr<agent::commit::CommitResult> out) -> Task<void> {
    *out = co_await agent::commit::commit_job(*s->task, std::move(words), s->settings.client, st);
  };
  static constexpr const char* kWaits = "that waits for the commit: esc stops it";
  std::vector<std::string> kept =
      co_await worker_job_race(w, job(w, std::move(subject), stop, result), stop, kWaits, worker_job_asks(kWaits));
  if (!w->open) co_return;
  std::vector<std::string> hooks_now;
  if (const auto* done = std::get_if<agent::commit::Committed>(&*result); done && done->hooks)
    hooks_now = co_await run_blocking([&] {
      std::vector<std::string> names;
      for (auto& [name, summary] : agent::commit::commit_hooks_found_at(task.folder)) names.push_back(name);
      return names;
    });
  auto [words, failed] = agent::commit::commit_result_words(*result, hooks_now);
  w->notice(std::move(words), failed);
  co_await worker_after_job(w, std::move(kept));
}

// /pr: the draft written and the push offered, or why there's nothing to push.
Task<void> worker_pr_draft(std::shared_ptr<WorkerState> w, SessionCommand c) {
  agent::TurnState& task = *w->task;
  std::optional<std::string> words;
  if (!c.text.empty()) words = std::move(c.text);
  auto drafted = co_await run_blocking([&] { return agent::commit::pr_draft_edit(task, std::move(words)); });
  if (auto* refused = std::get_if<std::string>(&drafted)) {
    w->notice(std::move(*refused));
    w->events.send(TurnClosed{});
    co_return;
  }
  agent::commit::PrDraft& draft = std::get<agent::commit::PrDraft>(drafted);
  const agent::commit::PrPlan& plan = draft.plan;
  worker_events::SideJob offer;
  offer.kind = worker_events::SideJob::Kind::PushOffered;
  offer.text = plan.title;
  std::string commits = plan.commits.size() == 1 ? "1 commit" : fmt::format("{} commits", plan.commits.size());
  offer.lines.push_back(plan.remote ? fmt::format("{} from {} into {} on {} ({})", commits, plan.head, plan.base,
                                                  plan.remote->name, plan.remote->address)
                                    : fmt::format("{} from {} into {}", commits, plan.head, plan.base));
  for (const agent::commit::PrCommit& pc : plan.commits) offer.lines.push_back(pc.hash + " " + pc.subject);
  if (!plan.uncommitted.empty()) {
    std::string list;
    for (const std::string& p : plan.uncommitted) list += (list.empty() ? "" : ", ") + p;
    offer.lines.push_back("not committed, so not in it: " + list);
  }
  w->pr_shown.clear();
  for (const agent::RunFileChange& f : draft.findings) {
    w->pr_shown.push_back(f.path);
    offer.lines.push_back(fmt::format("{} {}: {}", f.path, f.status, f.reason));
  }
  for (const agent::commit::HookSummary& h : plan.hooks) {
    offer.hooks.push_back("pre-push: " + h.summary);
    offer.lines.push_back(fmt::format("git runs {} as you: {}", h.path, h.summary));
  }
  offer.never = draft.never;
  offer.draft = draft.path.string();
  FinishOffer waiting;
  waiting.pull_request = FinishOffer::PullRequest{plan.head, std::nullopt};
  if (plan.remote) waiting.pull_request->target = plan.remote->name + "/" + plan.base;
  waiting.push_hooks = !plan.hooks.empty();
  waiting.push_hooks_failed = draft.never.has_value();
  offer.offer = std::move(waiting);
  offer.lines.push_back(fmt::format("the text is in {}: e edits it", offer.draft));
  if (!plan.hooks.empty())
    offer.lines.push_back(draft.never ? "n pushes without your hooks, esc stops" : "y pushes with your hooks, n without them, esc stops");
  else offer.lines.push_back("y pushes and opens it, n not now");
  w->events.send(std::move(offer));
  w->events.send(TurnClosed{});
}

// The person's yes to the push: the branch pushed and the pull request opened.
Task<void> worker_pr_push(std::shared_ptr<WorkerState> w, SessionCommand c) {
  worker_events::SideJob pushing;
  pushing.kind = worker_events::SideJob::Kind::Pushing;
  w->events.send(std::move(pushing));
  agent::commit::PrYes yes{w->pr_shown, c.number.value_or(0) == 1};
  StopSignal stop;
  auto result = std::make_shared<std::variant<agent::commit::PrPushed, std::string>>(std::string());
  auto job = [](std::shared_ptr<WorkerState> s, agent::commit::PrYes y, StopSignal st,
                std::shared_ptr<std::variant<agent::commit::PrPushed, std::string>> out) -> Task<void> {
    *out = co_await agent::commit::pr_open(*s->task, std::move(y), st);
  };
  static constexpr const char* kWaits = "that waits for the push: esc stops it";
  std::vector<std::string> kept =
      co_await worker_job_race(w, job(w, std::move(yes), stop, result), stop, kWaits, worker_job_asks(kWaits));
  if (!w->open) co_return;
  if (auto* failed = std::get_if<std::string>(&*result)) {
    w->notice(std::move(*failed), true);
    worker_events::SideJob ended;
    ended.kind = worker_events::SideJob::Kind::JobEnded;
    w->events.send(std::move(ended));
  } else {
    agent::commit::PrPushed& done = std::get<agent::commit::PrPushed>(*result);
    worker_events::SideJob report;
    report.kind = worker_events::SideJob::Kind::PushDone;
    report.text = done.title;
    report.lines.push_back("pushed " + done.pushed + (done.with_hooks ? "" : ", without your hooks"));
    if (done.address) report.lines.push_back("the pull request: " + *done.address);
    if (done.note) report.lines.push_back(*done.note);
    w->events.send(std::move(report));
  }
  co_await worker_after_job(w, std::move(kept));
}

// /review and /review security: the plan the person answers, or why there's
// nothing to review.
Task<void> worker_review_plan(std::shared_ptr<WorkerState> w, bool security) {
  auto prepared = co_await agent::review_prepare(*w->task, security);
  if (auto* words = std::get_if<std::string>(&prepared)) {
    w->notice(std::move(*words));
    co_return;
  }
  agent::ReviewPlan& plan = std::get<agent::ReviewPlan>(prepared);
  plan.place_elsewhere = review_place_elsewhere(w->task->options.place);
  ReviewWords words = review_plan_words(plan);
  worker_events::SideJob offer;
  offer.kind = worker_events::SideJob::Kind::ReviewPlan;
  offer.text = std::move(words.head);
  offer.lines = std::move(words.lines);
  offer.security = security;
  FinishOffer waiting;
  waiting.checks_waiting = plan.checks.checks.size();
  waiting.place_charges = !place_label_is_valid(w->task->options.place.value_or(""));
  waiting.check_max_micros = plan.share;
  waiting.all_max_micros = plan.total;
  offer.offer = std::move(waiting);
  w->events.send(std::move(offer));
}

// The person's yes to the plan: the review's helpers at work, raced against
// the screen's commands; what's typed meanwhile is the next message after it.
Task<void> worker_review_run(std::shared_ptr<WorkerState> w, bool security) {
  using Kind = worker_events::SideJob::Kind;
  worker_events::SideJob started;
  started.kind = Kind::ReviewStarted;
  w->events.send(std::move(started));
  StopSignal stop;
  w->task->hook_stop_signal = stop;
  using Outcome = std::variant<std::vector<agent::ReviewReport>, std::string>;
  auto result = std::make_shared<Outcome>(std::string());
  auto job = [](std::shared_ptr<WorkerState> s, bool sec, StopSignal st, std::shared_ptr<Outcome> out) -> Task<void> {
    *out = co_await agent::review_job(*s->task, s->settings.client, st, sec);
  };
  static constexpr const char* kWaits = "that waits for the review: esc stops it";
  std::vector<std::string> kept =
      co_await worker_job_race(w, job(w, security, stop, result), stop, kWaits, worker_job_asks(kWaits));
  if (!w->open) co_return;
  worker_events::SideJob report;
  if (auto* words = std::get_if<std::string>(&*result)) {
    w->notice(std::move(*words));
    report.kind = Kind::JobEnded;
  } else {
    ReviewWords shown = review_reports_words(std::get<std::vector<agent::ReviewReport>>(*result));
    report.kind = Kind::ReviewDone;
    report.text = std::move(shown.head);
    report.lines = std::move(shown.lines);
  }
  w->events.send(std::move(report));
  co_await worker_after_job(w, std::move(kept));
}

// /aside QUESTION: answered in a step beside the task; /aside keep takes it in.
Task<void> worker_aside(std::shared_ptr<WorkerState> w, SessionCommand c) {
  using Kind = worker_events::SideJob::Kind;
  if (c.byte == 9) {
    auto kept = agent::aside_keep(*w->task);
    if (auto* words = std::get_if<std::string>(&kept)) {
      w->notice(std::move(*words));
      co_return;
    }
    worker_events::SideJob report;
    report.kind = Kind::AsideKept;
    report.n = std::get<agent::PendingAside>(kept).n;
    w->events.send(std::move(report));
    co_return;
  }
  StopSignal stop;
  auto result = std::make_shared<std::variant<agent::PendingAside, std::string>>(std::string());
  auto job = [](std::shared_ptr<WorkerState> s, std::string q, StopSignal st,
                std::shared_ptr<std::variant<agent::PendingAside, std::string>> out) -> Task<void> {
    *out = co_await agent::aside_job(*s->task, s->settings.client, std::move(q), st);
  };
  static constexpr const char* kWaits = "that waits for the aside: esc stops it";
  std::vector<std::string> kept =
      co_await worker_job_race(w, job(w, std::move(c.text), stop, result), stop, kWaits, worker_job_asks(kWaits));
  if (!w->open) co_return;
  worker_events::SideJob report;
  if (auto* words = std::get_if<std::string>(&*result)) {
    w->notice(std::move(*words));
    report.kind = Kind::JobEnded;
  } else {
    const agent::PendingAside& aside = std::get<agent::PendingAside>(*result);
    report.kind = Kind::AsideAnswered;
    report.text = aside.answer;
    report.n = aside.n;
  }
  w->events.send(std::move(report));
  co_await worker_after_job(w, std::move(kept));
}

// A server's prompt as a job: Esc stops it, and anything typed meanwhile is
// answered that it waits (the prompt's text is the next message). The text
// goes back to the screen, which sends it as the person's message.
Task<void> worker_mcp_prompt(std::shared_ptr<WorkerState> w, std::string packed) {
  const std::size_t first = packed.find('\n');
  const std::size_t second = first == std::string::npos ? first : packed.find('\n', first + 1);
  if (second == std::string::npos) co_return;
  std::string server = packed.substr(0, first), prompt = packed.substr(first + 1, second - first - 1);
  std::string words = packed.substr(second + 1);
  StopSignal stop;
  auto result = std::make_shared<agent::McpPromptOutcome>();
  auto job = [](std::shared_ptr<WorkerState> s, std::string sv, std::string p, std::string wd, StopSignal st,
                std::shared_ptr<agent::McpPromptOutcome> out) -> Task<void> {
    *out = co_await agent::mcp_prompt_run(*s->task, std::move(sv), std::move(p), std::move(wd), std::move(st));
  };
  static constexpr const char* kWaits = "that waits for the prompt: esc stops it";
  auto drop_typed = [](WorkerState& s, const SessionCommand& c, const std::vector<std::string>&) {
    if (c.tag != CommandTag::Message && c.tag != CommandTag::QueueMessage && c.tag != CommandTag::AnswerWords) return false;
    s.notice(kWaits);
    return true;
  };
  (void)co_await worker_job_race(w, job(w, std::move(server), std::move(prompt), std::move(words), stop, result), stop,
                                 kWaits, drop_typed);
  if (!w->open) co_return;
  co_await mcp_summary_send(*w->task, w->events);
  if (!result->ok) {
    w->notice(std::move(result->text));
    co_return;
  }
  w->events.send(MessageToSend{std::move(result->text)});
}

// A server's state dropped (a live one closed first), so that its next use
// connects again with the sign-in as it is now.
Task<void> worker_mcp_drop(agent::mcp::McpClientSet& set, const std::string& name) {
  auto it = set.states.find(name);
  if (it == set.states.end()) co_return;
  if (auto* live = std::get_if<agent::mcp::McpLive>(&it->second)) {
    std::shared_ptr<agent::mcp::McpConnection> connection = live->connection;
    co_await agent::mcp::mcp_server_close(*connection);
  }
  set.states.erase(name);
}

// /mcp signin NAME: the sign-in prepared, the browser sent to its page, and
// the wait for it to come back as a job (Esc stops it).
Task<void> worker_mcp_signin(std::shared_ptr<WorkerState> w, std::string name) {
  agent::TurnState& task = *w->task;
  auto started = co_await agent::mcp::mcp_signin_run(*task.mcp_clients, name);
  if (auto* why = std::get_if<std::string>(&started)) {
    w->notice(std::move(*why));
    co_await mcp_summary_send(task, w->events);
    co_return;
  }
  agent::mcp::McpSigninStart& start = std::get<agent::mcp::McpSigninStart>(started);
  // The address is the authorization server's: opened only where a browser is
  // wanted, and shown cleaned by the screen.
  const bool opened = !std::getenv("TOVRIN_NO_BROWSER") && tui::open_url_thread(start.page);
  w->events.send(SignInOpened{name, start.page, opened});
  StopSignal stop;
  auto result = std::make_shared<agent::mcp::SigninEnd>();
  auto job = [](agent::mcp::McpSigninStart s, StopSignal st, std::shared_ptr<agent::mcp::SigninEnd> out) -> Task<void> {
    *out = co_await agent::mcp::mcp_signin_wait(std::move(s), std::chrono::seconds(300), std::move(st));
  };
  static constexpr const char* kWaits = "that waits for the sign-in: esc stops it";
  auto drop_typed = [](WorkerState& s, const SessionCommand& c, const std::vector<std::string>&) {
    if (c.tag == CommandTag::Stop || c.tag == CommandTag::Nothing) return false;
    s.notice(kWaits);
    return true;
  };
  (void)co_await worker_job_race(w, job(std::move(start), stop, result), stop, kWaits, drop_typed);
  if (!w->open) co_return;
  if (!result->failed) {
    co_await worker_mcp_drop(*task.mcp_clients, name);
    agent::turn_record(task, "mcp", json::Json{{"server", name}, {"signed_in", true}});
  }
  w->notice(std::move(result->sentence));
  co_await mcp_summary_send(task, w->events);
}

// /mcp signout NAME: the kept sign-in forgotten, and the server's connection
// with it.
Task<void> worker_mcp_signout(std::shared_ptr<WorkerState> w, std::string name) {
  agent::TurnState& task = *w->task;
  agent::mcp::McpClientSet& set = *task.mcp_clients;
  auto target = agent::mcp::mcp_signin_target(set, name);
  if (auto* why = std::get_if<std::string>(&target)) {
    w->notice(std::move(*why));
    co_await mcp_summary_send(task, w->events);
    co_return;
  }
  agent::mcp::mcp_signin_mark(set, name);
  const agent::mcp::SigninTarget& t = std::get<agent::mcp::SigninTarget>(target);
  Result<bool> forgot = co_await run_blocking([&t] { return agent::mcp::mcp_signin_forget(t); });
  if (!forgot) {
    w->notice(forgot.error().text());
    co_await mcp_summary_send(task, w->events);
    co_return;
  }
  co_await worker_mcp_drop(set, name);
  agent::turn_record(task, "mcp", json::Json{{"server", name}, {"signed_out", true}});
  w->notice(*forgot ? fmt::format("signed out of {}: tovrin code forgot its sign-in; the service may still list tovrin "
                                  "code among your apps, where you can remove it too",
                                  name)
                    : fmt::format("you weren't signed in to {}", name));
  co_await mcp_summary_send(task, w->events);
}

// The person's MCP commands the worker carries out itself: a server started
// as the person, a sign-in and a sign-out, and a server's prompt.
Task<void> worker_mcp(std::shared_ptr<WorkerState> w, SessionCommand c) {
  agent::TurnState& task = *w->task;
  if (!task.mcp_clients) task.mcp_clients = std::make_shared<agent::mcp::McpClientSet>();
  if (c.byte == 4) {
    co_await worker_mcp_prompt(w, std::move(c.text));
    co_return;
  }
  if (c.byte == 2) {
    co_await worker_mcp_signin(w, std::move(c.text));
    co_return;
  }
  if (c.byte == 3) {
    co_await worker_mcp_signout(w, std::move(c.text));
    co_return;
  }
  if (c.byte != 1) co_return;
  agent::mcp::ConnectOutcome started = co_await agent::mcp::connect_mcp_servers(*task.mcp_clients, c.text);
  if (!started.ok) {
    agent::turn_record(task, "mcp", json::Json{{"server", c.text}, {"failed", started.text.value_or("")}});
    w->notice(started.text.value_or(""));
  } else if (started.text) {
    agent::turn_record(task, "mcp", json::Json{{"server", c.text}, {"started", true}, {"outside_sandbox", true}});
    w->notice(std::move(*started.text));
  }
  co_await mcp_summary_send(task, w->events);
}

// One of two attempts' events, as its row on the screen: its step, what it
// does and what it has spent.
agent::EventSink worker_attempt_sink(QueueSender<WorkerEvent> events, std::uint32_t n) {
  auto spent = std::make_shared<std::uint64_t>(0);
  auto step = std::make_shared<std::uint32_t>(0);
  return [events, n, spent, step](agent::Event event) {
    worker_events::Attempts a;
    a.kind = worker_events::Attempts::Kind::TwoProgress;
    a.number = n;
    if (auto* s = std::get_if<agent::events::StepStarted>(&event)) {
      *step = s->step;
      a.text = "thinking";
    } else if (auto* d = std::get_if<agent::events::StepDone>(&event)) {
      *spent += d->cost_micro_credits + d->fee_micro_credits;
      a.text = "thinking";
    } else if (auto* t = std::get_if<agent::events::ToolCall>(&event)) {
      a.text = t->tool;
    } else if (std::holds_alternative<agent::events::TaskDone>(event)) {
      a.text = "done";
      a.files_back = true;
    } else {
      return;
    }
    a.step = *step;
    a.spent = *spent;
    events.send(std::move(a));
  };
}

// After a failure once the attempts began: both are set aside, so the task is
// never left with half-begun attempts.
Task<void> worker_two_attempts_drop(std::shared_ptr<WorkerState> w) {
  agent::TurnState& task = *w->task;
  auto left = co_await run_blocking([&] { return agent::attempts_keep_for_task(task); });
  if (left) w->events.send(attempts_settled_event(std::move(left->first), left->second));
  task_status_send(w->events, task);
}

// One attempt's turn, timed; its outcome and seconds.
Task<void> worker_attempt_turn(std::shared_ptr<WorkerState> w, agent::TurnState& attempt, std::string message,
                               StopSignal stop, std::shared_ptr<std::pair<agent::TaskOutcome, double>> out) {
  const auto started = std::chrono::steady_clock::now();
  const agent::TaskOutcome outcome = co_await agent::turn_run(attempt, w->settings.client, std::move(message), stop);
  co_await agent::runner::tool_runner_finish(attempt);
  const std::chrono::duration<double> took = std::chrono::steady_clock::now() - started;
  *out = {outcome, took.count()};
}

// The person said yes to two attempts at their last message: both begin in
// worktrees of their own, run (at once or one after the other), are recorded
// and compared; the choice waits for /try keep.
Task<void> worker_two_attempts(std::shared_ptr<WorkerState> w) {
  agent::TurnState& task = *w->task;
  std::optional<std::uint64_t> serving;
  if (const std::optional<PlaceLabel> read = place_parse_label(w->place.current.value_or(""));
      read && read->kind == PlaceLabel::Kind::Group && w->place.switcher)
    serving = co_await w->place.switcher->group_serving_count(read->name, std::string(w->settings.client->name()));
  auto [at_once, how] = attempts_how_they_run(w->place.current, serving);
  auto started = co_await run_blocking([&] { return agent::attempts_start_two(task); });
  if (!started) {
    w->notice("two attempts couldn't begin: " + started.error().text(), true);
    w->events.send(TurnClosed{});
    co_return;
  }
  const std::string message = *started;
  worker_events::Attempts begun;
  begun.kind = worker_events::Attempts::Kind::TwoBegun;
  begun.text = message;
  begun.from = how;
  begun.at_once = at_once;
  begun.each = task.two_attempts->budget_each;
  w->events.send(std::move(begun));
  std::vector<agent::TurnState> runs;
  const std::string model(w->settings.client->name());
  for (std::uint32_t k = 1; k <= 2; ++k) {
    agent::EventSink sink = worker_attempt_sink(w->events, k);
    auto made = co_await run_blocking([&] {
      return agent::attempts_make_turn(task, k, [&](const std::filesystem::path& folder, agent::TaskOptions options) {
        return agent::turn_open_project(folder, model, std::move(options), std::move(sink));
      });
    });
    if (!made) {
      w->notice(fmt::format("attempt {} couldn't begin: {}", k, made.error().text()), true);
      for (agent::TurnState& r : runs) co_await agent::runner::tool_runner_finish(r);
      co_await worker_two_attempts_drop(w);
      w->events.send(TurnClosed{});
      co_return;
    }
    made->effort = task.effort;
    agent::runner::tool_runner_install(*made);
    runs.push_back(std::move(*made));
  }
  StopSignal stop;
  worker_set_current_stop(*w, stop);
  auto executor = co_await boost::asio::this_coro::executor;
  std::vector<std::shared_ptr<std::pair<agent::TaskOutcome, double>>> ends;
  std::vector<Watch<bool>> done;
  for (std::size_t i = 0; i < runs.size(); ++i) {
    ends.push_back(std::make_shared<std::pair<agent::TaskOutcome, double>>(agent::TaskOutcome::error, 0.0));
    done.emplace_back(false);
  }
  auto spawn = [&](std::size_t i) {
    boost::asio::co_spawn(executor, worker_attempt_turn(w, runs[i], message, stop, ends[i]),
                          [d = done[i]](std::exception_ptr) mutable { d.set(true); });
  };
  spawn(0);
  if (at_once) spawn(1);
  bool second_started = at_once;
  for (;;) {
    if (done[0].get() && !second_started) {
      spawn(1);
      second_started = true;
    }
    if (done[0].get() && done[1].get()) break;
    if (w->open) {
      std::optional<SessionCommand> got;
      const Received r = w->commands.try_receive(got);
      if (r == Received::Item) {
        w->counters->commands.fetch_add(1, std::memory_order_relaxed);
        switch (got->tag) {
          case CommandTag::Stop: stop.request(); break;
          case CommandTag::Answer: w->answers.send(std::move(got->answer)); break;
          case CommandTag::Message:
          case CommandTag::QueueMessage: message_queue_push(*w->waiting, std::move(got->text), 1); break;
          default: w->notice("that waits for the two attempts: esc stops them"); break;
        }
        w->counters->commands_done.fetch_add(1, std::memory_order_release);
        continue;
      }
      if (r == Received::Closed) {
        w->open = false;
        stop.request();
        continue;
      }
      Task<void> command_ready = w->commands.ready();
      Watch<bool> first = done[0], second = done[1];
      Task<void> some_over = [](Watch<bool> a, Watch<bool> b, bool both) -> Task<void> {
        if (!both) {
          (void)co_await a.wait_until([](bool v) { return v; });
          co_return;
        }
        (void)co_await a.wait_until([](bool v) { return v; });
        (void)co_await b.wait_until([](bool v) { return v; });
      }(first, second, second_started);
      (void)co_await detail::first_of(std::move(command_ready), std::move(some_over));
    } else if (!second_started) {
      (void)co_await done[0].wait_until([](bool v) { return v; });
    } else {
      (void)co_await done[0].wait_until([](bool v) { return v; });
      (void)co_await done[1].wait_until([](bool v) { return v; });
    }
  }
  worker_set_current_stop(*w, std::nullopt);
  std::optional<std::string> failed;
  for (std::uint32_t k = 1; k <= 2 && !failed; ++k) {
    auto kept = co_await run_blocking([&] {
      return agent::attempts_record_result(task, k, std::move(runs[k - 1]), ends[k - 1]->first, ends[k - 1]->second);
    });
    if (!kept) failed = kept.error().text();
  }
  std::optional<std::vector<agent::AttemptView>> views;
  if (!failed) {
    auto compared = co_await run_blocking([&] { return agent::attempts_compare(task); });
    if (compared) views = std::move(*compared);
    else failed = compared.error().text();
  }
  if (failed) {
    w->notice("the attempts couldn't be compared: " + *failed, true);
    co_await worker_two_attempts_drop(w);
  } else {
    worker_events::Attempts shown;
    shown.kind = worker_events::Attempts::Kind::TwoCompared;
    shown.text = message;
    shown.shown = attempts_shown(*views);
    shown.charges = !place_label_is_valid(task.options.place.value_or(""));
    w->events.send(std::move(shown));
    task_status_send(w->events, task);
  }
  auto [left, joined] = message_queue_take_left(*w->waiting);
  if (joined) w->events.send(QueueJoined{*joined});
  if (!left.empty()) {
    std::string queued;
    for (auto& m : left) queued += (queued.empty() ? "" : "\n\n") + m;
    w->next_message = std::move(queued);
  }
  w->events.send(TurnClosed{});
}

// Going back, earlier attempts, running a message again and forks; a fork's
// record is opened and takes the task's place.
Task<void> worker_attempts(std::shared_ptr<WorkerState> w, SessionCommand c) {
  AttemptsNext next = co_await attempts_command_run(*w->task, std::move(c), w->events);
  if (next.run_two) {
    co_await worker_two_attempts(w);
    if (w->next_message) co_await worker_message_turns(w, *std::exchange(w->next_message, std::nullopt));
    co_return;
  }
  if (next.message) {
    w->events.send(MessageToSend{std::move(*next.message)});
    co_return;
  }
  if (!next.fork) co_return;
  const std::filesystem::path path = *next.fork;
  agent::EventSink sink = worker_task_event_sink(w->events, w->waiting);
  agent::TaskOptions options = w->settings.task_options;
  const std::string model(w->settings.client->name());
  auto opened = co_await run_blocking([&]() -> Result<agent::TurnState> {
    if (w->open_record) return w->open_record(path, model, std::move(options), std::move(sink));
    return agent::turn_reopen(path, std::move(options), std::move(sink));
  });
  if (!opened) {
    w->notice(fmt::format("couldn't start the fork: {}", opened.error().text()), true);
    co_return;
  }
  co_await worker_task_swap(w, std::move(*opened), "resume");
  agent::TurnState& task = *w->task;
  w->events.send(TaskOpened{task.task_name.value_or(""), task.task_id});
  worker_events::Attempts forked;
  forked.kind = worker_events::Attempts::Kind::Forked;
  forked.name = task.task_name.value_or("");
  forked.text = next.fork_message.value_or("");
  forked.from = next.forked_from;
  w->events.send(std::move(forked));
  trust_after_open(task, w->trust, w->events);
  w->events.send(Settings{session_status_facts(task)});
  task_views_refresh(w->events, task);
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
    case CommandTag::Context: co_await context_command_run(*w->task, c, w->events); co_return;
    case CommandTag::PromptView:
    case CommandTag::PromptChange: co_await prompt_command_run(*w->task, c, w->events); co_return;
    case CommandTag::SetMode:
      session_set_mode(*w->task, c.byte);
      w->events.send(Settings{session_status_facts(*w->task)});
      co_return;
    case CommandTag::SetThinking:
      w->task->effort_override = std::move(c.text);
      w->events.send(Settings{session_status_facts(*w->task)});
      co_return;
    case CommandTag::SetBudget:
      w->task->options.budget_micro_credits = c.number.value_or(0);
      w->events.send(Settings{session_status_facts(*w->task)});
      co_return;
    case CommandTag::Rename: worker_rename_task(*w, c.text); co_return;
    case CommandTag::OfferHelpers: worker_helpers_set(*w, c.byte); co_return;
    case CommandTag::SecondLook: worker_second_look(*w, c.byte); co_return;
    case CommandTag::Agents:
      if (c.byte == static_cast<std::uint8_t>(AgentsForm::Draft)) co_await worker_agent_draft(w, std::move(c.text));
      else co_await agents_command_run(*w->task, c, w->events);
      co_return;
    case CommandTag::StopHelpers: w->notice(agent::helpers_stop_command(*w->task->sprout_runner_slot)); co_return;
    case CommandTag::Attach: w->task->workspace.pending_pictures = std::move(c.pictures); co_return;
    case CommandTag::TakeBack: worker_take_back(*w); co_return;
    case CommandTag::SetPlan: (void)agent::plan_command(*w->task, c.text); co_return;
    case CommandTag::RunOwnCommand: co_await worker_own_command(w, std::move(c.text)); co_return;
    case CommandTag::ShowOutput: worker_show_output(*w); co_return;
    case CommandTag::StopJob: w->notice(background_stop_words(*w->task, c.text)); co_return;
    case CommandTag::Model:
    case CommandTag::SwitchModel:
    case CommandTag::Group:
    case CommandTag::Public: co_await worker_place_command(w, std::move(c)); co_return;
    case CommandTag::AddServer:
    case CommandTag::AllowServer:
    case CommandTag::ConnectKey:
    case CommandTag::Disconnect: co_await place_keep_command(w->place, w->events, std::move(c)); co_return;
    case CommandTag::Doctor: co_await place_doctor_command(w->place, w->events); co_return;
    case CommandTag::TrustAnswer: co_await trust_answer_run(*w->task, w->trust, c.byte, w->events); co_return;
    case CommandTag::Hooks: co_await hooks_command_run(*w->task, c.byte == 1, w->events); co_return;
    case CommandTag::Skills:
      if (c.byte == kSkillsDraftForm) co_await worker_skill_draft(w);
      else co_await skills_command_run(*w->task, c, w->events);
      co_return;
    case CommandTag::RunSkill:
      if (worker_names_plugin_command(*w->task, c.text)) {
        co_await worker_plugin_command(w, std::move(c.text));
        co_return;
      }
      if (co_await skill_run_command(*w->task, c.text, w->events)) co_await worker_message_turns(w, std::move(c.text));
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
      } else {
        SessionCommand back = SessionCommand::of(CommandTag::Attempt);
        back.byte = static_cast<std::uint8_t>(AttemptKind::AfterGoingBack);
        back.number = c.number;
        back.base = c.byte == 1 ? 5 : 1;
        co_await worker_attempts(w, std::move(back));
        co_return;
      }
    case CommandTag::Attempt: co_await worker_attempts(w, std::move(c)); co_return;
    case CommandTag::ReviewAct: co_await review_action_run(*w->task, std::move(c), w->events); co_return;
    case CommandTag::KeepBackground:
      co_await keep_background_changes(*w->task, w->background, c.byte == 1, w->events);
      co_return;
    case CommandTag::Compact:
      if (c.number) co_await worker_compact_to_step(w, static_cast<std::uint32_t>(std::min<std::uint64_t>(*c.number, UINT32_MAX)));
      else co_await worker_compact(w, std::move(c.text));
      co_return;
    case CommandTag::Helper: co_await worker_helper(w, std::move(c.text)); co_return;
    case CommandTag::RunPluginCommand:
      // PLUGIN:NAME that is no program of the plugin's may be its prompt or skill.
      co_await run_blocking([&w] { agent::turn_load_project_parts(*w->task); });
      if (worker_names_plugin_skill(*w->task, c.text)) {
        if (co_await skill_run_command(*w->task, c.text, w->events)) co_await worker_message_turns(w, std::move(c.text));
        else w->events.send(TurnClosed{});
        co_return;
      }
      co_await worker_plugin_command(w, std::move(c.text));
      co_return;
    case CommandTag::Plugins:
      co_await run_blocking([&w] { agent::turn_load_project_parts(*w->task); });
      w->events.send(plugins_loaded_event(*w->task, 0));
      co_return;
    case CommandTag::RulesEdited: co_await worker_rules_reread(w); co_return;
    case CommandTag::Memory:
      if (c.byte == static_cast<std::uint8_t>(MemoryForm::promote)) co_await worker_promote(w, c.number.value_or(0));
      else if (c.byte == static_cast<std::uint8_t>(MemoryForm::learn)) co_await worker_learn(w);
      else co_await memory_command_run(*w->task, c, w->events);
      co_return;
    case CommandTag::SideJob:
      if (c.byte <= 2) co_await worker_goal(w, std::move(c));
      else if (c.byte == 5) co_await worker_pr_draft(w, std::move(c));
      else if (c.byte == 8 || c.byte == 9) co_await worker_aside(w, std::move(c));
      else if (c.byte == 3) co_await worker_review_plan(w, c.number.value_or(0) == 1);
      else if (c.byte == 4) co_await worker_review_run(w, c.number.value_or(0) == 1);
      else if (c.byte >= 6) co_await worker_pr_push(w, std::move(c));
      co_return;
    case CommandTag::Commit: co_await worker_commit(w, std::move(c)); co_return;
    case CommandTag::Export: co_await worker_export(w, std::move(c.text)); co_return;
    case CommandTag::SendQueuedNow: co_return;  // nothing runs that could take the messages
    case CommandTag::AnswerWords: co_await worker_message_turns(w, std::move(c.text)); co_return;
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
    case CommandTag::CheckEntries:
      // The checks ask the network: they run beside the worker, which goes on at once.
      boost::asio::co_spawn(co_await boost::asio::this_coro::executor,
                            check_entries_run(w->settings.client, std::move(c.text), w->events), boost::asio::detached);
      co_return;
    case CommandTag::Tree: co_await tree_words_run(*w->task, w->events); co_return;
    case CommandTag::FindCommand: co_await find_command_run(*w->task, std::move(c.text), w->events); co_return;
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
    const bool tick_due = w->clock->now() >= w->next_tick;
    const bool command_waits = w->commands.waiting() > 0;
    if (tick_due && (!command_waits || w->coin_says_first())) {
      w->next_tick += kIdleTick;
      w->counters->idle_ticks.fetch_add(1, std::memory_order_relaxed);
      (void)co_await agent::turn_notify_waiting(*w->task);
      continue;
    }
    std::optional<SessionCommand> got;
    const Received r = w->commands.try_receive(got);
    if (r == Received::Item) co_return got;
    if (r == Received::Closed) co_return std::nullopt;
    Task<void> command_ready = w->commands.ready();
    Task<void> tick = w->clock->sleep_until(w->next_tick);
    (void)co_await detail::first_of(std::move(command_ready), std::move(tick));
  }
}

Task<void> session_worker(std::shared_ptr<WorkerState> w) {
  // Opening steps: the pictures check waits; commands meanwhile wait in their queue.
  w->next_tick = w->clock->now();
  // The opening pictures check asks the place; a place that doesn't answer
  // keeps the session from starting no longer than the limit.
  auto check = [](std::shared_ptr<WorkerState> s) -> Task<Result<bool>> {
    co_await agent::pictures_support_for_place(*s->task, *s->settings.client);
    co_return true;
  };
  Task<Result<bool>> checking = check(w);
  (void)co_await with_timeout(std::move(checking), w->pictures_limit);
  worker_pictures_send(*w);
  // What the start's places must say before the first paid step.
  if (w->place.switcher)
    for (std::string& warning : w->place.switcher->take_warnings()) w->notice(std::move(warning), true);
  for (;;) {
    std::optional<SessionCommand> command = co_await worker_idle_wait(w);
    if (!command) break;
    co_await worker_run_command(w, std::move(*command));
    w->counters->commands_done.fetch_add(1, std::memory_order_release);
  }
  // Two attempts that still wait for a choice are both set aside as earlier
  // attempts, and their worktrees go.
  if (w->task->two_attempts) (void)co_await run_blocking([&] { return agent::attempts_keep_for_task(*w->task); });
  // The end: the first signal, the SessionEnd hooks, the second signal.
  w->stopped->send();
  StopSignal hooks_stop;
  w->task->hook_stop_signal = hooks_stop;
  co_await agent::runner::tool_runner_finish(*w->task);
  // However the screen went (its input ended, /quit, a signal), the person left the session.
  co_await agent::hooks::hook_session_end(*w->task, "prompt_input_exit");
  w->closed->send();
}

// The task's event sink: every event to the screen; at a step's start the
// queue is settled too.
agent::EventSink worker_task_event_sink(QueueSender<WorkerEvent> events, std::shared_ptr<WaitingMessages> waiting) {
  return [events, waiting](agent::Event event) {
    const bool step = std::holds_alternative<agent::events::StepStarted>(event);
    events.send(Turn{std::move(event)});
    if (step) {
      if (auto joined = message_queue_settle(*waiting)) events.send(QueueJoined{*joined});
      message_queue_release(*waiting);
    }
  };
}

}  // namespace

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
  w->answers = std::move(answers_in);
  w->asking = std::make_shared<AskingState>();
  w->asking->events = events_in;
  w->asking->answers = std::move(answers_out);
  w->settings = std::move(start.settings);
  w->settings.task_options.ask_callback = host_asker_of(w->asking);
  w->place = std::move(start.place);
  w->short_name = std::move(start.short_model_name);
  w->task_markdown = std::move(start.task_markdown);
  w->pictures_limit = start.pictures_limit;
  w->open_record = std::move(start.open_record);
  w->background = std::move(start.background);
  w->waiting = std::make_shared<WaitingMessages>();
  w->clock = start.clock ? start.clock : worker_clock_real();
  w->counters = std::make_shared<WorkerCounters>();

  agent::EventSink sink = worker_task_event_sink(events_in, w->waiting);
  agent::TaskOptions options = w->settings.task_options;
  TaskOpener& open = start.open_task;
  auto opened = co_await run_blocking([&] { return open(std::move(options), sink); });
  if (!opened) co_return std::unexpected(std::move(opened).error());
  w->task.emplace(std::move(*opened));
  agent::TurnState& task = *w->task;
  worker_task_prepare(*w, task);
  if (start.picked_up) {
    w->events.send(TaskOpened{task.task_name.value_or(""), task.task_id});
    w->notice(picked_up_words(task, w->short_name));
    if (task.record_file) {
      auto exchanges = task_last_exchanges(task.record_file->path(), task.options.record_sealing.get());
      if (!exchanges.empty()) w->events.send(History{std::move(exchanges)});
    }
    opened_task_notices(task, w->events);
  }
  task_views_refresh(w->events, task);
  trust_after_open(task, w->trust, w->events);
  (void)message_queue_attach(*w->waiting, task.steer);
  // A task opened while its calls wait for the person goes on with them at
  // once: the first of them asks on its card.
  const bool carry_on = start.picked_up && task.wait.calls.has_value();

  SessionHandle handle;
  handle.facts = session_status_facts(task);
  handle.task_id = task.task_id;
  w->stopped.emplace(handle.worker_stopped.sender());
  w->closed.emplace(handle.worker_closed.sender());
  auto [commands_in, commands_out] = queue_new<SessionCommand>();
  w->commands = std::move(commands_out);
  handle.commands = std::move(commands_in);
  handle.events = std::move(events_out);
  handle.counters = w->counters;
  auto executor = co_await boost::asio::this_coro::executor;
  if (carry_on) handle.commands.send(SessionCommand::with_text(CommandTag::Message, ""));
  boost::asio::co_spawn(executor, session_worker(std::move(w)), boost::asio::detached);
  co_return handle;
}

}  // namespace tovrin::tui::rozadu
