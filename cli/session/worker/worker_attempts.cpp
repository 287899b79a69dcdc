// Two attempts at the last message: /try, /branch and going back to a step.
#include "cli/session/worker/worker_state.hpp"

#include <array>
#include <deque>
#include <mutex>
#include <optional>
#include <random>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/strand.hpp>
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
#include "cli/agent/turn/outcome.hpp"
#include "cli/session/live_words.hpp"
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
      a.text = call_live_word(t->tool, call_label(t->tool, t->arguments));
    } else if (auto* ended = std::get_if<agent::events::TaskDone>(&event)) {
      a.text = ended->outcome == "done" ? std::string("done") : std::string(agent::task_outcome_words(ended->outcome));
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
// never left with half-begun attempts. The status follows where the caller says.
Task<void> worker_two_attempts_drop(std::shared_ptr<WorkerState> w) {
  agent::TurnState& task = *w->task;
  auto left = co_await run_blocking([&] { return agent::attempts_keep_for_task(task); });
  if (left) w->events.send(attempts_settled_event(std::move(left->first), left->second));
}

// One attempt's outcome and the seconds its turn took.
using AttemptEnd = std::pair<agent::TaskOutcome, double>;

// One attempt's turn, timed; its outcome and the seconds the turn took. The
// attempt's task ends with its turn: its background commands settle and its
// MCP servers stop, which the seconds don't count.
Task<AttemptEnd> attempt_timed(std::shared_ptr<WorkerState> w, agent::TurnState& attempt, std::string message,
                               StopSignal stop) {
  const auto started = std::chrono::steady_clock::now();
  const agent::TaskOutcome outcome = co_await agent::turn_run(attempt, w->settings.client, std::move(message), stop);
  const std::chrono::duration<double> took = std::chrono::steady_clock::now() - started;
  co_await agent::task_cleanup(attempt);
  co_await agent::turn_session_close(attempt);
  co_return AttemptEnd{outcome, took.count()};
}

// The run of the two attempts' turns, at once or attempt 1 then attempt 2; the
// ends go to `ends` in attempt order, whichever finished first. Both run on one
// strand: at once, they take turns on it and never run on two threads. An
// attempt that fails outright keeps the outcome error.
Task<void> two_attempts_run(std::shared_ptr<WorkerState> w, bool at_once, std::vector<agent::TurnState>* runs,
                            std::string message, StopSignal stop, std::shared_ptr<std::array<AttemptEnd, 2>> ends) {
  auto strand = boost::asio::make_strand(co_await boost::asio::this_coro::executor);
  Watch<int> ended(0);
  auto spawn = [&](std::size_t i) {
    boost::asio::co_spawn(strand, attempt_timed(w, (*runs)[i], message, stop),
                          [ended, ends, i](std::exception_ptr failed, AttemptEnd end) mutable {
                            if (!failed) (*ends)[i] = end;
                            ended.update([](int& n) { ++n; });
                          });
  };
  *ends = {AttemptEnd{agent::TaskOutcome::error, 0.0}, AttemptEnd{agent::TaskOutcome::error, 0.0}};
  spawn(0);
  if (at_once) spawn(1);
  else {
    (void)co_await ended.wait_until([](int n) { return n >= 1; });
    spawn(1);
  }
  (void)co_await ended.wait_until([](int n) { return n >= 2; });
}

// How many of a private group's computers serve the session's model, when the
// session runs in one and has its places object; none otherwise.
Task<std::optional<std::uint64_t>> worker_group_serving(std::shared_ptr<WorkerState> w) {
  const std::optional<PlaceLabel> read = place_parse_label(w->place.current.value_or(""));
  if (!read || read->kind != PlaceLabel::Kind::Group || !w->place.switcher) co_return std::nullopt;
  co_return co_await w->place.switcher->group_computers_serving(*w->place.current,
                                                               std::string(w->settings.client->name()));
}

// Attempt `n` asks the person as the task does, each question on its card
// under the notice that says which attempt asks.
void worker_attempt_askers(WorkerState& w, agent::TurnState& attempt, std::uint32_t n) {
  const std::string asks = fmt::format("attempt {} asks:", n);
  attempt.options.ask_callback = host_asker_of(w.asking, asks);
  if (auto* tools = agent::runner::task_tools_of(attempt.tool_runner))
    tools->card_asker = call_card_asker_of(w.asking, asks);
}

// The person said yes to two attempts at their last message: both begin in
// worktrees of their own, run (at once or one after the other), are recorded
// and compared; the choice waits for /try keep.
Task<void> two_attempts_job(std::shared_ptr<WorkerState> w) {
  agent::TurnState& task = *w->task;
  const std::optional<std::uint64_t> serving = co_await worker_group_serving(w);
  auto [at_once, how] = attempts_how_they_run(w->place.current, serving);
  auto started = co_await run_blocking([&] { return agent::attempts_start_two(task); });
  if (!started) {
    w->notice("two attempts couldn't begin: " + started.error().text(), true);
    w->events.send(TurnClosed{});
    co_return;
  }
  const std::string message = *started;
  worker_events::Attempts begun;
  begun.kind = worker_events::Attempts::Kind::AttemptsBegun;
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
      for (agent::TurnState& r : runs) co_await agent::task_cleanup(r);
      co_await worker_two_attempts_drop(w);
      // The work is over before the status says where the task stands.
      w->events.send(TurnClosed{});
      co_await task_status_send(w->events, task);
      co_return;
    }
    made->effort = task.effort;
    agent::runner::tool_runner_install(*made);
    worker_attempt_askers(*w, *made, k);
    // A helper kind naming its own model reaches it from an attempt as from
    // the task's own turn: the attempt runs at the session's place.
    task_model_reacher_set(*made, w->place.switcher, w->place.current);
    runs.push_back(std::move(*made));
  }
  // The run races the screen's commands: Esc (or the screen gone) stops both
  // attempts, a card's answer goes to the question that waits for it, and the
  // person's messages wait for the next message, each with its form's mark.
  StopSignal stop = stop_signal_new();
  auto ends = std::make_shared<std::array<AttemptEnd, 2>>();
  static constexpr const char* kWaits = "that waits for the two attempts: esc stops them";
  auto own = [](WorkerState& s, const SessionCommand& c) {
    if (job_command_allowed(*s.waiting, s.events, c)) return true;
    if (c.tag != CommandTag::Answer) return false;
    s.answers_channel.send(c.answer);
    return true;
  };
  (void)co_await race_with_commands(w, two_attempts_run(w, at_once, &runs, message, stop, ends), stop, kWaits, own,
                                    false);
  // Every attempt's end is recorded, also after one failed: an attempt left
  // unrecorded has no snapshot of its worktree, so its slot stays empty and
  // the comparison shows the other one alone, which the person can still keep.
  std::size_t recorded = 0;
  for (std::uint32_t k = 1; k <= 2; ++k) {
    auto kept = co_await run_blocking([&] {
      return agent::attempts_record_result(task, k, std::move(runs[k - 1]), (*ends)[k - 1].first,
                                           (*ends)[k - 1].second);
    });
    if (kept) ++recorded;
    else w->notice(fmt::format("attempt {} couldn't be recorded, so it can't be kept: {}", k, kept.error().text()), true);
  }
  // With neither recorded there is nothing to choose between: both are set aside.
  bool drop = recorded == 0;
  std::optional<agent::AttemptsShown> compared_views;
  if (!drop) {
    auto compared = co_await run_blocking([&] { return agent::attempts_compare(task); });
    if (compared) {
      compared_views = std::move(*compared);
    } else {
      w->notice("the attempts couldn't be compared: " + compared.error().text(), true);
      drop = true;
    }
  }
  if (drop) {
    co_await worker_two_attempts_drop(w);
  } else {
    worker_events::Attempts shown;
    shown.kind = worker_events::Attempts::Kind::AttemptsCompared;
    shown.text = compared_views->message;
    shown.shown = attempts_shown(compared_views->views);
    shown.charges = compared_views->place_flag;
    w->events.send(std::move(shown));
  }
  // Either way: the status, the end of the work, and only then the messages
  // typed meanwhile, which become the next message.
  co_await task_status_send(w->events, task);
  w->events.send(TurnClosed{});
  if (std::vector<std::string> left = queued_messages_take(*w); !left.empty())
    w->next_message = queued_messages_joined(left);
}

}  // namespace

