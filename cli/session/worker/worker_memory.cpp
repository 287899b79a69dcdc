// The worker's jobs of memory, skills, agents, helpers and plugins: /compact,
// /learn, /promote, a skill's or an agent's draft, /helper and a plugin's command.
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
#include "cli/agent/turn/event.hpp"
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

using namespace worker_events;

namespace {

// While a job whose work tells the task's host as it goes races the screen's
// commands, the events that tell its end are held: all from the event
// `Ends` on (the summary put in place, the helper's report) and, when `notes`,
// every note (a summary's refusal or failure, a hook's "not now", ...). The
// rest goes out as it comes.
struct JobEndHeld {
  agent::EventSink live;
  std::shared_ptr<std::vector<agent::Event>> held = std::make_shared<std::vector<agent::Event>>();
};

template <class Ends>
JobEndHeld job_end_hold(agent::TurnState& task, bool notes) {
  JobEndHeld h{task.event_sink};
  auto holding = std::make_shared<bool>(false);
  task.event_sink = [live = h.live, held = h.held, holding, notes](agent::Event e) {
    if (std::holds_alternative<Ends>(e)) *holding = true;
    if (*holding || (notes && std::holds_alternative<agent::events::Note>(e))) held->push_back(std::move(e));
    else if (live) live(std::move(e));
  };
  return h;
}

// Once the race is over: the task's own sink again, and what was held sent,
// so a command sent on reading it is not held back.
void job_end_send(WorkerState& w, JobEndHeld h) {
  w.task->event_sink = h.live;
  if (!w.open || !h.live) return;
  for (agent::Event& e : *h.held) h.live(std::move(e));
}

}  // namespace

// "/compact [WHAT TO KEEP]": the older steps summarised now, as the person's
// summary (words or none), with the PreCompact and PostCompact hooks.
Task<void> worker_compact(std::shared_ptr<WorkerState> w, std::string words) {
  StopSignal stop = stop_signal_new();
  w->task->hook_stop_signal = stop;
  auto said = std::make_shared<std::optional<std::string>>();
  auto summarise = [](std::shared_ptr<WorkerState> s, std::string focus, StopSignal st,
                      std::shared_ptr<std::optional<std::string>> out) -> Task<void> {
    agent::TurnState& task = *s->task;
    const std::optional<std::size_t> split = agent::kept_tail_start(task, agent::kCompactJobKeep);
    if (!split || *split == 0) {
      *out = "there's nothing older to summarise yet: the conversation is short enough to keep whole";
      co_return;
    }
    std::optional<std::string> instructions = std::move(focus);
    (void)co_await agent::turn_compact_job(task, s->settings.client, st, std::move(instructions));
  };
  JobEndHeld end = job_end_hold<agent::events::ContextSummarised>(*w->task, true);
  std::vector<std::string> kept =
      co_await race_with_commands(w, summarise(w, std::move(words), stop, said), stop, "that waits for the summary");
  job_end_send(*w, std::move(end));
  // Said once the job's race is over: a command sent on reading it is not held back.
  if (w->open && *said) w->notice(std::move(**said));
  co_await worker_after_job(w, std::move(kept));
}

// The tree's s: the conversation summarised up to one step; Esc stops it.
Task<void> attempt_summary_job(std::shared_ptr<WorkerState> w, std::uint32_t step) {
  StopSignal stop = stop_signal_new();
  w->task->hook_stop_signal = stop;
  auto said = std::make_shared<std::optional<std::string>>();
  auto summarise = [](std::shared_ptr<WorkerState> s, std::uint32_t upto, StopSignal st,
                      std::shared_ptr<std::optional<std::string>> out) -> Task<void> {
    auto summarised = co_await agent::compact_to_step(*s->task, s->settings.client, st, upto);
    if (!summarised) *out = std::move(summarised).error();
  };
  JobEndHeld end = job_end_hold<agent::events::ContextSummarised>(*w->task, true);
  std::vector<std::string> kept =
      co_await race_with_commands(w, summarise(w, step, stop, said), stop, "that waits for the summary");
  job_end_send(*w, std::move(end));
  // Told once the job's race is over (as the task's note, where the tree's
  // step is shown): a command sent on reading it is not held back.
  if (w->open && *said) agent::turn_emit(*w->task, agent::turn_note_info(**said));
  co_await worker_after_job(w, std::move(kept));
}

