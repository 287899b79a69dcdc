// The session worker's rooms: the state its task keeps, and what each room
// (a file of this folder) offers the others. worker.cpp holds the start, the
// idle wait and the table that sends each command to its room. Only the
// worker's own files include this.
#pragma once

#include <deque>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/any_io_executor.hpp>

#include "cli/agent/names/names.hpp"
#include "cli/session/worker/own_commands.hpp"
#include "cli/session/worker/trust.hpp"
#include "cli/session/worker/waiting.hpp"
#include "cli/session/worker/worker.hpp"

namespace tovrin::tui::rozadu {

/// A fresh stop signal for one turn or one job, not raised.
inline StopSignal stop_signal_new() { return StopSignal{}; }
/// Raises the signal and wakes every watcher; it stays raised, and raising it
/// again is harmless.
inline void stop_signal_raise(StopSignal stop) { stop.request(); }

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
  QueueSender<CardAnswer> answers_channel;  // a card's answers, and the Stop that ends a waiting question
  std::shared_ptr<WaitingMessages> waiting;
  std::optional<OneShot::Sender> stopped, closed;
  std::optional<SessionCommand> next_command;
  std::deque<SessionCommand> held;  // came while a place command waited; run next, in order
  std::optional<std::string> next_message;
  std::optional<std::string> kept_name;
  std::optional<StatusViewItem> turn_status;  // /status while a turn runs: the task as it was at the turn's start
  std::uint8_t kept_helpers = 2;
  bool kept_rules_reread = false;  // a rules file changed while a turn ran: read them again once it ends
  std::optional<std::string> warned_place;
  std::shared_ptr<WorkerClock> clock;
  WorkerClock::Time idle_tick{};  // the idle wait's 500 ms timer: when its next tick is due
  std::shared_ptr<WorkerCounters> counters;
  std::minstd_rand coin{std::random_device{}()};
  std::chrono::milliseconds pictures_limit{10'000};
  SessionTrust trust;  // the person's "not now" to the folder's own files lasts the session
  // The task the session started on waits for the person's answer to a call,
  // and the folder's own files wait for the trust question: the call goes on
  // once the question is answered (a yes that takes, or not now).
  bool carry_on_after_trust = false;
  RecordOpener open_record;
  BackgroundRecords background;
  std::optional<OwnCommandOutput> last_own;  // the person's last "!" command and its output
  std::vector<std::string> pr_shown;         // what the last push offer showed of the files that decide what runs
  // /report's ledger checks and /doctor's checks run beside the worker:
  // stopped when it ends, which waits for them; `checks_running` counts them.
  StopSignal checks_stop;
  Watch<std::size_t> checks_running{0};

  void notice(std::string text, bool failure = false) { worker_send_notice(events, std::move(text), failure); }
  bool coin_says_first() { return (coin() & 1u) == 0; }
};

/// Sees each command that comes while a job runs, first; true when it took it.
using JobCommands = std::function<bool(WorkerState&, const SessionCommand&)>;

/// The task's event sink: every event to the screen; at a step's start the
/// queue is settled too (worker.cpp).
agent::EventSink task_event_callback_new(QueueSender<WorkerEvent> events, std::shared_ptr<WaitingMessages> waiting);

// ---- worker.cpp: work beside the worker ----

// /report's check of the ledger entries asks the network: it runs beside the
// worker, which goes on at once (also while a turn runs), and ends with it.
void worker_check_entries(const std::shared_ptr<WorkerState>& w, std::string numbers,
                          boost::asio::any_io_executor executor);

// /doctor: its checks run beside the worker, which goes on at once with turns
// and commands, as /report's check does; they end with the worker. Without a
// places object it is a notice.
void session_doctor(const std::shared_ptr<WorkerState>& w, boost::asio::any_io_executor executor);

// ---- worker_turns.cpp: turns, the settings a command changes at once, the job race ----

// The pictures event from the task's stored support.
void worker_pictures_send(WorkerState& w);

void job_stop_publish(WorkerState& w, std::optional<StopSignal> stop);

// Takes the newest waiting message the screen shows as queued back out of
// the queue and sends it to the screen, with the queue's count when that
// changed.
void queued_message_take_back(WaitingMessages& queue, const QueueSender<WorkerEvent>& events);

// The messages no turn took, taken out of the queue in order; the screen hears
// of the change to the queue.
std::vector<std::string> queued_messages_take(WorkerState& w);
// The waiting messages as the one message that goes next: in order, a blank
// line between them.
std::string queued_messages_joined(const std::vector<std::string>& messages);

// "/helpers on" and "/helpers off": the task's setting, its record and the words for it.
/// `helpers_set`, its words as a notice, then the task's views.
Task<void> worker_helpers_set(WorkerState& w, std::uint8_t on);

// /second-look: on or off (kept in the record), or only asked; either way
// the sheet's facts go to the screen.
void worker_second_look(WorkerState& w, std::uint8_t byte);

void worker_rename_task(WorkerState& w, const std::string& words);


// A message's turns: the message, then what the person sent meanwhile that no
// turn took, each raced against the screen's commands.
Task<void> worker_message_turns(std::shared_ptr<WorkerState> w, std::string text);

// Ends when the person presses Esc (or the screen goes); every other command
// that comes meanwhile is held for the idle wait, in order. A watcher that loses its race may still have taken the Stop, so `seen` keeps
// it for every later wait of the same command.
Task<void> worker_wait_for_stop(std::shared_ptr<WorkerState> w, std::shared_ptr<bool> seen);

// A job of the worker's raced against the screen's commands: Esc stops it,
// and every other command, a card's answer included, is answered `waits`
// (send-now means nothing here). A job that takes messages leaves what the
// person types meanwhile in the session's queue and gives, at its end, the
// messages taken out of it; one that doesn't gives none and leaves the queue.
// `own`, when given, sees each command first and answers true when it took it.
// `work` names the work in the notice of an end by an exception ("the job
// ended badly: …"); a message's turn is raced here too, as "turn".
Task<std::vector<std::string>> race_with_commands(std::shared_ptr<WorkerState> w, Task<void> job, StopSignal stop,
                                               std::string waits, JobCommands own = {}, bool takes_messages = true,
                                               std::string_view work = "job");

// While a job runs: the person's message in either form waits in the queue
// (the counted form marked, so it may be taken back), and the take-back of
// the newest marked one is answered. True when the command was taken.
bool job_command_allowed(WaitingMessages& queue, const QueueSender<WorkerEvent>& events, const SessionCommand& c);

// After a job: the status and views (unless the job sent them already), the
// job-over event, then the messages typed meanwhile as the next message.
Task<void> worker_after_job(std::shared_ptr<WorkerState> w, std::vector<std::string> kept, bool status = true);
/// After a job that ends with reports of its own (the goal's check, the
/// review, the aside, the push, the skill and agent drafts), whose last
/// report ends the screen's work: the status when asked, then the messages
/// kept meanwhile as the next message; no job-over event.
Task<void> worker_after_own_job(std::shared_ptr<WorkerState> w, std::vector<std::string> kept, bool status = true);

// The person's own command, raced against the screen's commands: Esc stops
// it, Ctrl+B moves it to the background, and messages typed meanwhile are
// kept and become the next message once it ends.
Task<void> worker_own_command(std::shared_ptr<WorkerState> w, std::string command);

// A job that may ask the person on a card: their answers go on to it, and
// Esc (or the screen gone) stops it and ends a question it waits on.
JobCommands worker_job_asks(std::string waits);

// The commit's commands while it runs: as `worker_job_asks`, and besides
// "/jobs stop ID", "/helpers stop" and moving the command in front to the
// background.
JobCommands worker_commit_commands(std::string waits);
/// A job whose report comes before what was typed meanwhile (the review, the
/// aside, the push, the skill draft): a card's answers and Esc as
/// `worker_job_asks`, and the person's messages wait in the queue; raced with
/// `takes_messages` off, so the race takes none of them.
JobCommands worker_job_asks_report_first(std::string waits);
/// The end of such a job once its report is out: the status when asked, then
/// the messages queued meanwhile (the queue event with them) as the next
/// message; no job-over event.
Task<void> worker_after_job_report(std::shared_ptr<WorkerState> w, bool status);
/// The goal's check: a card's answers and Esc as `worker_job_asks`; the
/// person's messages wait in the task's queue of waiting messages (taken back
/// from there), so that the check's end hands none of them on.
JobCommands worker_goal_commands(std::string waits);

// A job that takes none of the person's messages: each is answered `waits`
// and dropped, as every other command it doesn't take.
JobCommands worker_job_drops_messages(std::string waits);


// ---- worker_tasks.cpp: the place and the task ----
/// The pictures check: asks the place whether the task's model reads
/// pictures (waiting at most `pictures_limit`), then sends the pictures event.
Task<void> worker_pictures_check(std::shared_ptr<WorkerState> w);

// A task picked up (at the start or by /resume): the screen hears it opened,
// with what its last step read, how far it got, and its last exchanges, all
// from one read of its record on the blocking pool.
Task<void> worker_picked_up_tell(std::shared_ptr<WorkerState> w);

// "/resume NAME": the place in `list` of the one earlier task of that name;
// none when the person was answered here instead (no task of that name, or a
// picker of the several that have it; `current` is the session's task).
std::optional<std::size_t> resume_by_name(const std::vector<agent::KeptTask>& list, std::string_view typed,
                                          const std::string& current, const QueueSender<WorkerEvent>& events);

// A fresh task for `folder`, opened for the session's model with its task
// options; each of the task's events goes to the screen. The project's
// refusal is the error.
Task<Result<agent::TurnState>> new_task_start(const SessionSettings& settings, std::filesystem::path folder,
                                              QueueSender<WorkerEvent> events, std::shared_ptr<WaitingMessages> waiting);

// /model, /group and /public; a move is followed by the new model's pictures check.
Task<void> worker_place_command(std::shared_ptr<WorkerState> w, SessionCommand c);

// A task the session is about to work on: the thinking level chosen, its
// tools, and cards that reach the person.
void worker_task_prepare(WorkerState& w, agent::TurnState& task);

// The new task takes the old one's place: the old one is closed as at the
// end of a session (its background commands settled, its waiting check, its
// SessionEnd hooks with `reason`), its record stays, and the shared queue of
// waiting messages follows the new task. No other command runs meanwhile.
Task<void> worker_task_swap(std::shared_ptr<WorkerState> w, agent::TurnState fresh, std::string reason);

// /new: a fresh task in the same folder; the last one's record is kept.
Task<void> worker_new_task(std::shared_ptr<WorkerState> w);

// /resume, /resume N and /resume NAME.
Task<void> worker_resume(std::shared_ptr<WorkerState> w, SessionCommand c);

// /undo and /redo: what they put back goes to the screen; nothing to do is an empty answer.
Task<void> worker_undo_redo(std::shared_ptr<WorkerState> w, SessionCommand c);

// Ctrl+O: the output of the person's last own command again.
void worker_show_output(WorkerState& w);

// /copy of a command's output: the whole output the task kept, for the
// screen's clipboard.
void worker_copy_output(WorkerState& w, const SessionCommand& c);

// The rules files read again after one of them was changed from the session.
Task<void> worker_rules_reread(std::shared_ptr<WorkerState> w);


// ---- worker_memory.cpp: memory, skills, agents, helpers, plugins ----

// "/compact [WHAT TO KEEP]": the older steps summarised now, as the person's
// summary (words or none), with the PreCompact and PostCompact hooks.
Task<void> worker_compact(std::shared_ptr<WorkerState> w, std::string words);

// The tree's s: the conversation summarised up to one step; Esc stops it.
Task<void> attempt_summary_job(std::shared_ptr<WorkerState> w, std::uint32_t step);

// "/learn": one paid step proposes memories from the task; Esc stops it.
Task<void> learn_job(std::shared_ptr<WorkerState> w);

// The yes to a skill's offer: the one drafting step of a skill; Esc stops it.
Task<void> worker_skill_draft(std::shared_ptr<WorkerState> w);

// A new agent's instructions drafted by the task's model while the screen
// waits; Esc stops it.
Task<void> worker_agent_draft(std::shared_ptr<WorkerState> w, std::string wanted);

// "/promote N": memory N joins the project's TOVRIN.md once the person says yes
// on a write card; the card's answer reaches the job through the race.
Task<void> promote_job(std::shared_ptr<WorkerState> w, std::uint64_t n);

// "/helper": the person's own helper, its cards answered and "/helpers stop"
// heard while it works; the usage line when there's no job.
Task<void> helper_job(std::shared_ptr<WorkerState> w, std::string text);

// A bare word that names no skill of the task but one plugin command.
bool worker_names_plugin_command(const agent::TurnState& task, std::string_view text);

// PLUGIN:NAME naming a skill or prompt command of the plugin's and no program.
bool worker_names_plugin_skill(const agent::TurnState& task, std::string_view text);

// A plugin's command, run as the person outside the sandbox: its card comes
// back as the output of a command of the person's; Esc stops it.
Task<void> plugin_job(std::shared_ptr<WorkerState> w, std::string text);


// ---- worker_jobs.cpp: the side jobs ----

// The goal's side jobs: how it stands, clearing it, and setting it with its first check.
Task<void> worker_goal(std::shared_ptr<WorkerState> w, SessionCommand c);

// /commit: alone, what it would commit; with yes or words, the commit job.
// "/export": the file is built and written on the blocking pool.
Task<void> worker_export(std::shared_ptr<WorkerState> w, std::string text);

Task<void> worker_commit(std::shared_ptr<WorkerState> w, SessionCommand c);

// /pr: the draft written and the push offered, or why there's nothing to push.
Task<void> worker_pr_draft(std::shared_ptr<WorkerState> w, SessionCommand c);

// The person's yes to the push: the branch pushed and the pull request opened.
Task<void> push_job(std::shared_ptr<WorkerState> w, SessionCommand c);

// /review and /review security: the plan the person answers, or why there's
// nothing to review.
Task<void> worker_review_plan(std::shared_ptr<WorkerState> w, bool security);

// The person's yes to the plan: the review's helpers at work, raced against
// the screen's commands; what's typed meanwhile is the next message after it.
Task<void> worker_review_run(std::shared_ptr<WorkerState> w, bool security);

// /aside QUESTION: answered in a step beside the task; /aside keep takes it in.
Task<void> worker_aside(std::shared_ptr<WorkerState> w, SessionCommand c);


// ---- worker_extensions.cpp: MCP ----

// The person's MCP commands the worker carries out itself: a server started
// as the person, a sign-in and a sign-out, and a server's prompt.
Task<void> worker_mcp(std::shared_ptr<WorkerState> w, SessionCommand c);


// ---- worker_attempts.cpp: attempts ----

// Going back, earlier attempts, running a message again and forks; a fork's
// record is opened and takes the task's place.
Task<void> worker_attempts(std::shared_ptr<WorkerState> w, SessionCommand c);

}  // namespace tovrin::tui::rozadu
