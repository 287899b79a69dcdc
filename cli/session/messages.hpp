// The two messages between a code session's worker and its screen: what the
// worker tells the screen (`WorkerEvent`) and what the screen asks of the worker
// (`SessionCommand`), with their fixed tag numbers, and the status facts the
// worker sends after every change of mode, thinking, budget or task.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "cli/session/queues.hpp"
#include "cli/tui/doctor/doctor_report.hpp"
#include "cli/agent/model.hpp"
#include "cli/tui/live/live_state.hpp"
#include "cli/agent/runner/cards.hpp"
#include "cli/agent/tools/context.hpp"
#include "cli/agent/turn/event.hpp"
#include "cli/agent/turn/kind_summary.hpp"
#include "cli/tui/agents/agents_screen.hpp"
#include "cli/tui/prompt/prompt_view.hpp"
#include "cli/tui/review/review_view.hpp"
#include "cli/tui/transcript/transcript.hpp"
#include "cli/tui/watch/watch_acts.hpp"

namespace tovrin::tui::rozadu {

using agent::runner::CallCard;
using agent::runner::CardAnswer;

/// The task's context limits, as the context budget works them out.
struct ContextLimits {
  std::uint64_t window = 0, usable = 0, piece_limit = 0, piece_half = 0, piece_quarter = 0, compact_point = 0,
                five_eighths = 0;
  bool operator==(const ContextLimits&) const = default;
};

/// What the screen shows of the task: sent after every change of mode,
/// thinking, budget, task or place, and after every turn.
struct StatusFacts {
  std::string thinking;
  std::uint64_t budget = 0;  // millionths of a credit
  std::uint64_t spent = 0;
  std::uint32_t window = 0;
  std::uint64_t next_request = 0;  // tokens the next request would take now
  ContextLimits limits;
  std::uint8_t mode = 1;  // 0 plan, 1 ask, 2 go
  bool operator==(const StatusFacts&) const = default;
};

/// One piece of the model's stream as it arrives.
struct StreamPiece {
  enum class Kind : std::uint8_t { Reply, Thinking, Call, Retry };
  Kind kind = Kind::Reply;
  std::string text;        // the reply's, the thinking's or the retry's text; a call's arguments piece
  std::string tool;        // a call's tool name, when it has come
  std::uint32_t index = 0;  // a call's index in the step
};
/// One piece of a step as it streams, as the screen and the watch page take it:
/// the answer's and the thinking's text without terminal sequences, a retry's
/// notice on one clean line, a call's tool name cleaned and its arguments as
/// they came (read as JSON; cleaned where shown), its index at most 63.
StreamPiece stream_piece_of(const agent::StepEvent& event);

/// A rules file in use, as the rules view lists it.
struct RulesFileRow {
  std::string name, path, state;
  std::uint64_t tokens = 0;
  std::string scope;  // whose it is and what it is for ("yours, for every project"), or empty
};

/// One row of the trust question: a file's path, a skill's name or a script's
/// path; how many files it stands for; its state (0 new, 1 changed, 2 pinned);
/// its kind (0 rules … 8 check, the trust pins' order).
struct TrustRow {
  std::string text;
  std::uint64_t count = 1;
  std::uint8_t state = 0;
  std::uint8_t kind = 0;
  bool operator==(const TrustRow&) const = default;
};

/// The worker's events. Each is named by the screen's word for it; its tag
/// number is `worker_event_tag`.
namespace worker_events {
struct Turn {
  agent::Event event;  // one event of the running turn, unchanged
};
struct Card {
  CallCard card;  // the card of a call the person must answer
};
struct Settings {
  StatusFacts facts;
};
struct Note {
  std::string text;
  bool is_error = false;
};
struct Stream {
  StreamPiece piece;
};
struct TurnClosed {};  // the work started by a message (and the turns that followed it) is over
struct TrustAsk {
  std::vector<TrustRow> rows;
};
struct TaskOpened {
  std::string name;  // empty for a new task, which has none until its first message
  std::string task;  // its id, the name of its record file without ".jsonl"
  // What its last step read, from its record: nothing for a task with no step yet.
  std::optional<agent::events::Context> last_read;
};
struct History {
  std::vector<std::pair<std::string, std::string>> exchanges;  // the person's words, the reply
};
struct DoctorReport {
  std::vector<DoctorFinding> findings;
};
struct PlaceFacts {
  std::string place_label;  // the place key
  std::string model;
  std::optional<std::string> family;
  std::optional<std::string> reach;  // who reads the steps there, when known
  std::uint8_t view = 2;
};
struct Abilities {
  bool warn = false;
  std::uint8_t picture_support = 0;  // 0 or 1 pictures go, 2 text only, 3 the public network
};
struct RulesFiles {
  std::vector<RulesFileRow> files;
  std::uint64_t tokens = 0;
  bool untrusted = false;
  // The task's own rules files as their 2,000 tokens count them: their tokens
  // and whether one was cut to fit; nothing while the task has none.
  std::optional<std::pair<std::uint64_t, bool>> counted;
};
struct TaskCounts {  // the cache use of the last steps
  std::uint64_t input = 0, cached = 0;
  std::uint32_t looked = 0, counted = 0;
};
struct McpPromptRow {
  std::string name;       // "/mcp__{server}__{prompt}"
  std::string hint;       // its arguments, NAME or [NAME], joined by blanks
  std::string help;       // its description
  bool needs_words = false;  // one of its arguments is required
  bool has_arguments = false;
};
struct McpResourceRow {
  std::string mention;  // "@{server}:{uri}"
  std::string help;     // the line shown for it
};
struct TaskLists {
  std::vector<std::pair<std::string, bool>> mcp_servers;  // name, started
  std::vector<McpPromptRow> mcp_prompts;                  // of the running servers
  std::vector<McpResourceRow> mcp_resources;
  std::vector<AgentEntry> agents;                         // the task's helper kinds, the person's first
  std::vector<std::string> agent_errors;                  // the kind files that couldn't be read, as the reading said
};
struct QueueJoined {
  std::uint64_t count = 0;  // typed messages the turns have taken since the session began
};
struct QueueTakenBack {
  std::optional<std::string> text;
};
struct MessageToSend {
  std::string text;
  std::optional<std::string> shown;  // the person's words for it, when they differ from the model's
  std::vector<std::pair<std::string, std::string>> overview;  // the project's overview shown ahead of it
  std::optional<std::string> live;  // the live status while it starts, when not "sending"
};
/// One earlier task of this folder as `/resume` lists it.
struct EarlierTaskRow {
  std::string name;
  std::uint64_t number = 0;  // its place in the whole list, from 1
  std::uint64_t steps = 0;   // the model's replies
  std::uint64_t credits = 0;  // millionths of a credit
  std::uint64_t started_ms = 0;
  bool current = false;  // the session's task now
  bool operator==(const EarlierTaskRow&) const = default;
};
struct ResumeChoices {
  std::vector<EarlierTaskRow> rows;  // at most 10
  std::optional<std::string> typed;  // the words of `/resume NAME` that found them
  std::uint64_t left_out = 0;
};
struct UndoResult {
  std::vector<std::string> done;       // files put back, or brought back
  std::vector<std::string> conflicts;  // files the person changed since: nothing was put back
  bool redo = false;
};
/// One run of a plugin's command as the worker reports it.
struct PluginRunResult {
  std::string plugin, command;
  std::optional<std::string> arguments;
  std::vector<std::string> output_lines, error_lines;
  std::optional<std::string> outcome;  // replaces the exit summary when set
  std::optional<std::int32_t> exit_code;
  std::uint64_t left_out_lines = 0, elapsed_ms = 0;
  bool output_cut = false, timed_out = false, stopped = false;
};
struct CommandOutput {  // the output of the person's own last command, shown again
  std::string command, output;
  std::optional<PluginRunResult> plugin_run;  // a plugin's command: its card instead
};
/// One row of the model list: what the picker shows of a model at a place.
struct ModelRowView {
  std::string title;
  std::vector<std::string> facts;
  std::optional<std::string> heading;  // the other place's heading; none for the place in use
  bool window_apart = false;           // the window shows as its own "{}k context"
  std::uint32_t window = 0;
  bool in_use = false;
  std::string place;  // the row's place in words
  bool operator==(const ModelRowView&) const = default;
};
struct ModelChoices {
  std::string place;  // the place in use, in words
  std::vector<ModelRowView> rows;
};
/// What moving the task to the public network would send and may cost.
struct PublicOffer {
  std::string from;  // the place the task is on, in words
  std::string model;
  std::uint64_t messages = 0;
  std::vector<std::string> files_read;
  bool printed = false;  // its commands' output goes too
  std::uint64_t tokens = 0;
  std::uint64_t most_cost = 0;  // millionths of a credit
  std::uint64_t left = 0, budget = 0;
  std::optional<std::uint64_t> balance;
  std::uint64_t memories = 0;
};
/// The task moved: its model and place from the next step.
struct Switched {
  std::string model, place_label, place;  // the place also in words
  std::optional<std::string> family;
  bool moved = false;  // the place changed, not only the model
  bool is_public = false;
  std::optional<std::string> price;        // "no credits", "no credits; billed to your key"
  std::optional<std::string> left_behind;  // the model the place doesn't serve
  // How the new model changes files, when that differs from the last one, and
  // the tools the earlier steps used that it lacks.
  bool tools_changed = false;
  std::vector<std::string> tools, missing_tools;
  std::uint32_t window = 0;
  std::uint64_t conversation = 0, clear_threshold = 0, summarise_threshold = 0;
  std::uint64_t memories_left_out = 0;  // private-group memories taken out on the way to the public network
  std::vector<std::string> notes;
};
/// A side job's report: how the goal's job went, or how the goal stands.
struct SideJob {
  enum class Kind : std::uint8_t {
    GoalStarted, GoalReport, GoalCleared, GoalEnded,
    PushOffered, Pushing, PushDone, AsideAnswered, AsideKept, JobEnded,
    ReviewPlan, ReviewStarted, ReviewDone
  };
  Kind kind = Kind::GoalReport;
  std::optional<std::string> command;  // the goal's command; none: there was no goal
  std::string text;                    // GoalStarted: how the first check failed; AsideAnswered: the answer
  std::uint32_t checks = 0, same = 0;  // GoalReport: runs of the command, failures in a row
  std::optional<std::string> last_failure;  // GoalReport: how the last failing run ended
  // PushOffered and PushDone: the lines that show it; PushOffered: the hooks a
  // push runs (each "NAME: what it runs"), why it may not run them, the draft's path.
  std::vector<std::string> lines;
  std::vector<std::string> hooks;
  std::optional<std::string> never;
  std::string draft;
  std::uint32_t n = 0;  // AsideAnswered and AsideKept: the aside's number
  bool security = false;  // ReviewPlan: the security check alone was asked for
  // ReviewPlan and PushOffered: the question the status line names while it waits.
  std::optional<FinishOffer> offer;
  // ReviewPlan, ReviewDone, PushOffered, PushDone, AsideAnswered and AsideKept: the card shown.
  std::optional<TaskCard> card;
};
/// The worker's picture of the next step, for the prompt view or its card.
struct ViewUpdate {
  NextMessagePreview snap;
  bool for_view = false;               // the full-screen view asked; else the card in the transcript
  std::optional<std::uint64_t> part;   // /prompt N: part N read whole
  std::optional<std::string> answer;   // the worker's answer to a change
  bool alarm = false;                  // the answer is a refusal
};
/// The task's changes for the review: the screen opens it, or takes it in place
/// of the one open.
struct ReviewReady {
  review::ReviewData data;
};
/// The person's earlier messages, to choose one to go back to.
struct RewindChoices {
  std::vector<std::string> messages;
};
/// One attempt as /attempts lists it.
struct AttemptRow {
  std::uint32_t number = 0;
  std::vector<std::string> messages;
  bool current = false;
  bool files_kept = false;
};
/// One of two attempts as their comparison shows it.
struct AttemptShown {
  std::uint32_t attempt = 1;
  std::string outcome;  // the outcome's word
  std::string answer;   // its last reply, trimmed
  std::uint8_t tests = 0;  // 0 none, 1 passed, 2 failed
  std::optional<std::string> test_command;
  std::uint64_t added = 0, removed = 0;
  std::vector<std::string> files;
  std::string patch;  // its changes as a diff
  std::uint64_t credits = 0;
  std::uint64_t seconds = 0;
  std::uint32_t steps = 0;
};
/// What a command of the attempts did: a message runs again, the attempts
/// listed, back to an attempt, back to a message, a fork opened, or words;
/// and two attempts at one message: the plan, begun, one's progress, compared,
/// and settled by the person's choice.
struct Attempts {
  enum class Kind : std::uint8_t {
    TryingAgain, Listed, Restored, WentBack, Forked, Refused,
    TwoPlan, AttemptsBegun, TwoProgress, AttemptsCompared, AttemptsSettled
  };
  Kind kind = Kind::Refused;
  std::string text;          // the message (again, went back, forked from), or the words
  std::uint64_t number = 0;  // the attempt's or the message's number
  bool files_back = false;   // WentBack: the files are as they were then
  std::optional<std::vector<std::string>> files;  // Restored: the files put back; none: not touched
  std::vector<AttemptRow> rows;                   // Listed
  std::string name;                               // Forked: the new task's name
  std::string from;                               // Forked: the name of the task it came from
  // Two attempts. TwoPlan: the budget left, each one's half, what the last
  // message's side work cost, where they run (`text` the message, `from` the
  // sentence) and whether at once. TwoProgress: attempt `number` at `step`
  // having spent `spent`, doing `text`, ended when `files_back`.
  std::uint64_t left = 0, each = 0, side_costs = 0, spent = 0;
  std::uint32_t step = 0;
  bool at_once = false;
  bool charges = true;
  std::vector<AttemptShown> shown;        // AttemptsCompared
  std::vector<std::uint32_t> set_aside;   // AttemptsSettled: the attempts set aside
};
/// The task's changes as one diff, for the transcript.
struct DiffShown {
  std::string diff;
};
/// A command of the person's and its output, shown again as one entry.
struct CommandShown {
  std::string command, output;
};
/// The task went back to an earlier message of the person's: its text goes
/// back into the typing area.
struct RewoundTo {
  std::string text;
  std::uint64_t number = 0;
};
/// The project and its tasks in words, for a screen that can't show the tree.
struct TreeShown {
  TreeViewItem tree;
};
/// The task's report: its ledger entries as this computer checked them. The
/// screen adds the rest (the steps and files it saw).
struct ReportReady {
  std::vector<LedgerRecordRow> ledger;
};
/// The task's status as /status shows it.
struct StatusCard {
  StatusViewItem status;
};
/// A sign-in page opened in the browser (or to be opened by hand).
struct SignInOpened {
  std::string service, page;
  bool opened = false;  // the browser was sent to it
};
/// The output of a command copied: the screen puts it on the clipboard.
struct CopyOutput {
  std::string command, output;
};
/// A skill's or plugin's command line the worker found once it read them
/// again: the screen runs it once nothing waits.
struct ExtensionCommand {
  std::string line;
};
}  // namespace worker_events

/// The session's extensions as the listings, the lookup and /view read them.
struct ExtensionPlugin {
  std::string name;
  std::optional<std::string> version;
  bool yours = false, claude_layout = false;
  std::vector<std::string> parts;
  std::uint8_t trust = 0;  // 0 used, 1 waits for a yes, 2 changed since the yes, 3 not used
  std::string reason;      // with 3: why not
  std::string folder;      // where it is, as the person reads it: from the project, or "~/…"
};
struct ExtensionCommandRow {
  std::string plugin, name;
  std::optional<std::string> argument_hint, description;
};
struct ExtensionView {
  std::string plugin, name;
  std::optional<std::string> description;
  bool yours = false;
  std::uint32_t timeout_secs = 10;  // the longest its program may run (1 to 30)
};
/// A skill the task can use: its name ("PLUGIN:NAME" for a plugin's), its
/// description and where it comes from ("yours", "the project's", "from the
/// plugin P"); for the skills listing, whose it is ("yours", "this
/// project's", "the plugin P's") and, once the skills-use record holds its
/// life, the listing's words ("STANDING · USES · about N tokens a step").
struct ExtensionSkill {
  std::string name, description, where;
  std::string origin;
  std::optional<std::string> step_note;
};
/// A skill the person set aside, as the skills listing shows it: its name,
/// whose it is and why it was set aside (empty when the record says nothing).
struct ExtensionSetAside {
  std::string name, origin, reason;
};
/// One row of the skills view: the skill's account ("NAME: STANDING · USES ·
/// about N tokens a step") and whether it is one of the set-aside skills.
struct ExtensionSkillRow {
  std::string line;
  bool set_aside = false;
};
struct SessionExtensions {
  std::vector<ExtensionSkill> skills;
  std::vector<ExtensionPlugin> plugins;
  std::vector<ExtensionCommandRow> commands;
  std::vector<ExtensionView> views;
  std::vector<agent::AgentKindSummary> kinds;  // the task's helper kinds, in its list's order
  std::vector<ExtensionSkillRow> skill_rows;  // the skills view, the set-aside skills last; filled for the plugins view
  std::vector<ExtensionSetAside> set_aside;   // filled for the skills list
  std::vector<std::string> notes;             // the plugins' notes for the person
  bool helpers_on = false;    // the task offers helpers now
  std::string helpers_words;  // why, and how to turn them the other way
};
namespace worker_events {
/// What the second look is and costs, for its sheet: `explain` when the
/// person only asked.
struct SecondLookEntry {
  bool priced = false;
  std::uint64_t turn_micro = 0, turn_tokens = 0, budget_left_micro = 0;
  bool on = false, measured = false, explain = false;
};
/// An agent kept (kind 0: `text` its file), drafted (1: the instructions) or
/// another answer of the agents screen's commands (2), or why it failed.
struct AgentMade {
  std::uint8_t kind = 2;
  bool failed = false;
  std::string text;
};
/// An act from the watch page, with the sender of its one reply.
struct WindowAct {
  watch::PageAct act;
  watch::ActReplySender reply;
};
struct PluginsLoaded {
  SessionExtensions extensions;
  std::uint8_t listing = 2;  // 0: the plugins listing is shown, 1: the skills listing; 2: none
};
/// A report of the skills commands for the screen: the skills check's lines,
/// an offer to draft a skill (waits for y or n), drafting begun, the draft in
/// its file (waits for k, e or d), a text, drafting ended without a draft, or
/// the list /skills shows.
struct SkillDraft {
  enum class Kind : std::uint8_t { Check, Offer, Drafting, Draft, Text, Ended, List };
  Kind kind = Kind::Text;
  std::string name;
  std::vector<std::string> lines;  // Check: what needs a look; Offer: the commands
  std::vector<std::string> tasks;  // Offer: the tasks' names
  bool charges = false;            // Offer: the place charges credits
  std::uint64_t cost_micro = 0;    // Offer: the cost limit; Draft: what the step cost
  bool cost_known = false;         // Draft
  std::string text;                // Draft: the draft's text; Text: the words
  std::string path;                // Draft: the draft's file
  std::uint64_t lines_left_out = 0;  // Draft: lines left out for length
  // List: the session's extensions read again, each skill with its listing
  // words, and the skills set aside.
  SessionExtensions extensions;
};
}  // namespace worker_events

using WorkerEvent =
    std::variant<worker_events::Turn, worker_events::Card, worker_events::Settings, worker_events::Note,
                 worker_events::Stream, worker_events::TurnClosed, worker_events::TrustAsk, worker_events::TaskOpened,
                 worker_events::History, worker_events::DoctorReport, worker_events::PlaceFacts,
                 worker_events::Abilities, worker_events::RulesFiles, worker_events::TaskCounts,
                 worker_events::TaskLists, worker_events::QueueJoined, worker_events::QueueTakenBack,
                 worker_events::MessageToSend, worker_events::ResumeChoices, worker_events::UndoResult,
                 worker_events::CommandOutput, worker_events::ModelChoices, worker_events::PublicOffer,
                 worker_events::Switched, worker_events::SideJob, worker_events::ViewUpdate,
                 worker_events::ReviewReady, worker_events::RewindChoices,
                 worker_events::Attempts, worker_events::PluginsLoaded, worker_events::SecondLookEntry,
                 worker_events::AgentMade, worker_events::WindowAct, worker_events::SkillDraft,
                 worker_events::DiffShown, worker_events::CommandShown, worker_events::RewoundTo,
                 worker_events::TreeShown, worker_events::ReportReady, worker_events::StatusCard,
                 worker_events::SignInOpened, worker_events::CopyOutput, worker_events::ExtensionCommand>;

/// Sends the screen one notice, a failure's when `failure`; a send to a
/// screen that has gone is dropped. Every part of the worker and its jobs
/// tells the person through this.
inline void worker_send_notice(const QueueSender<WorkerEvent>& events, std::string text, bool failure = false) {
  (void)events.send(worker_events::Note{std::move(text), failure});
}

/// The event's fixed tag: Turn 0, Card 1, Settings 3, Note 5, Stream 11,
/// TurnClosed 15, TrustAsk 16, TaskOpened 17, History 18, DoctorReport 22,
/// PlaceFacts 23, Abilities 24, RulesFiles 25, TaskCounts 26, TaskLists 27,
/// QueueJoined 30, QueueTakenBack 31, MessageToSend 29, ResumeChoices 20,
/// UndoResult 4, CommandOutput 35, ModelChoices 12, PublicOffer 13, Switched 14,
/// SideJob 39, ViewUpdate 36, ReviewReady 37, RewindChoices 19,
/// Attempts 38, PluginsLoaded 33, SecondLookEntry 40, AgentMade 42, WindowAct 2,
/// SkillDraft 41, DiffShown 6, CommandShown 7, RewoundTo 8, TreeShown 9,
/// ReportReady 10, StatusCard 21, SignInOpened 28, CopyOutput 32,
/// ExtensionCommand 34.
std::uint8_t worker_event_tag(const WorkerEvent& event);

/// The screen's commands by their fixed tags: below 0x48 for the worker, from
/// 0x48 up actions the screen loop carries out itself.
enum class CommandTag : std::uint8_t {
  Message = 0x03,
  QueueMessage = 0x04,
  Stop = 0x05,
  StopAfterStep = 0x06,
  Answer = 0x07,
  SetMode = 0x08,
  SetThinking = 0x09,
  SetBudget = 0x0a,
  Undo = 0x0b,
  Redo = 0x0c,
  NewTask = 0x0d,
  CheckEntries = 0x0e,
  Permissions = 0x0f,
  TrustAnswer = 0x10,
  Resume = 0x11,
  RunOwnCommand = 0x12,
  ShowOutput = 0x13,
  Export = 0x14,
  Diff = 0x15,
  Compact = 0x16,
  RulesEdited = 0x17,
  Memory = 0x18,
  ReviewAct = 0x19,
  Rewind = 0x1a,
  Tree = 0x1b,  // the project and its tasks in words, for line mode
  Commit = 0x1c,
  StopJob = 0x1d,
  ListSkills = 0x1e,
  Hooks = 0x1f,
  McpServers = 0x20,
  Model = 0x21,
  SwitchModel = 0x22,
  Group = 0x23,
  Public = 0x24,
  ResumeNamed = 0x25,
  Rename = 0x26,
  Status = 0x27,
  Doctor = 0x28,
  AddServer = 0x29,
  ConnectKey = 0x2a,
  Disconnect = 0x2b,
  AllowServer = 0x2c,
  AddDir = 0x2d,
  StopHelpers = 0x2e,
  Mcp = 0x2f,
  TakeBack = 0x30,
  SendQueuedNow = 0x31,
  Background = 0x32,
  AnswerWords = 0x33,
  CopyOutputRequest = 0x34,
  RunSkill = 0x35,
  RunPluginCommand = 0x36,
  Helper = 0x37,
  FindCommand = 0x38,
  Plugins = 0x39,
  SetPlan = 0x3d,
  Attempt = 0x3e,
  SideJob = 0x3f,
  SecondLook = 0x40,
  Agents = 0x3b,  // `byte` the form (`AgentsForm`); keep and draft: the agent in `text` (JSON), remove: the file
  KeepBackground = 0x41,
  Attach = 0x42,
  Skills = 0x43,
  OfferHelpers = 0x44,
  PromptView = 0x45,    // the next step's parts: `byte` 1 for the view, `number` the part
  PromptChange = 0x3a,  // `byte` the change (0 drop, 1 pin, 2 unpin, 3 add, 4 remove, 5 map; 0x80 from the view), `text`; map: `number` 1 on
  Context = 0x47,
  CopyToClipboard = 0x48,
  OpenEditor = 0x49,
  EditAgentsFile = 0x4a,
  EditRulesFile = 0x4b,
  Batch = 0x4c,
  Quit = 0x4d,
  Redraw = 0x4e,
  OpenTree = 0x4f,
  SetColours = 0x50,
  Suspend = 0x51,
  OpenPrompt = 0x52,
  OpenReview = 0x53,
  EditPlanFile = 0x54,
  OpenAttempts = 0x55,
  EditPrDraft = 0x56,
  OpenView = 0x57,
  EditSkillDraft = 0x58,
  OpenAgents = 0x59,
  Nothing = 0xff,  // the worker's own "does nothing"
};

/// What an `Agents` command asks, in its `byte`.
enum class AgentsForm : std::uint8_t { Keep = 0, Draft = 1, Remove = 2, Reload = 3 };
/// The agent of a keep or draft form as the command's text, and back.
std::string agent_spec_text(const AgentSpec& spec, bool yours);
std::optional<std::pair<AgentSpec, bool>> agent_spec_read(std::string_view text);

/// What an `Attempt` command asks, in its `byte`.
enum class AttemptsCommand : std::uint8_t {
  TryAgain = 0,        // `number`: the message; none: the last
  TryTwoPlan = 1,
  TryTwoRun = 2,
  TryKeep = 3,         // `number` 1 or 2; none: neither
  AttemptsList = 4,
  AttemptBack = 5,     // `number`: the attempt
  Fork = 6,
  AfterGoingBack = 7,  // `number`: the message
};

/// One command of the screen. Which field a tag uses: `text` for the texts
/// (Message, QueueMessage, SetThinking, RunOwnCommand, ResumeNamed, Rename,
/// AnswerWords, FindCommand, …), `byte` for SetMode, TrustAnswer and the flags,
/// `number` for SetBudget and a numbered Resume, `answer` for Answer, `pictures` for
/// Attach, `batch` for Batch (each worker command of it goes to the worker on its own).
struct SessionCommand {
  CommandTag tag = CommandTag::Nothing;
  std::string text;
  std::uint8_t byte = 0;
  std::optional<std::uint64_t> number;
  CardAnswer answer;
  std::vector<SessionCommand> batch;
  std::vector<tools::Picture> pictures;  // Attach: the pictures that go with the next message
  std::string key;                       // ConnectKey: the pasted key; never shown, kept or recorded
  // ReviewAct: `byte` 0 takes a reviewed mark off, 1 sets it, 2 puts the file
  // `text` back; `detail` is the content id of a mark or the tree of a put-back,
  // `base` the put-back's base (as review::ReviewBase) and `number` its turn.
  std::string detail;
  std::uint8_t base = 0;
  // Attempt: `byte` the kind (`AttemptsCommand`), `number` the message or attempt,
  // `base` bit 0 anyway or the files back, bit 1 a fork.
  // Context `byte` 3: the window's shaping act (`number` 0 drop, 1 pin, 2 unpin,
  // 3 add; `text` its key or file), answered to the page through this.
  watch::ActReplySender window_reply;
  bool from_window = false;  // sent by an act of the watch window

  static SessionCommand of(CommandTag tag) { return SessionCommand{tag}; }
  static SessionCommand with_text(CommandTag tag, std::string text) {
    SessionCommand c{tag};
    c.text = std::move(text);
    return c;
  }
};

/// True for the commands the worker carries out (tags below 0x48, Nothing aside).
bool command_for_worker(const SessionCommand& command);

/// The command's name, for debugging and tests ("Message", "Answer", …).
std::string_view command_tag_name(CommandTag tag);

}  // namespace tovrin::tui::rozadu
