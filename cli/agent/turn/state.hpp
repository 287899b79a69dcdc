// The state of one open task of the coding agent: its options, its conversation
// and the bookkeeping around it, its totals, its record file and the host's
// channels into a running turn. One per open task; a turn borrows it whole.
#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <unordered_set>
#include <utility>
#include <variant>
#include <vector>

#include "base/json.hpp"
#include "base/runtime.hpp"
#include "base/sha256.hpp"
#include "cli/agent/fetch/kept.hpp"
#include "cli/agent/memory/store.hpp"
#include "cli/agent/model.hpp"
#include "cli/agent/permissions/run_scan.hpp"
#include "cli/agent/profile.hpp"
#include "cli/agent/project/facts.hpp"
#include "cli/agent/run/output.hpp"
#include "cli/agent/sandbox/proxy.hpp"
#include "cli/agent/schema/answer_schema.hpp"
#include "cli/agent/tools/context.hpp"
#include "cli/agent/trust/gather.hpp"
#include "cli/agent/trust/mcp_file.hpp"
#include "cli/agent/mcp/signins.hpp"
#include "cli/agent/turn/checkpoints_part.hpp"
#include "cli/agent/turn/event.hpp"
#include "cli/agent/turn/hooks_part.hpp"
#include "cli/agent/turn/kept_extras.hpp"
#include "cli/agent/turn/longtask_part.hpp"
#include "cli/agent/turn/skills_part.hpp"
#include "cli/agent/turn/plugins_part.hpp"
#include "cli/agent/turn/messages.hpp"
#include "cli/agent/turn/outcome.hpp"
#include "cli/agent/turn/plan.hpp"
#include "cli/agent/turn/prompt_sections.hpp"
#include "cli/agent/turn/record.hpp"
#include "cli/agent/turn/rules_part.hpp"
#include "cli/agent/turn/stuck.hpp"
#include "cli/agent/turn/wait_state.hpp"