// Going back, earlier attempts, running a message again and forks; a fork's
// record is opened and takes the task's place.
Task<void> worker_attempts(std::shared_ptr<WorkerState> w, SessionCommand c) {
  // The plan says how the two would run where the session is: in a private
  // group, by how many of its computers serve the model.
  std::optional<std::uint64_t> serving;
  if (static_cast<AttemptsCommand>(c.byte) == AttemptsCommand::TryTwoPlan) serving = co_await worker_group_serving(w);
  AttemptsNext next = co_await attempts_command_run(*w->task, std::move(c), w->events, w->place.current, serving);
  if (next.run_two) {
    co_await two_attempts_job(w);
    if (w->next_message) co_await worker_message_turns(w, *std::exchange(w->next_message, std::nullopt));
    co_return;
  }
  if (next.message) {
    MessageToSend again{std::move(*next.message)};
    again.live = "trying again";
    w->events.send(std::move(again));
    co_return;
  }
  if (!next.fork) co_return;
  const std::filesystem::path path = *next.fork;
  agent::EventSink sink = task_event_callback_new(w->events, w->waiting);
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
  // The old task ends as a task put aside for another does: its SessionEnd
  // hooks hear "other".
  co_await worker_task_swap(w, std::move(*opened), "other");
  agent::TurnState& task = *w->task;
  // Read first: a co_await inside the event's braces is miscompiled by g++ 12.
  std::optional<agent::events::Context> last_read = co_await run_blocking([&task] { return task_last_read(task); });
  w->events.send(TaskOpened{task.task_name.value_or(""), task.task_id, std::move(last_read)});
  worker_events::Attempts forked;
  forked.kind = worker_events::Attempts::Kind::Forked;
  forked.name = task.task_name.value_or("");
  forked.text = next.fork_message.value_or("");
  forked.from = next.forked_from;
  w->events.send(std::move(forked));
  trust_after_open(task, w->trust, w->events);
  StatusFacts facts = co_await session_status_facts_read(task);
  w->events.send(Settings{std::move(facts)});
  co_await task_views_refresh(task, w->events);
  // A new task, as after /new and /resume: its pictures are checked and told.
  co_await worker_pictures_check(w);
}

}  // namespace tovrin::tui::rozadu
