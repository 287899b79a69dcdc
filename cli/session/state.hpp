// The screen side of one code session: everything the screen draws and the
// keys work on. Owned by the screen's thread alone; the worker changes it only
// through the events the screen applies one at a time. The full-screen loop and
// the line-mode loop both build it with `session_state_new`.
#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <unordered_map>
#include <variant>
#include <string>
#include <utility>
#include <vector>

#include "base/error.hpp"
#include "cli/agent/tools/context.hpp"
#include "cli/agent/turn/event.hpp"
#include "cli/tui/live/live_state.hpp"
#include "cli/tui/review/two_attempts.hpp"
#include "cli/session/completion_rows.hpp"
#include "cli/session/hidden_chars.hpp"
#include "cli/session/key_bindings.hpp"
#include "cli/session/live_words.hpp"
#include "cli/session/messages.hpp"
#include "cli/session/page_facts.hpp"
#include "cli/tui/transcript/transcript.hpp"

namespace tovrin::tui::rozadu {

/// How the last turn stands.
enum class TurnStage : std::uint8_t { Idle, Running, Done, Stopped, Failed };

/// The usage of a model step, waiting to be shown with the next entry.
struct StepUsageShown {
  std::optional<std::string> where;  // where the step ran, only when that changed
  std::uint64_t credits = 0;
  std::uint64_t micro_dollars = 0;
  std::uint32_t first_step = 0, last_step = 0;
  bool free = false;
};

/// A message typed while a turn works, waiting to join it.
struct QueuedMessage {
  std::string sent, shown, give_back;
};

/// One step of the task as the screen counts it.
struct StepRecord {
  std::string where;
  std::uint64_t credits = 0;
  std::uint32_t number = 0;
  std::optional<std::uint64_t> entry;
  agent::StepTokens tokens;  // what the step read, wrote and thought
  std::string who;           // who answered, in short words (the report's column)
};

struct HelperRow {
  std::string name, words;
  std::optional<std::string> task;
  std::uint64_t credits = 0;
  std::uint32_t number = 0;
  bool live = false;
  std::uint32_t step = 0;  // 0 before its first step
};

/// Reading calls gathered since the last other entry.
struct StepGroup {
  std::vector<std::string> lines;
  std::optional<StepUsageShown> usage;
};

/// One server's MCP calls gathered since the last other entry.
struct McpGroup {
  std::string server, first_text;
  std::uint64_t listed = 0;
  std::vector<std::pair<std::string, std::uint64_t>> calls;
  std::optional<StepUsageShown> usage;
};

/// The card waiting for the person's answer.
struct ShownCard {
  std::string live_word;  // the live word on screen when it came, put back after the answer
  CallCard card;          // the innermost card
};

/// The comment the person adds to a card's answer. While it has the focus the
/// typing area edits it, and the typing area's own text waits here.
struct CardCommentField {
  std::string text;
  std::string saved_text;
  std::optional<std::size_t> saved_cursor;
  bool focus = false;
};

/// What `/copy` may copy.
struct Copyable {
  enum class Kind : std::uint8_t { Answer, Code, Output };
  Kind kind = Kind::Answer;
  std::string text, language;
  std::optional<std::uint32_t> step;
  std::string command;  // of an output: the command that wrote it
};

/// Where the turn started, to count what it did.
struct TurnStart {
  std::uint64_t at = 0, spent = 0, calls = 0, micro_dollars = 0;
  std::size_t steps = 0;
};

/// A long paste folded into one placeholder of the typing area.
struct PastedText {
  std::string text;                    // the whole paste, line ends made "\n"
  std::vector<HiddenSpan> hidden_runs;  // without their offsets
  std::size_t lines = 1, chars = 0;
};
/// One run of hidden characters of a short paste, kept as one placeholder.
struct HiddenLabel {
  HiddenSpan run;
};
/// A picture that goes with the message, as the picture reader made it ready.
struct AttachedPicture {
  tools::Picture picture;
};
using PasteEntry = std::variant<PastedText, HiddenLabel, AttachedPicture>;

class ProjectFileList;

/// The candidates the last Tab found, shown while the typing area still
/// holds the text they were found for.
struct TabCompletions {
  std::string text;
  std::vector<CompletionRow> items;
};

/// A search of the earlier lines sent (Ctrl+R).
struct MessageSearch {
  std::optional<std::size_t> match;  // the index in `input_history` of the line shown
  std::string words;
  std::string saved;  // the typing text when the search began
};

/// The typing area's text and cursor at one moment.
struct TypingSnapshot {
  std::string text;
  std::optional<std::size_t> cursor;
};

/// How long a step has waited on a silent model, for the wait notes.
struct WaitTracker {
  std::optional<std::uint64_t> last_message_ms;  // the last worker message, or when the wait began
  std::optional<std::uint64_t> marked_ms;        // the last notice of the turn's own (a retry's)
  std::uint64_t notes_told = 0;                  // in the current step
  std::uint32_t step = 0;
  bool waiting = false;
};

struct SessionState {
  /// The settings the session follows with their values now, in a fixed
  /// order; replaced whole by `settings_rows_refresh`.
  std::vector<SettingRow> settings_rows;
  // What the launch gave.
  std::string ready_label, place_key, model_name, project_folder;
  std::uint64_t budget_raise_micro_credits = 1'000'000;
  bool launch_flag = false;
  bool keys_from_terminal = false;  // the line loop's keys come from a person at a terminal
  std::optional<std::string> waiting_message;
  // A skill or plugin command line the worker found: run once nothing waits,
  // with `running_deferred` set while the runner runs it.
  std::optional<std::string> extension_command;
  bool running_deferred = false;
  bool report_armed = false;                 // /report waits for the check of its entries
  std::optional<std::string> sign_in_page;  // the last sign-in page the worker opened
  // A first message to try, from the folder's files; shown while the task has no name yet.
  std::optional<std::string> suggestion;
  // The plugins, their commands and views, as the worker last read them.
  SessionExtensions extensions;