// "/learn": one paid step proposes memories from the task; Esc stops it.
Task<void> learn_job(std::shared_ptr<WorkerState> w) {
  StopSignal stop = stop_signal_new();
  auto said = std::make_shared<std::optional<std::string>>();
  auto proposals = std::make_shared<std::vector<agent::MemoryProposal>>();
  auto job = [](std::shared_ptr<WorkerState> s, StopSignal st, std::shared_ptr<std::optional<std::string>> out,
                std::shared_ptr<std::vector<agent::MemoryProposal>> found) -> Task<void> {
    auto proposed = co_await agent::memory_propose_job(*s->task, s->settings.client, st);
    if (!proposed) *out = std::move(proposed).error();
    else if (proposed->empty()) *out = "nothing this task showed seemed worth keeping";
    else *found = std::move(*proposed);
  };
  std::vector<std::string> kept =
      co_await race_with_commands(w, job(w, stop, said, proposals), stop, "that waits for /learn");
  // Said once the job's race is over: a command sent on reading it (a keep of
  // one proposed) is not held back. The proposals are listed as memories to
  // keep, as the turn's own are.
  if (w->open && *said) w->notice(std::move(**said));
  if (w->open && !proposals->empty()) agent::turn_emit(*w->task, agent::events::Memory{std::move(*proposals)});
  co_await worker_after_job(w, std::move(kept));
}

// The yes to a skill's offer: the one drafting step of a skill; Esc stops it.
Task<void> worker_skill_draft(std::shared_ptr<WorkerState> w) {
  StopSignal stop = stop_signal_new();
  using Drafted = std::optional<std::variant<agent::DraftOutcome, std::string>>;
  auto drafted = std::make_shared<Drafted>();
  auto job = [](std::shared_ptr<WorkerState> s, StopSignal st, std::shared_ptr<Drafted> out) -> Task<void> {
    *out = co_await skill_draft_job(*s->task, s->settings.client, st, s->events);
  };
  static constexpr const char* kWaits = "that waits for the draft: esc stops it";
  // Messages typed meanwhile wait in the queue until the card is out.
  (void)co_await race_with_commands(w, job(w, stop, drafted), stop, kWaits, worker_job_asks_report_first(kWaits),
                                    false);
  // The card goes out once the race is over and the stop put away: a keep
  // pressed on seeing it is taken as a keep, not held back by the draft.
  if (w->open) skill_draft_end_send(w->events, *drafted);
  co_await worker_after_job_report(w, true);
}

// A new agent's instructions drafted by the task's model while the screen
// waits; Esc stops it. The draft goes out once the job has ended and its stop
// is put away, so a keep sent on seeing it is taken as a keep, not as a command
// the draft holds back.
Task<void> worker_agent_draft(std::shared_ptr<WorkerState> w, std::string wanted) {
  StopSignal stop = stop_signal_new();
  auto drafted = std::make_shared<std::optional<worker_events::AgentMade>>();
  auto job = [](std::shared_ptr<WorkerState> s, std::string text, StopSignal st,
                std::shared_ptr<std::optional<worker_events::AgentMade>> out) -> Task<void> {
    *out = co_await agent_draft_job(*s->task, std::move(text), s->settings.client, st);
  };
  static constexpr const char* kWaits = "that waits for the draft: esc stops it";
  const JobCommands asks = worker_job_asks(kWaits), drops = worker_job_drops_messages(kWaits);
  auto own = [asks, drops](WorkerState& s, const SessionCommand& c) {
    return asks(s, c) || drops(s, c);
  };
  std::vector<std::string> kept =
      co_await race_with_commands(w, job(w, std::move(wanted), stop, drafted), stop, kWaits, own, false);
  if (w->open && *drafted) w->events.send(std::move(**drafted));
  co_await worker_after_own_job(w, std::move(kept), false);
  if (w->open) co_await task_status_send(w->events, *w->task);
}