namespace tovrin::agent {
namespace mcp {
struct McpClientSet;
}


struct TurnState;
class BackgroundCommandSet;

/// The task's mode: plan looks only, ask asks before changes, go goes ahead.
enum class TaskMode : std::uint8_t { plan = 0, ask = 1, go = 2 };

/// "plan", "ask" or "go".
std::string_view task_mode_word(TaskMode mode);
/// The mode a word names in records, options and commands: "plan"; "ask" or
/// "ask-first"; "go" or "go-ahead"; exact, case and all. Any other word names none.
std::optional<TaskMode> parse_task_mode(std::string_view word);

/// The most steps for one message of the person when the session sets none.
inline constexpr std::uint32_t kDefaultMaxSteps = 60;

/// What a session hands over for a task, kept whole inside the state.
struct TaskOptions {
  std::vector<std::string> allow_rules;
  std::vector<std::string> added_folders;
  std::optional<std::filesystem::path> records_folder;  // none: the task keeps no record file
  std::optional<std::filesystem::path> home_folder;
  std::optional<std::filesystem::path> memory_folder;  // none: the task keeps no memory notes
  std::optional<std::string> family;
  std::optional<std::string> place;  // "Dozovo" is the public network
  std::optional<std::string> place_words;  // the place as the person reads it; none: made from `place`
  std::uint64_t budget_micro_credits = 0;
  AskCallback ask_callback;  // null: nobody can be asked (a run without a screen)
  // The host keeps the task open for further messages (the editor's session): a
  // turn's end isn't the task's, so its MCP servers and background commands stay
  // for the next message, as with someone to ask.
  bool kept_open = false;
  std::uint32_t max_steps = kDefaultMaxSteps;
  bool on_public_network = false;
  bool map_wanted = false;
  bool bare = false;
  bool second_look = false;
  bool skills_use = false;            // skills grow from evidence: offers, fixes, setting aside
  bool skills_draft_unasked = false;  // with nobody to ask, drafts and fixes are kept as a yes would keep them
  bool summary_reread = false;  // the files changed lately are read again after a summary
  // The person's summary point: the share, in percent, of what a step may read at
  // which older steps are summarised; none keeps the built-in point.
  std::optional<std::uint8_t> summary_point;
  // GitHub's command `gh`, as the session's start found it on PATH: pull requests open through it.
  std::optional<std::filesystem::path> gh_program;
  bool send_pictures = false;   // pictures go anywhere but the public network without a question
  TaskMode mode = TaskMode::ask;
  std::uint8_t helper_setting = 0;  // 0 off, 1 on, 2 on only for the major provider APIs
  // Read by the task start.
  std::optional<std::string> provider;               // the provider's id when the model runs at one
  std::optional<std::uint32_t> served_window;        // the window the place serves; 0 counts as none
  std::optional<std::filesystem::path> numbers_file;  // the per-model numbers (token factors)
  std::optional<bool> patch_edits;                    // none: the model's profile decides
  bool sandboxed = false;                             // the task's commands run in the sandbox
  bool language_servers = false;                      // the checks after edits start language servers
  std::shared_ptr<const LineSealing> record_sealing;  // how the record file's lines are sealed
  std::shared_ptr<const mcp::SigninKeeping> signin_keeping;  // the sealed store of MCP sign-ins
  std::shared_ptr<const AnswerSchema> answer_schema;  // the final answer must match it (--output-schema)
};

/// Whether the person watches the task on tovrin code's own screen: someone to
/// ask, and the screen that shows a skill offer and takes its /skills answer.
/// The editor's session answers the task's questions, but has no such screen.
inline bool task_watched(const TaskOptions& options) { return options.ask_callback && !options.kept_open; }

/// The host's mailbox into a running turn, taken by the turn at the top of
/// every pass. Guarded by `TurnInbox::lock`, never held across a wait.
struct TurnSteer {
  std::optional<std::string> effort;
  std::optional<std::uint64_t> budget;
  std::vector<std::string> joined_messages;
  bool stop_after_step = false;
  std::optional<TaskMode> mode;
};

struct TurnInbox {
  std::mutex lock;
  TurnSteer steer;
};

/// One result of a tool call in the conversation, oldest first.
struct ResultRecord {
  std::string tool;
  std::string call_id;
  std::string label;
  std::size_t message_index = 0;
  std::uint32_t step = 0;
  bool cleared = false;
  mutable std::optional<MessageMeasure> cleared_note_measure;  // what its cleared note weighs, made once
};

/// One section of the agent's system prompt: a short kind word, a label for
/// the person and its text.
struct PromptSection {
  std::string kind;
  std::string label;
  std::string text;
};

/// A rewind point: one per message of the person.
struct MessageMark {
  std::string text;                  // the message as written
  std::optional<std::string> files;  // the project's files then (a snapshot tree), when one was taken
  std::size_t at = 0;                // messages in the conversation before it
  std::size_t yours = 0;             // the person's messages before it
};

/// Two attempts at one message under way or waiting for the person's choice
/// (cli/agent/attempts holds what it is).
struct TwoAttempts;

/// How a helper kind's file asks for the person: plan gives it no rights,
/// asks_first asks before each change, unset says nothing.
enum class PermissionMode : std::uint8_t { plan = 0, asks_first = 1, unset = 2 };

/// Where a helper kind's file was read: the person's own agents folder, the
/// project's, or a plugin's (named in `plugin`).
enum class AgentKindSource : std::uint8_t { yours = 0, project = 1, plugin = 2 };

/// A helper kind the task may hand work to: by the sprout tool's `kind`, or by
/// name in a message ("@reviewer").
struct AgentKind {
  std::string name;
  std::string description;
  std::vector<std::string> tools;             // as the file writes them
  std::vector<std::string> disallowed_tools;  // as the file writes them
  std::vector<std::string> notes;             // what the file sets that tovrin code doesn't use
  std::string instructions;
  std::filesystem::path file;
  std::optional<std::string> model;
  AgentKindSource source = AgentKindSource::yours;
  std::string plugin;                      // the plugin's name, for a plugin's kind
  std::optional<std::uint32_t> max_turns;  // 1 to 60
  PermissionMode permission_mode = PermissionMode::unset;
};

/// A writing helper's call while it goes through the task's tool-call runner:
/// the helper's kind (its name, "helper" for none, and the tools its file
/// lists), its number and its own step. The runner records and shows the call
/// as the helper's.
struct HelperCallMark {
  std::string kind;
  std::vector<std::string> kind_tools;
  std::uint32_t number = 0;
  std::uint32_t step = 0;
};

/// A helper job whose report the conversation holds: the task's change count
/// when it ended, its number, the step and the id of the sprout call it answered.
struct DoneSproutJob {
  std::uint64_t change_count = 0;
  std::uint32_t number = 0;
  std::uint32_t step = 0;
  std::string call_id;
};

/// A report a helper wrote, into a sprout call's answer or a message handed to
/// it by name, as the context map shows it: the helper's number, the report's
/// title and its web links.
struct HelperReportLinks {
  std::uint32_t number = 0;
  std::string title;
  std::vector<std::pair<std::string, std::string>> links;
};

/// The helpers at work in a task, shared with the session's worker: their stop
/// signal while they run, how many they are, and whether the person stopped them
/// alone ("/helpers stop"). Guarded by `lock`, never held across a wait.
struct SproutRunnerSlot {
  std::mutex lock;
  std::optional<StopSignal> stop;
  std::size_t jobs = 0;
  bool stopped_by_person = false;
};

/// What one tool call gave back: the text for the model, a short label for the
/// person, and the outcome when the result ends the task.
struct ToolCallResult {
  std::string text;
  std::string label;
  std::optional<TaskOutcome> outcome;
};

/// The tool-call runner the step loop hands every call to. It sends its own
/// events and writes its own records. It sets `unreadable_in_a_row` to 0 for a
/// call whose JSON arguments it can read and adds 1 for one it cannot;
/// `kept_texts` lives for one run of the loop. Runs on the turn's task.
class ToolCallRunner {
 public:
  virtual ~ToolCallRunner() = default;
  virtual Task<ToolCallResult> run_tool_call(TurnState& state, const ToolCall& call, std::string_view answer_text,
                                             std::uint32_t& unreadable_in_a_row,
                                             std::vector<std::string>& kept_texts, StopSignal stop,
                                             std::uint32_t step) = 0;
  /// Runs a command of tovrin code's own (the goal's) as the run tool runs the
  /// model's: in the project folder, in the sandbox when there is one, within
  /// `limit` and racing `stop`; its output is kept for `step`, where the read
  /// tool finds it. This base gives an outcome marked not started.
  virtual Task<ToolOutcome> run_own_command(TurnState& state, std::string command, std::chrono::seconds limit,
                                            StopSignal stop, std::uint32_t step);
  /// Takes the pictures the read tool opened since the last take (the step's),
  /// in the order opened, and leaves none. This base opens none.
  virtual std::vector<tools::Picture> pictures_read_take() { return {}; }
  /// While a wait's calls run again: every answer the person gives on this
  /// runner's call cards is handed to `keep` too, until it is given none, when
  /// the cards go back to the host's asker alone. This base shows no cards.
  virtual void card_answers_keep(std::function<void(const HostAnswer&)> keep) { (void)keep; }
};

/// How the loop waits before it sends a failed step again; tests give one that
/// does not really wait. The wait is raced against the person's stop.
using TurnSleep = std::function<Task<void>(Wait)>;
/// Sleeps on the caller's executor.
TurnSleep turn_sleep_real();

/// The state of one open task. The host owns it; a turn and the session's jobs
/// borrow it exclusively, one at a time. Only `steer`, `options.ask_callback`
/// and `event_sink` are shared with the host.
/// What a step's tool definitions are made from when the task's mode offers its own.
struct StepToolsKey {
  bool may_change_files = false, plan_tool = false, patch_edits = false, pictures = false;
  bool sandboxed = false, packages = false, secret_read = false;
  bool fetch = false;
  std::vector<std::string> allowed;  // the sites a sandboxed run may reach
  std::string mcp;                   // the mcp tool's definition, compact; empty without one
  std::string sprout;                // the sprout tool's definition, compact; empty without one
  bool operator==(const StepToolsKey&) const = default;
};

/// What the conversation's first `count` messages gave a step, and what it was
/// made with: it holds while the messages were only added to since.
struct ConversationKeptKey {
  std::size_t count = 0;
  std::uint64_t rewrites = 0;
  std::optional<std::size_t> last_user;
  bool keep_thinking = false;
  bool made = false;
};

struct SentListKept {
  ConversationKeptKey key;
  RequestMessages list;
  std::uint64_t compact_bytes = 0;  // the pieces' compact JSON, summed
  std::uint64_t picture_bytes = 0;
};

struct RecordPartsKept {
  ConversationKeptKey key;
  double tokens_factor = 0;
  std::size_t cleared = 0;
  std::string joined;  // the parts' bytes, joined with commas
};

/// The savings of clearing the older results, summed over the first `counted`
/// results, with what they were measured with.
struct ClearSavingsKept {
  std::uint64_t rewrites = 0;
  double tokens_factor = 0;
  std::size_t cleared = 0;
  std::size_t counted = 0;
  std::uint64_t total = 0;
  bool made = false;
};

/// One entry of the task's command-changes list: the label of a command whose
/// changes were compared by snapshots, and the files it changed.
struct CommandChanges {
  std::string label;
  std::vector<std::string> changed;
  bool operator==(const CommandChanges&) const = default;
};

struct TurnState {
  TurnState(std::string task_id, std::filesystem::path folder, std::string model, TaskOptions options,
            EventSink sink);
  TurnState(const TurnState&) = delete;
  TurnState& operator=(const TurnState&) = delete;
  TurnState(TurnState&&) = default;
  TurnState& operator=(TurnState&&) = default;