  // Clocks (ms since 1970, or the loop's clock).
  std::optional<std::uint64_t> live_since, last_event_at, last_note_at, last_edit_at;

  // The typing area.
  std::string typing_text;
  std::optional<std::size_t> typing_cursor;
  bool just_sent = false;
  std::vector<std::string> input_history;  // no "/connect" line goes in
  std::optional<std::size_t> history_pos;  // the earlier line shown while browsing with Up and Down
  std::optional<std::string> history_file;  // where each line sent is added, when set
  std::optional<MessageSearch> message_search;
  std::function<std::string(std::string_view)> history_seal;
  std::function<Result<std::string>()> watch_page;  // /watch's starter, when the screen has one
  bool watch_open = false;
  bool web_hint_given = false;  // the hint that /watch shows a web page was given
  std::function<std::string(std::string_view)> short_model_name;  // a model's id in short, when the launcher gives it
  // Reads the clipboard's picture for Ctrl+V, where the system offers a reader:
  // its bytes, nothing when it holds none, or why it couldn't be read.
  std::function<Result<std::optional<std::string>>()> clipboard_picture;
  std::uint64_t key_count = 0;             // every key press of the session
  std::string cut_buffer;
  std::uint64_t cut_key_count = 0;  // the key count of the last cut
  std::optional<std::uint8_t> cut_direction;  // of the last cut: 0 backward, 1 forward
  std::vector<TypingSnapshot> typing_undo;    // at most 100
  std::optional<char32_t> undo_last_char;     // the last plain character typed
  bool undo_skip_next = false;
  std::optional<TypingSnapshot> put_aside;
  std::optional<std::uint64_t> last_esc_at;
  std::uint64_t burst_last_at = 0;  // the last key counted toward a typing burst
  std::uint32_t burst_count = 0;
  bool key_again = false;  // the key that ended the plan choice goes through session_key once more
  KeyBindings key_bindings = key_bindings_default();
  std::optional<std::string> keys_file;  // keys.json's path, read again by /keys
  std::uint16_t screen_rows = 24;
  std::uint16_t screen_columns = 80;
  // Pastes and hidden characters standing in the typing area as placeholders
  // (U+100000 plus the entry's number).
  std::unordered_map<std::uint32_t, PasteEntry> paste_table;
  std::uint32_t next_paste_number = 0;
  std::optional<std::uint64_t> last_paste_ms;
  // The completion menu under the typing area, Tab's list, and what the
  // menu's numbered and "@" rows are made from.
  std::size_t menu_selected = 0;
  bool menu_closed = false;  // Esc closed it until the text changes
  std::optional<TabCompletions> tab_completions;
  std::shared_ptr<ProjectFileList> project_files;  // walked off the screen's thread
  std::uint64_t project_files_seen = 0;           // the walk the screen last drew
  std::vector<ModelChoice> models_here;
  // Set after a bare /connect PROVIDER: the next Enter hands the typed text
  // over as that provider's key, shown meanwhile only as dots.
  std::optional<std::string> key_prompt;
  std::vector<ResumeChoice> earlier_tasks;
  std::vector<std::string> your_messages;
  // Going back to one of the person's messages: the message, the question that
  // waits (2 put the files back?, then 1 or 0 keep this task or fork, with the
  // files back or not; 255 none) and the time from which its keys count.
  std::uint64_t going_back_target = 0;
  std::uint8_t going_back_stage = 255;
  std::uint64_t attempt_keys_from = 0;
  // Two attempts at one message: the plan that waits for its yes, each
  // attempt's row while they run, and the choice once they are compared.
  std::optional<TryOffer> attempts_run_question;
  std::vector<AttemptLine> attempt_rows;
  std::optional<review::TwoAttemptsState> attempts_waiting;  // two finished attempts, compared, waiting for a choice
  std::vector<AgentChoice> session_agents;
  AgentsData agents_data;                       // the agents screen's list, as the worker last sent it
  std::vector<AgentEditorMessage> agents_made;  // the agents commands' answers the screen hasn't taken yet
  // A text the screen itself put into the typing area (such as "/resume "
  // when a list arrives): Esc or a "/" takes it away again while it stands.
  std::optional<std::string> autofill_text;
  std::vector<std::string> mcp_started_here;  // MCP servers a typed name started, once a session each
  std::optional<std::uint32_t> tour_page;  // the first-run tour's page while it shows
  std::optional<std::string> tour_home;    // the home folder of its marker