namespace {

// "/promote N" as the worker's job: memory N joins TOVRIN.md once the person
// says yes on the write card; gives what came of it, for the person (words and
// the failure flag).
Task<std::pair<std::string, bool>> memory_notes_job(std::shared_ptr<WorkerState> s, std::uint64_t number) {
  static constexpr const char* kNobody = "promoting needs someone to say yes: use tovrin code's screen";
  // Without a screen to ask on, nothing is looked at: the yes can't come.
  if (!card_channel_open(*s->asking)) co_return std::pair{std::string(kNobody), false};
  agent::TurnState& task = *s->task;
  const agent::memory::MemoryNotes* store = task.memory_notes ? &*task.memory_notes : nullptr;
  auto planned =
      co_await run_blocking([store, &task, number] { return memory_promote_plan(store, task.folder, number); });
  if (auto* refused = std::get_if<std::string>(&planned)) co_return std::pair{std::move(*refused), false};
  PromotePlan plan = std::get<PromotePlan>(std::move(planned));
  agent::runner::card::Change card;
  card.tool = "write";
  card.path = "TOVRIN.md";
  card.new_file = plan.new_file;
  card.why = fmt::format("memory {}, promoted to the project's rules, shared through git", number);
  card.lines = plan.added;
  const CardAnswer answer = co_await ask_on_card(s->asking, CallCard(std::move(card)));
  // Each of the card's yes answers (yes, to every edit, always) is this one write's yes.
  const bool yes = answer.kind == CardAnswer::Kind::Yes || answer.kind == CardAnswer::Kind::EveryEdit ||
                   answer.kind == CardAnswer::Kind::Always;
  // The screen that answered stop may have lost its input meanwhile.
  if (!yes) co_return std::pair{std::string(card_channel_open(*s->asking) ? "not promoted" : kNobody), false};
  co_return co_await run_blocking([&task, number, &plan] { return memory_promote_write(task, number, plan); });
}

}  // namespace

// "/promote N": memory N joins the project's TOVRIN.md once the person says yes
// on a write card; the card's answer reaches the job through the race.
Task<void> promote_job(std::shared_ptr<WorkerState> w, std::uint64_t n) {
  StopSignal stop = stop_signal_new();
  auto own = [](WorkerState& s, const SessionCommand& c) {
    if (c.tag != CommandTag::Answer) return false;
    s.answers_channel.send(c.answer);
    return true;
  };
  auto said = std::make_shared<std::optional<std::pair<std::string, bool>>>();
  auto job = [](std::shared_ptr<WorkerState> s, std::uint64_t number,
                std::shared_ptr<std::optional<std::pair<std::string, bool>>> out) -> Task<void> {
    *out = co_await memory_notes_job(std::move(s), number);
  };
  std::vector<std::string> kept =
      co_await race_with_commands(w, job(w, n, said), stop, "that waits until the memory is promoted", own);
  // Said once the job's race is over: a command sent on reading it is not held back.
  if (w->open && *said) w->notice(std::move((*said)->first), (*said)->second);
  // The task's status facts don't change with TOVRIN.md: only the end follows.
  co_await worker_after_job(w, std::move(kept), false);
}