  // Identity and folder.
  std::string task_id;
  std::optional<std::string> task_name;
  bool task_begun = false;
  TaskOptions options;
  std::filesystem::path folder;  // the project folder
  std::string model;

  // The model and its context.
  std::uint32_t window = 0;
  std::uint32_t window_reserve = 0;
  std::uint32_t answer_tokens = 0;
  double tokens_factor = 1.0;
  std::optional<std::filesystem::path> profile_file;  // where the learned factor is kept
  std::optional<double> kept_tokens_factor;            // the factor this task last gave profile_file
  bool keep_thinking = false;
  std::pair<std::uint64_t, std::uint64_t> step_prices{8, 30};  // per token read, per token written
  std::string effort;                                          // the effort word of the requests
  std::optional<std::string> effort_override;                  // set by the host while a task runs

  // The conversation and what the model reads.
  TurnMessages messages;
  std::vector<json::Json> yours;
  std::vector<ResultRecord> pieces;
  std::optional<std::string> note;
  std::vector<std::string> pending_results;
  std::vector<std::string> pinned_files;  // the paths the person pinned, as shown, at most 8
  std::vector<PromptSection> prompt_sections;  // this turn's system prompt, in order
  std::vector<json::Json> tool_definitions;    // what the task's mode offers
  // The context parts' copy of the last step's tool definitions and their compact
  // JSON, made again only when the definitions change.
  mutable RequestTools parts_tools;
  mutable PartText parts_tools_text;
  // The mode's tool definitions as the last step offered them, with what they
  // were made from: the next step with the same offers the same, not made again.
  mutable std::optional<std::pair<StepToolsKey, RequestTools>> step_tools_kept;
  // Results the person dropped, by call id: the step and the old text, to put back.
  std::map<std::string, std::pair<std::uint32_t, std::optional<std::string>>> put_back_store;
  std::unordered_set<std::string> shown_part_keys;  // the previous step's context map
  std::set<std::string> changed_files;
  std::vector<std::string> changed_in_order;  // one path per change told to the host, oldest first

