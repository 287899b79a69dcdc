// The transcript of a tovrin code session: its 43 kinds of item and the
// painter that turns one item into the lines a terminal shows at a width. The
// painter is a pure function: it reads the item, keeps nothing, and every
// outside text it shows passes through the one cleaner first.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "cli/agent/runner/cards.hpp"
#include "cli/tui/doctor/doctor_report.hpp"
#include "cli/tui/transcript/attempts_cards.hpp"
#include "cli/tui/transcript/away_words.hpp"
#include "cli/tui/transcript/task_cards.hpp"
#include "cli/tui/transcript/transcript_layout.hpp"

namespace tovrin::tui {

/// A thing a turn changed besides files, with what changed in it.
struct ChangedThing {
  std::string name, what;
};
enum class TestsRun : std::uint8_t { Passed, Failed, NotRun };

struct YourMessageItem {
  std::string text;
  bool joined = false;  // sent while a turn worked, and joined it
};
struct EarlierExchangeItem {
  std::string text;    // the person's message from before a resume
  std::string answer;  // the answer to it, Markdown
};
struct ReplyItem {
  std::string text;  // Markdown
  std::optional<StepStamp> stamp;
};
struct ReadCallItem {
  std::vector<std::string> names;
  std::optional<StepStamp> stamp;
};
struct FileWriteItem {
  std::string path;
  bool new_file = false;
  std::uint64_t added = 0, removed = 0;
  std::vector<ChangeLine> excerpt;
  std::optional<StepStamp> stamp;
};
struct McpCallItem {
  std::string text;
  std::optional<StepStamp> stamp;
  std::string server;                                          // the server the calls went to
  std::vector<std::pair<std::string, std::uint64_t>> calls;  // its calls counted by tool
};
struct CallNotDoneItem {
  std::string label;   // the tool's gutter word
  std::string target;  // may be empty
  bool not_run = false;
  std::string reason;  // may be empty
  std::optional<StepStamp> stamp;
};
struct CommandRunItem {
  std::string command;
  bool tests = false;
  bool in_sandbox = false;
  bool timed_out = false;
  bool stopped = false;
  std::optional<std::int32_t> exit_code;  // none when a signal ended it
  double duration = 0;                    // seconds
  std::uint64_t lines_before = 0;
  std::vector<std::string> tail;
  std::optional<StepStamp> stamp;
};
struct BackgroundCommandItem {
  std::string name, command;
  std::optional<std::string> outcome;  // none while it runs
  bool in_sandbox = false;
  double duration = 0;
  std::uint64_t count = 0;  // lines before the tail once ended; lines after the shown ones while running
  std::vector<std::string> lines;
  std::optional<StepStamp> stamp;
};
struct HelperResultItem {
  std::uint32_t number = 0;
  std::string task;
  std::string outcome;  // "done", "steps", "budget", "stopped", anything else a failure
  std::string report;   // Markdown
  std::uint32_t steps = 0;
  bool no_cost = false;
  std::uint64_t cost = 0;
};
struct PlanStep {
  std::string text;
  std::string state;  // "now", "done", anything else still to do
};
struct PlanStepsItem {
  std::vector<PlanStep> steps;
  std::optional<StepStamp> stamp;
};
struct QuestionCardItem {
  agent::runner::CallCard card;
  std::uint8_t flag = 0;  // 1 when the session's commands run in the sandbox
};
struct DimNoteItem {
  std::string text;
};
struct StampedNoteItem {
  std::string text;
  std::optional<StepStamp> stamp;
};
struct AwayNoteItem {
  AwaySummary away;
};
struct StopItem {
  std::string text;
};
struct TurnDoneItem {
  std::uint64_t files_changed = 0;
  TestsRun tests = TestsRun::NotRun;
  std::uint32_t steps = 0;
  std::uint64_t micro_credits = 0;
  bool free_place = false;
  std::uint64_t micro_dollars = 0;
  std::uint64_t seconds = 0;
  std::vector<ChangedThing> changed;
};
struct TurnEndedItem {
  std::string headline;
  std::uint32_t steps = 0;
  std::uint64_t micro_credits = 0;
  bool free_place = false;
  std::uint64_t micro_dollars = 0;
  std::uint64_t seconds = 0;
  bool changes_stay = false;
  std::vector<ChangedThing> changed;
};
struct PlanApprovalItem {};
enum class TrustState : std::uint8_t { New, Changed, Unchanged };
enum class TrustKind : std::uint8_t { Rules, Import, Skill, Helper, Hooks, Mcp, Plugin, Script, Check };
struct TrustEntry {
  std::string name;
  std::uint64_t count = 0;
  TrustState state = TrustState::New;
  TrustKind kind = TrustKind::Rules;
};
struct TrustQuestionItem {
  std::vector<TrustEntry> entries;
};
struct WholeOutputItem {
  std::string command, output;
};
struct MemoryRow {
  std::uint64_t number = 0;
  std::string scope, text;
};
struct MemoryListItem {
  std::vector<MemoryRow> memories;
};
struct GoneBackItem {
  std::uint64_t message_number = 0;
  std::string message_text;
};
struct TreeEntry {
  std::string name, detail;
};
struct TreeViewItem {
  std::string heading;
  std::vector<TreeEntry> entries;
};
struct TaskDiffItem {
  std::string diff;  // a unified diff in git's form
};
struct EditDiffItem {
  std::string path;
  std::vector<ChangeLine> lines;
};
struct KeyBindingRow {
  std::string key, action;
  bool yours = false;  // from the person's keys.json
};
struct HelpAndKeysItem {
  std::vector<KeyBindingRow> bindings;
  std::vector<std::string> notes;
  std::vector<std::string> action_names;
};
struct WordsListItem {
  std::vector<std::string> lines;
};
struct UndoRedoItem {
  bool redo = false;
  std::vector<std::string> done, conflicts;
};
enum class HeaderMode : std::uint8_t { Plan, Ask, Go };
struct SessionHeaderItem {
  std::string folder;
  std::string place;  // a place key
  std::string model, thinking;
  HeaderMode mode = HeaderMode::Ask;
  std::uint64_t budget = 0;
  bool balance_known = false;
  std::uint64_t balance = 0;
  bool first_time = false;
  bool compact = false;
};
struct ReportStepRow {
  std::uint32_t step = 0;
  std::string who;
  std::uint64_t cost = 0;
  std::uint64_t read = 0, written = 0, thinking = 0;
  std::optional<std::uint64_t> entry;
};
enum class LedgerState : std::uint8_t { Checked, Pending, Failed };
struct LedgerRecordRow {
  std::uint64_t entry = 0;
  LedgerState state = LedgerState::Pending;
  std::uint64_t count = 0;  // checked
  std::string reason;       // failed
};
struct TaskReportItem {
  std::string task_name;
  std::vector<std::string> files_changed;
  std::vector<ReportStepRow> steps;
  std::vector<LedgerRecordRow> ledger;
};
struct ModelRow {
  std::string name;
  std::optional<std::string> heading;
  bool current = false;
  bool window_known = false;
  std::uint32_t window = 0;
  std::vector<std::string> details;
};
struct ModelListItem {
  std::string place;
  std::vector<ModelRow> models;
};
struct PublicQuestionItem {
  std::string place;
  std::uint64_t messages = 0;
  std::vector<std::string> files_read;
  bool printed = false;
  std::uint64_t tokens = 0;
  std::string model;
  std::uint64_t next_cost = 0, left = 0, budget = 0;
  std::optional<std::uint64_t> balance;
  std::uint64_t memories = 0;
};
struct ModelSwitchItem {
  std::string model, place;
  bool moved = false;
  std::optional<std::string> price;
  bool is_public = false;
  std::optional<std::string> not_served;
  bool tools_changed = false;
  std::vector<std::string> tools, missing_tools;
  std::uint32_t window = 0;
  std::uint64_t conversation = 0, clear_threshold = 0, summarise_threshold = 0;
  std::uint64_t memories_left_out = 0;
  std::vector<std::string> notes;
};
enum class StatusBilling : std::uint8_t { None, ProviderKey, ProviderKeyDollars };
enum class StatusMode : std::uint8_t { PlanMode, AskFirst, GoAhead };
enum class FolderTrust : std::uint8_t { NoOwnFiles, Trusted, NotTrusted };
struct StatusMcpServer {
  std::string name;
  bool started = false;
  std::uint64_t tools = 0;
};
struct StatusViewItem {
  StatusBilling billing = StatusBilling::None;
  std::uint64_t micro_dollars = 0;
  std::optional<std::string> task_name;
  std::string model, thinking, place;
  bool is_public = false;
  StatusMode mode = StatusMode::AskFirst;
  std::uint32_t window = 0;
  std::uint64_t conversation = 0;
  std::uint64_t spent = 0, budget = 0;
  std::uint64_t permissions = 0;
  FolderTrust folder_trust = FolderTrust::NoOwnFiles;
  std::vector<StatusMcpServer> mcp_servers;
  std::uint64_t mcp_waiting = 0;
  std::vector<std::string> skills;
};
struct TaskListRow {
  std::uint64_t number = 0;
  std::string name;
  std::uint64_t steps = 0;
  std::uint64_t cost = 0;
  std::uint64_t started_ms = 0;
  bool current = false;
};
struct TaskListItem {
  std::optional<std::string> query;
  std::uint64_t matches = 0;
  std::vector<TaskListRow> tasks;
  std::uint64_t older = 0;
};
struct DoctorReportItem {
  std::vector<DoctorFinding> findings;
};
struct InfoSheet {
  std::string label, text;
  std::vector<std::pair<std::string, bool>> lines;  // text, dim
};
struct DiagramItem {
  std::string source;  // Mermaid
};
/// The lines a card's own painter draws at a width. The transcript calls it
/// at the width it paints at, so the card is as wide as the items around it.
using LinesAtWidth = std::function<std::vector<WrappedLine>(std::size_t width)>;
/// The review pane and the live check and skill lines are drawn by their own
/// painters (above the transcript's room); the item carries the painter with
/// its record.
struct ReviewPaneItem {
  LinesAtWidth lines;
};
struct AttemptEntry {
  AttemptsCard card;
};
struct TaskCardItem {
  TaskCard card;
};
struct CheckSkillLinesItem {
  LinesAtWidth lines;
};

/// One entry of a session's transcript; the alternative's index is its tag.
using TranscriptItem =
    std::variant<YourMessageItem, EarlierExchangeItem, ReplyItem, ReadCallItem, FileWriteItem, McpCallItem,
                 CallNotDoneItem, CommandRunItem, BackgroundCommandItem, HelperResultItem, PlanStepsItem,
                 QuestionCardItem, DimNoteItem, StampedNoteItem, AwayNoteItem, StopItem, TurnDoneItem, TurnEndedItem,
                 PlanApprovalItem, TrustQuestionItem, WholeOutputItem, MemoryListItem, GoneBackItem, TreeViewItem,
                 TaskDiffItem, EditDiffItem, HelpAndKeysItem, WordsListItem, UndoRedoItem, SessionHeaderItem,
                 TaskReportItem, ModelListItem, PublicQuestionItem, ModelSwitchItem, StatusViewItem, TaskListItem,
                 DoctorReportItem, InfoSheet, DiagramItem, ReviewPaneItem, AttemptEntry, TaskCardItem,
                 CheckSkillLinesItem>;
static_assert(std::variant_size_v<TranscriptItem> == 43);

/// The lines that show the item at `width` columns, in order: a blank line
/// first (but for a dim note and the session header), then the item. Never
/// fails, for any item and any width, 0 included; every item gives at least
/// one line. Every span's text is free of control characters. Pure; any thread.
std::vector<WrappedLine> transcript_paint(const TranscriptItem& item, std::uint16_t width);

/// A reply's Markdown laid out before its item is painted, as the reply's item
/// lays it out at `width` columns (the screen lays a long streamed reply out
/// once the model's step has ended, while the turn's answer is on its way).
struct ReplyLayout {
  std::string text;
  std::uint16_t width = 0;
  std::vector<SpanLine> lines;
};
ReplyLayout reply_layout_ahead(std::string text, std::uint16_t width);
/// As above; a reply whose text and width are those of `ahead` takes its laid
/// out lines (leaving `ahead` empty) instead of laying its Markdown out again.
/// The lines are the same either way.
std::vector<WrappedLine> transcript_paint(const TranscriptItem& item, std::uint16_t width, ReplyLayout* ahead);

/// The width line mode paints at.
inline constexpr std::uint16_t kLineModeWidth = 100;
/// The item painted at 100 columns as line mode prints it: one text per line,
/// no colours.
std::vector<std::string> transcript_line_mode_text(const TranscriptItem& item);

/// The question or permission card's lines (`sandbox_on`: the session's
/// commands run in the sandbox).
std::vector<WrappedLine> card_draw(const agent::runner::CallCard& card, bool sandbox_on, std::size_t width);

/// The asker line under a question card: who asks, in words, as an indented
/// block; nothing when there is no one to name.
std::vector<WrappedLine> card_asker_line(std::size_t width, std::string_view said);


}  // namespace tovrin::tui