  // The transcript, and what line mode still has to print of it.
  std::vector<TranscriptItem> transcript;
  std::vector<TranscriptItem> print_list;
  bool transcript_dirty = false;

  // Live parts of the running turn.
  std::string reply_text, thinking_text;
  std::string running_output;  // the last lines of the running command's output, for the full screen's tail
  bool full_screen = false;    // the full screen shows output in its tail, not in the notice
  std::vector<CallDraft> call_drafts;
  std::string live_word;
  std::optional<std::string> notice;
  bool notice_sticky = false, notice_from_progress = false;
  bool notice_trouble = false;  // the notice tells of a failure or a refusal
  TurnStage turn_state = TurnStage::Idle;
  std::uint64_t done_clock = 0;
  bool job_running = false;  // work of the worker's (a side job, a message's) is under way until it reports its end
  bool own_command_running = false;
  std::optional<bool> retry_rate_limited;
  std::uint64_t retry_until = 0;
  std::optional<StepGroup> step_group;
  std::optional<McpGroup> mcp_group;
  std::optional<StepUsageShown> pending_usage;
  std::vector<HelperRow> helpers;
  std::optional<std::pair<std::uint32_t, std::string>> watched_helper;

  // Cards and questions.
  std::uint64_t cards_seen = 0;
  std::optional<ShownCard> card_shown;
  std::uint64_t card_keys_from = 0, card_guard_until = 0;
  std::optional<char> card_held_letter;
  bool card_words_mode = false;
  std::optional<std::string> card_saved_draft;
  std::optional<CardCommentField> card_comment;
  bool refusal_words_sent = false;
  std::vector<std::string> paths_seen_in_card;
  bool answer_from_window = false;           // set only while the watch page's answer is applied
  std::vector<std::string> window_comments;  // the watch page's comments, for the next message
  std::optional<std::vector<TrustRow>> trust_ask;
  std::uint64_t trust_guard_until = 0;
  // The full screen holds the trust question back until its guard time has
  // passed, so that it is drawn only once a key answers it.
  bool trust_held = false;
  std::optional<std::string> plan_choice;
  std::uint64_t plan_guard_until = 0;
  std::optional<std::string> plan_file;  // where the task wrote the plan waiting for an answer
  std::optional<std::string> plan_text;  // that file as it was read back right after it was written