// "/helper": the person's own helper, its cards answered and "/helpers stop"
// heard while it works; the usage line when there's no job.
Task<void> helper_job(std::shared_ptr<WorkerState> w, std::string text) {
  StopSignal stop = stop_signal_new();
  task_model_reacher_set(*w->task, w->place.switcher, w->place.current);
  w->task->hook_stop_signal = stop;
  auto said = std::make_shared<std::optional<std::string>>();
  auto job = [](std::shared_ptr<WorkerState> s, std::string words, StopSignal st,
                std::shared_ptr<std::optional<std::string>> out) -> Task<void> {
    *out = co_await agent::sprout::helper_command(*s->task, std::move(words), s->settings.client, st);
  };
  const std::string waits = "that waits for the helper to report: esc stops it";
  const JobCommands asks = worker_job_asks(waits), drops = worker_job_drops_messages(waits);
  auto own = [asks, drops](WorkerState& s, const SessionCommand& c) {
    if (c.tag == CommandTag::StopHelpers) {
      // Said only when a helper was at work: the job itself is the helper.
      std::string words = agent::helpers_stop_all(*s.task->sprout_runner_slot);
      if (words != "no helpers are at work") s.notice(std::move(words));
      return true;
    }
    return asks(s, c) || drops(s, c);
  };
  // The helper's report and what follows it (its SubagentStop hooks') wait for the race's end.
  JobEndHeld end = job_end_hold<agent::events::HelperDone>(*w->task, false);
  std::vector<std::string> kept =
      co_await race_with_commands(w, job(w, std::move(text), stop, said), stop, waits, own, false);
  job_end_send(*w, std::move(end));
  // Said once the job's race is over: a command sent on reading it is not held back.
  if (w->open && *said) w->notice(std::move(**said));
  co_await worker_after_job(w, std::move(kept));
}

// A bare word that names no skill of the task but one plugin command.
bool worker_names_plugin_command(const agent::TurnState& task, std::string_view text) {
  const std::string_view line = trim_white_space(text);
  std::string_view word = line.substr(0, white_space_find(line));
  while (!word.empty() && word.front() == '/') word.remove_prefix(1);
  for (const agent::Skill& s : task.skills)
    if (s.name == word) return false;
  return plugin_command_named(task, text).has_value();
}

// PLUGIN:NAME naming a skill or prompt command of the plugin's and no program.
bool worker_names_plugin_skill(const agent::TurnState& task, std::string_view text) {
  const std::string_view line = trim_white_space(text);
  std::string_view word = line.substr(0, white_space_find(line));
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
Task<void> plugin_job(std::shared_ptr<WorkerState> w, std::string text) {
  co_await run_blocking([&w] { agent::turn_load_project_parts(*w->task); });
  std::optional<PluginCommandNamed> named = plugin_command_named(*w->task, text);
  if (!named) {
    const std::string_view line = trim_white_space(text);
    w->notice(no_such_command_words(line.substr(0, white_space_find(line))));
    w->events.send(TurnClosed{});
    co_return;
  }
  StopSignal stop = stop_signal_new();
  using Ran = std::optional<std::variant<agent::plugins::PluginCommandOutcome, std::string>>;
  auto ran = std::make_shared<Ran>();
  const std::string shown = "/" + named->command;
  auto job = [](std::shared_ptr<WorkerState> s, PluginCommandNamed n, StopSignal st, std::shared_ptr<Ran> out) -> Task<void> {
    *out = co_await agent::plugins::plugin_command_job(*s->task, n.plugin, n.command, n.arguments, st);
  };
  static constexpr const char* kWaits = "that waits for the plugin's command to end: esc stops it";
  std::vector<std::string> kept =
      co_await race_with_commands(w, job(w, std::move(*named), stop, ran), stop, kWaits, worker_job_drops_messages(kWaits), false);
  // Its card, or why it didn't run, goes out once the race is over: a command
  // sent on reading it is not held back.
  if (w->open && *ran) {
    if (std::string* said = std::get_if<std::string>(&**ran)) w->notice(std::move(*said));
    else w->events.send(CommandOutput{shown, "", plugin_run_result(std::get<agent::plugins::PluginCommandOutcome>(**ran))});
  }
  w->events.send(plugins_loaded_event(*w->task, 2));
  co_await worker_after_job(w, std::move(kept));
}

}  // namespace tovrin::tui::rozadu