  // Totals and steps.
  std::uint64_t spent_micro_credits = 0;
  std::uint32_t steps = 0;
  std::uint32_t steps_carried = 0;
  std::uint32_t run_first_step = 0;
  std::uint32_t edits_since_tests = 0;
  std::uint32_t stop_hook_count = 0;
  // A command that runs one project script (a make target, a package script, a
  // generator) or a package manager's install is watched: the files it
  // changed are listed with its label.
  bool command_watch = true;
  std::vector<CommandChanges> command_changes;
  std::optional<std::string> checked_answer;
  std::deque<std::pair<std::uint64_t, std::optional<std::uint64_t>>> recent_steps;  // read, cached
  std::optional<Sha256Digest> system_hash;  // the digest of the system prompt the record holds last
  // The last step's system message: the next step sends the same one while its text stays.
  mutable SentMessagePtr system_message;
  // The last step's message list (the system message, then the conversation's
  // pieces) with its sums, and the "context" record's bytes of the conversation's
  // parts: the next step adds what the conversation added while it only grew.
  mutable SentListKept sent_list_kept;
  mutable RecordPartsKept record_parts_kept;
  mutable ClearSavingsKept clear_savings_kept;
  // The pinned files' message as the last build read it (on the blocking pool), for
  // a look at the context from the turn's own thread, which reads no files.
  mutable std::optional<std::string> pinned_text_read;