  // Queues.
  std::vector<QueuedMessage> queued_messages;
  std::uint64_t joined_count = 0;
  std::vector<SessionCommand> outbox;  // line mode sends it; the full screen takes it as its action list
  std::vector<SessionCommand> immediate;  // copies the full screen carries out before it draws
  std::optional<review::ReviewData> review_to_open;  // the worker's review, for the full screen to open

  // The task and its place.
  std::string task_id;
  std::optional<std::string> task_name, first_message;
  std::vector<StepRecord> step_list;
  std::string thinking_level;
  std::uint8_t mode = 1;
  std::uint64_t budget_micro = 0, spent_micro = 0, estimate_micro_dollars = 0;
  std::optional<std::uint64_t> balance_at_start;  // the person's credits when the task began, millionths
  std::uint32_t context_window_tokens = 0;
  std::uint64_t context_used_tokens = 0;
  ContextLimits context_limits;
  std::string place_label, model_label;
  std::optional<std::string> where_text;
  std::optional<worker_events::PlaceFacts> place_facts;
  worker_events::TaskCounts task_counts;
  worker_events::TaskLists task_lists;
  worker_events::RulesFiles rules_files;
  bool rules_files_seen = false;  // the worker has listed them (it does once the task starts)
  // The goal the task works toward, as the worker and the turn report it:
  // its command, how its last failing check ended ("exit 1"), and the failures
  // counted (1 when the goal's first check failed, 0 when a turn set it).
  struct GoalShown {
    std::string command;
    std::optional<std::string> failure;
    std::uint32_t count = 0;
  };
  std::optional<GoalShown> goal;
  // The pull request's push, offered until a key answers it (from `offer_keys_from`).
  struct PushOffer {
    std::vector<std::string> hooks;
    std::optional<std::string> never;
    std::string draft;
  };
  std::optional<PushOffer> push_offer;
  std::uint64_t offer_keys_from = 0;
  // The review's plan, offered until a key answers it: whether it is the security check's.
  std::optional<bool> review_offer;
  // What the push or the review offer asks, for the status line while either waits.
  std::optional<FinishOffer> finish_offer;
  // The skill prompts, each waiting for a key (from `skill_keys_from`): the
  // offer to draft a skill, the draft in its file, a fix to a skill.
  struct SkillOfferShown {
    std::string name;
    bool charges = false;
    std::uint64_t cost_micro = 0;
  };
  std::optional<SkillOfferShown> skill_offer;
  struct SkillDraftShown {
    std::string name, path;
  };
  std::optional<SkillDraftShown> skill_draft;
  struct SkillFixShown {
    std::string name, why;
    std::vector<std::string> commands;  // the commands after which the task passed
  };
  std::optional<SkillFixShown> skill_fix;
  std::uint64_t skill_keys_from = 0;
  bool sandbox_available = false;
  std::uint8_t picture_support = 0;
  bool model_flag = false;