  // Hooks and waits.
  hooks::HooksSettings hooks;
  bool session_start_fired = false;
  bool session_end_fired = false;
  std::optional<std::string> hook_stop_pending;  // a hook asked to stop the task: why
  StopSignal hook_stop_signal;  // the host's stop for the task: a running hook is killed with its group
  std::string hook_call_text;                  // the hooks' words to follow the current call's result
  std::optional<std::string> card_hook_note;   // a hook's note for the current call's card
  std::optional<std::chrono::steady_clock::time_point> waiting_since;
  std::optional<std::chrono::steady_clock::duration> idle_threshold;
  // How long a card waits before its Notification hooks run; none: 6 seconds.
  std::optional<std::chrono::steady_clock::duration> notification_delay;

  // What the task start read of the project folder, kept for the task.
  ProjectFacts facts;
  std::filesystem::path scratch_folder;                     // canonical
  std::vector<std::filesystem::path> added_folders;         // canonical, accepted
  std::optional<std::string> rules_text;                    // the rules files' text for the prompt
  RulesState rules;                                         // the path rules, the rules' tokens, recent files
  ModelPromptProfile profile;                               // fitted to the served window
  bool patch_edits = false;                                 // files change through apply_patch
  permissions::RunFilesSnapshot run_files;                  // the run files at the task's start
  std::optional<std::string> pinned_key;                    // of the pinned-files text last recorded
  std::optional<std::pair<std::string, std::string>> kept_map;  // kind and text of the map taken out
  std::optional<std::string> secret_read;                   // a secret file read with the person's leave
  fetch::FetchState fetch;                                  // the web pages the task read, its yes to the next
  bool map_given = false;                                   // the map went with a message of this task
  bool map_asked = false;                                   // the person asked for the map with the next message
  bool card_marked = false;                                 // the memories card went with a message
  // The project's memory notes, loaded at the start when the task keeps them,
  // and the notes about files already shown with a call's result (at most 5).
  std::optional<memory::MemoryNotes> memory_notes;
  std::set<std::uint64_t> file_notes_shown;
  std::vector<std::uint64_t> file_notes_order;

  // The folder's own files and the person's yes to them (cli/agent/trust).
  FolderTrust trust;                 // gathered at the start and again at each message
  bool project_trust = false;        // the task uses the folder's own files (every one pinned, or the yes)
  bool project_parts_loaded = false;  // the parts were gathered once since the start
  std::vector<std::pair<std::string, std::string>> notes_shown;  // label, text: told once while they hold
  ProjectMcp mcp_project;            // the project's .mcp.json and the yes to it
  std::shared_ptr<mcp::McpClientSet> mcp_clients;  // the task's MCP servers; none for a bare task
  std::vector<Skill> skills;         // the skills the task may use, gated by the trust answers
  SkillsPart skills_part;            // the set-aside skills, the message's uses, the waiting offer
  PluginsPart plugins;               // every plugin found, and the commands and views of the used ones

  // The record file; none: nothing is written for the task.
  std::optional<RecordFile> record_file;

  // What the turn keeps between the person's messages (cli/agent/turn/run.*).
  bool trust_told = false;
  bool permissions_unread_told = false;  // the start said the saved permissions weren't read
  std::vector<MessageMark> marks;
  // Two attempts at one message while they run and wait for the person's
  // choice (the task's attempt number and its earlier attempts are in `kept`).
  std::shared_ptr<TwoAttempts> two_attempts;
  std::optional<std::string> offered_message;  // an MCP prompt's text the person ran
  std::optional<std::string> skill_note;       // a skill's text for the next message
  std::vector<std::string> added;              // files the person added to the next message
  std::vector<AgentKind> agents;
  std::vector<std::string> agent_problems;  // what reading the helper kinds met besides them, as it said it
  std::vector<std::string> notes_used;        // ids of the memory notes the turn's steps were given
  std::vector<std::string> refused_commands;  // commands the person said no to in this turn
  std::vector<std::string> no_reasons;        // the person's words with a no in this turn, each once
  // The tools' shared view of the task: the project, the files seen, the pictures setting.
  tools::ToolContext workspace;
  // On reopen: the files the task's calls had seen, as its records say (the
  // path as recorded to the digest of the content seen); the runner starts from them.
  std::map<std::string, tools::Digest> seen_in_records;
  std::optional<std::string> pictures_yes_place;  // the place the person last let pictures go to
  std::shared_ptr<BackgroundCommandSet> background;  // the task's background commands
  // The sandbox's internet and the task's checkpoints (cli/agent/sandbox, cli/agent/checkpoints).
  std::shared_ptr<TaskInternetState> internet = std::make_shared<TaskInternetState>();
  std::optional<std::filesystem::path> package_cache;  // while the package sites are allowed
  // The command the gate kept in the sandbox because the package sites are
  // allowed, as the call gave it; taken by the note after the command ran.
  std::optional<std::string> pending_package_command;
  TaskCheckpoints checkpoints;

  // Helpers (cli/agent/sprout): the last helper number given, the count of what
  // may have changed the project (each tool call run, a command of the person's,
  // a wait with background commands running, files put back, two attempts
  // begun), the jobs whose reports stand, and sprout calls in a row that
  // brought only earlier reports.
  std::uint32_t sprout_counter = 0;
  std::optional<HelperCallMark> helper_call;  // set only while a writing helper's call runs
  std::uint64_t change_count = 0;
  std::map<std::string, DoneSproutJob> done_sprout_jobs;
  std::map<std::string, std::vector<HelperReportLinks>> helper_reports;  // by sprout call id
  // The reports of helpers the person named, by their message's text key:
  // the words never change, so the key holds through summaries and resumes.
  std::map<std::string, std::vector<HelperReportLinks>> named_helper_reports;
  std::uint64_t sprout_repeats = 0;
  std::uint64_t sprout_repeats_turn = 0;
  std::shared_ptr<SproutRunnerSlot> sprout_runner_slot = std::make_shared<SproutRunnerSlot>();
  // The host's way to another model at the task's place (none: it reaches no
  // other): the model's name as the place spells it and its client, or why not.
  std::function<Task<std::variant<std::pair<std::string, std::shared_ptr<ModelClient>>, std::string>>(
      std::optional<std::string> place, std::string model)>
      reach_model;
  // Kind name, a zero byte and the model it names: the model reached (none:
  // the task's), asked and told once.
  std::map<std::string, std::optional<std::pair<std::string, std::shared_ptr<ModelClient>>>> kind_model_table;

  // Long tasks: the person's goal, the tests after edits and the watch for going round in circles.
  GoalState goal;
  TestsState tests;
  StuckState stuck;
  // Plan mode's plan and the calls that wait for the person's answer.
  PlanState plan;
  WaitState wait;
  // What a kept task carries that this build's commands don't change (set when it reopens).
  KeptExtras kept;
  // Commits and pull requests from the session (cli/agent/commit).
  std::uint32_t commits_made = 0;                   // each commit counts as one change of the task
  std::optional<std::uint64_t> verified_at_change;  // the change count when the verify skill last passed
  std::optional<std::string> pr_draft_written;      // the pull request's draft as last written for this task
  bool pr_draft_edited = false;                     // the person changed that draft once: their words stay

  // The host.
  EventSink event_sink;
  // Where the pieces of the task's own steps go as they arrive (null: nowhere):
  // the host's, for an answer shown while it is written. Summaries, helpers and
  // side steps keep theirs to themselves.
  std::shared_ptr<const StepEventSink> step_events;
  // Whether the host reads the step's Context and ContextMap events (each
  // lists every part): a run printed in lines shows neither, so none is made.
  bool context_events = true;
  std::shared_ptr<TurnInbox> steer = std::make_shared<TurnInbox>();
  std::shared_ptr<ToolCallRunner> tool_runner;  // null: calls are answered as not run
  TurnSleep retry_sleep = turn_sleep_real();
};

/// Hands one event to the host's sink as it is; returns when the sink returns.
void turn_emit(TurnState& state, Event event);
/// Tells the host of one change of a file and keeps its path, in order, in
/// `changed_in_order`.
void turn_tell_change(TurnState& state, events::Edit edit);

/// Writes one record line of `kind` when the task's record file is open and
/// drops any write error; without a record file the fields are dropped. While
/// a writing helper's call runs, a line without "helper" gets the helper's number.
void turn_record(TurnState& state, std::string_view kind, json::Json fields);

/// Sets the task's mode; go without a sandbox for the task's commands sets ask
/// instead, with the sandbox's words as an info note.
void turn_set_mode(TurnState& state, TaskMode mode);
/// Runs a command of tovrin code's own through the task's tool runner, at the
/// task's current step; without a runner, the outcome is marked not started.
Task<ToolOutcome> turn_run_own_command(TurnState& state, std::string command, std::chrono::seconds limit,
                                       StopSignal stop);

/// The credits left of the budget, never below 0.
std::uint64_t turn_credits_left(const TurnState& state);

}  // namespace tovrin::agent