  // What the turn's events keep.
  std::uint32_t step_number = 0;
  std::uint64_t calls_count = 0;
  std::optional<std::string> running_call_id;
  std::map<std::string, std::pair<std::string, std::string>> calls_by_id;  // id: label, tool
  std::string last_answer;
  std::deque<Copyable> copyables;
  std::vector<std::string> changed_files, task_changed_files, turn_files;
  std::optional<bool> tests_passed;
  std::vector<std::pair<std::string, std::string>> background_jobs;  // id, command
  std::optional<std::string> note_key;
  std::vector<agent::PlanStep> plan_steps;
  bool plan_proposed = false;
  bool disclosures_hidden = false;  // the full-screen loop shows the opening entry instead
  std::optional<agent::events::Context> context_facts;
  TurnStart turn_start;
  WaitTracker wait_tracker;

  // What /config, /sandbox and /privacy read of the launch.
  PageFacts pages;
  std::optional<std::string> home_folder;  // tovrin's home, where /feedback writes its report
  std::string program_version;
  std::map<std::string, std::uint64_t> background_started;  // a background command's id: when it started (ms)

  // The prompt view: the worker's newest picture for the open view, the
  // result ids of the parts as last numbered (none: not shown yet), and the
  // part /prompt N chose.
  std::optional<worker_events::ViewUpdate> prompt_arrived;
  std::optional<std::vector<std::optional<std::string>>> prompt_numbered;
  std::optional<std::uint64_t> prompt_chosen;

  // What the full screen draws: the live facts, brought up to date from the
  // fields above (`session_live_facts_refresh`) on every pass that changed
  // something, and the status line's text.
  LiveFacts live;
  std::optional<std::string> status_line_text;
};

/// A new state: the three texts, the task's facts as the worker opened it, and
/// the launch flag; every list empty and nothing waiting.
SessionState session_state_new(std::string ready_label, std::string place_key, std::string model_name,
                               const StatusFacts& facts, bool launch_flag);

/// Adds an entry at the end of the transcript (and to what line mode prints),
/// after closing the MCP group and the step group still being gathered.
void session_push_item(SessionState& state, TranscriptItem item);

using agent::runner::item_follow_link;
/// Turns an open MCP group into its entry.
void mcp_group_close(SessionState& state);
/// Closes the MCP group, then pushes an open step group as its entry.
void step_group_close(SessionState& state);
/// A dim line of what the person answered or did.
void session_push_answer_line(SessionState& state, std::string text);
/// Drops the card shown unanswered (its turn ended), and its comment field
/// with it: a comment being written gives the typing area its text back.
void card_shown_drop(SessionState& state);
/// The text as the typing area's whole text, the cursor at its end.
void typing_area_set(SessionState& state, std::string text);
/// Appends a command to the outbox; a batch goes as one entry.
void session_queue_command(SessionState& state, SessionCommand command);
/// Sets the one line under the typing area.
void session_notice(SessionState& state, std::string text, bool sticky = false);
/// Sets the notice of a failure or a refusal.
void session_notice_trouble(SessionState& state, std::string text);

/// Brings `state.live` up to date with the rest of the state: the run state,
/// what waits, the session's facts, helpers, queue, notice, streamed texts and
/// the typing area. The window's height and the keys' facts are the loop's.
void session_live_facts_refresh(SessionState& state);
/// Fills the facts of what the session works on now: the activity word and
/// its start, and a retry's or a rate limit's wait while the turn runs.
void session_wait_facts(const SessionState& state, LiveFacts& facts);

/// Applies one event of the worker; `now_ms` is the wall clock, `clock` the
/// loop's own time (0 in line mode), kept with a turn that ends done.
void session_apply_worker_event(SessionState& state, WorkerEvent event, std::uint64_t now_ms, std::uint64_t clock);
/// Applies one event of the running turn.
void session_apply_turn_event(SessionState& state, const agent::Event& event, std::uint64_t now_ms,
                              std::uint64_t clock);

/// Whether the session is working now: a turn runs, or the work a message
/// started has not closed yet.
bool session_working(const SessionState& state);
/// The notice of a stop the person asked for, by Esc or from the window: on the
/// public network it says what's written so far is paid for.
std::string stopping_notice(const SessionState& state);

}  // namespace tovrin::tui::rozadu
