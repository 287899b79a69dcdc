// What a turn tells its host (`Event`, 30 kinds, and its one JSON line form),
// and what it asks the person through the host (`HostQuestion`, `HostAnswer`).
// The turn never draws and never reads a key: every host (the terminal's
// worker, an editor, a run without a screen) sees the task only through these.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "base/error.hpp"
#include "base/json.hpp"
#include "base/runtime.hpp"
#include "cli/agent/run/card_question.hpp"

namespace tovrin::agent {

/// A value held behind one owned pointer, copied deeply: keeps a large member
/// from making every event as large as itself. Never empty unless moved from.
template <class T>
class Box {
 public:
  Box() : p_(std::make_unique<T>()) {}
  Box(T value) : p_(std::make_unique<T>(std::move(value))) {}  // NOLINT: implicit on purpose
  Box(const Box& other) : p_(std::make_unique<T>(*other)) {}
  Box(Box&&) noexcept = default;
  Box& operator=(const Box& other) {
    if (this != &other) p_ = std::make_unique<T>(*other);
    return *this;
  }
  Box& operator=(Box&&) noexcept = default;
  T& operator*() { return *p_; }
  const T& operator*() const { return *p_; }
  T* operator->() { return p_.get(); }
  const T* operator->() const { return p_.get(); }
  bool operator==(const Box& other) const { return *p_ == *other.p_; }

 private:
  std::unique_ptr<T> p_;
};

/// The tokens one model step read, wrote and spent thinking.
struct StepTokens {
  std::uint64_t read = 0;
  std::uint64_t written = 0;
  std::uint64_t thinking = 0;
  bool operator==(const StepTokens&) const = default;
};

/// One part of what a step reads, as recorded and shown.
struct ContextPart {
  std::string kind;
  std::string label;
  std::uint64_t tokens = 0;
  std::optional<std::uint32_t> step;
  std::optional<std::string> id;
  bool operator==(const ContextPart&) const = default;
};

/// A link a page or a report points to: its words and its address.
struct PageLink {
  std::string text;
  std::string url;
  bool operator==(const PageLink&) const = default;
};

/// One part of what a step sends, as the context map shows it.
struct ContextMapPart {
  std::string key;
  std::string kind;
  std::string label;
  std::uint64_t tokens = 0;
  std::optional<std::uint32_t> step;
  std::optional<std::string> call;
  std::optional<std::string> path;
  std::optional<std::string> lines;
  std::optional<std::string> url;
  bool pinned = false;
  bool dropped = false;
  bool cleared = false;
  bool is_new = false;  // "new": the turn has not shown this key before
  std::vector<PageLink> links;  // a helper's report: the web pages it points to
  bool operator==(const ContextMapPart&) const = default;
};

/// One of the project's own files that runs code, as the trust event lists it.
struct TrustItem {
  std::string kind;  // "rules", "import", "skill", "helper", "hooks", "mcp", "plugin", "script", "check"
  std::string path;
  std::optional<std::string> skill;
  std::string state;  // "new", "changed" or "pinned"
  std::optional<std::string> plugin;
  std::optional<std::string> server;
  bool operator==(const TrustItem&) const = default;
};

/// A page the web-page tool finished.
struct WebRead {
  std::string asked;
  std::string url;
  std::string site;
  std::string title;
  std::string status;
  std::string kept;
  std::vector<PageLink> links;
  std::string how;
  std::string decision;
  std::optional<std::string> agent;  // the helper that read the page
  std::optional<std::string> from;
  std::uint64_t bytes = 0;
  std::uint64_t ms = 0;
  std::uint64_t kept_tokens = 0;
  std::uint32_t step = 0;
  bool again = false;
  bool skipped = false;
  bool operator==(const WebRead&) const = default;
};

/// One line of an edit's diff: kind is one character ("+", "-", " ", …).
struct EditLine {
  char kind = ' ';
  std::optional<std::uint64_t> number;
  std::string text;
  bool operator==(const EditLine&) const = default;
};

struct RunFileEntry {
  std::string path;
  std::string runs;
  bool operator==(const RunFileEntry&) const = default;
};

struct PlanStep {
  std::string step;
  std::string state;  // "next", "now" or "done"
  bool operator==(const PlanStep&) const = default;
};

/// A memory note proposed at the end of a turn: written as [id, kind word, text].
struct MemoryProposal {
  std::uint64_t id = 0;
  std::string kind;
  std::string text;
  bool operator==(const MemoryProposal&) const = default;
};

/// The kinds of event, each with its fields in the order of its JSON line.
namespace events {

struct TaskStarted {
  std::uint32_t schema = 1;
  std::string task;
  std::string name;
  std::string folder;
  std::string mode;
  std::string model;
  std::uint64_t budget_micro_credits = 0;
  bool bare = false;
  bool operator==(const TaskStarted&) const = default;
};
struct StepStarted {
  std::uint32_t step = 0;
  std::uint64_t reserved_micro_credits = 0;
  bool operator==(const StepStarted&) const = default;
};
struct Text {
  std::string text;
  bool operator==(const Text&) const = default;
};
struct ToolCall {
  std::string id;
  std::string tool;
  json::Json arguments;
  /// A search call's "in" argument (a text) joined to the project folder is
  /// there on disk: looked at on the blocking pool before the event is told,
  /// so a host places the call without touching the disk. Not in the line.
  bool in_exists = false;
  bool operator==(const ToolCall&) const = default;
};
struct ToolResult {
  std::string id;
  std::string tool;
  bool ok = false;
  std::string summary;
  bool operator==(const ToolResult&) const = default;
};
/// The largest new file whose whole text its Edit event carries.
inline constexpr std::size_t kEditWholeTextBytes = 64000;

/// A file the turn's tools changed: sent by the runner for each change, with
/// the lines changed (the watch pages and the editor hosts read it).
struct Edit {
  std::string path;
  bool new_file = false;
  std::uint64_t added = 0;
  std::uint64_t removed = 0;
  std::vector<EditLine> lines;
  /// A new file's whole text as it stands after the change, when it is a
  /// regular file of UTF-8 of at most kEditWholeTextBytes (read on the blocking
  /// pool before the event is told); none otherwise. Not in the line.
  std::optional<std::string> text;
  bool operator==(const Edit&) const = default;
};
struct Testing {
  std::string command;
  bool operator==(const Testing&) const = default;
};
struct CommandRan {
  std::string command;
  bool tests = false;
  std::optional<std::int32_t> code;  // none: ended without an exit code
  double seconds = 0;
  bool sandboxed = false;
  std::vector<std::string> tail;
  std::uint64_t more = 0;
  bool timed_out = false;
  bool stopped = false;
  bool operator==(const CommandRan&) const = default;
};
struct Output {
  std::string command;
  std::string line;
  bool operator==(const Output&) const = default;
};
struct BackgroundStarted {
  std::string id;
  std::string command;
  bool sandboxed = false;
  std::vector<std::string> tail;
  std::uint64_t more = 0;
  bool operator==(const BackgroundStarted&) const = default;
};
struct BackgroundEnded {
  std::string id;
  std::string command;
  std::optional<std::int32_t> code;
  double seconds = 0;
  std::string how;
  std::vector<std::string> tail;
  std::uint64_t more = 0;
  bool operator==(const BackgroundEnded&) const = default;
};
struct Question {
  std::string tool;
  std::string what;
  std::string why;
  bool operator==(const Question&) const = default;
};
struct Context {
  std::uint32_t step = 0;
  std::uint64_t room = 0;
  std::uint64_t total = 0;
  std::vector<ContextPart> parts;
  bool operator==(const Context&) const = default;
};
struct ContextMap {
  std::uint32_t step = 0;
  std::uint64_t window = 0;
  std::uint64_t room = 0;
  std::uint64_t total = 0;
  std::vector<ContextMapPart> parts;
  bool operator==(const ContextMap&) const = default;
};
struct ContextSummarised {
  std::uint32_t step = 0;
  std::string summary;             // "summary:" and the summary's id
  std::vector<std::string> parts;  // keys of the parts the summary replaced
  std::uint64_t before = 0;
  std::uint64_t after = 0;
  bool operator==(const ContextSummarised&) const = default;
};
struct WebReadEvent {
  Box<WebRead> read;
  bool operator==(const WebReadEvent&) const = default;
};
struct StepDone {
  std::uint32_t step = 0;
  StepTokens tokens;
  std::uint64_t cost_micro_credits = 0;
  std::uint64_t fee_micro_credits = 0;
  std::optional<std::string> species;
  std::string place;  // plain words for where the step's model ran
  std::optional<std::uint64_t> entry;
  std::optional<std::string> machine;
  std::optional<std::uint64_t> cost_micro_usd;
  bool operator==(const StepDone&) const = default;
};
struct Note {
  std::string level;  // "info", "error" (and "disclosure" once)
  std::string message;
  bool operator==(const Note&) const = default;
};
struct HelperStarted {
  std::uint32_t helper = 0;
  std::uint32_t step = 0;
  std::string job;
  std::uint64_t share_micro_credits = 0;
  std::uint32_t steps = 0;
  std::optional<std::string> kind;
  bool writes = false;
  std::optional<std::string> model;
  bool operator==(const HelperStarted&) const = default;
};
struct HelperStep {
  std::uint32_t helper = 0;
  std::uint32_t step = 0;
  std::string doing;
  StepTokens tokens;
  std::uint64_t cost_micro_credits = 0;
  std::optional<std::string> species;
  std::string place;
  std::optional<std::uint64_t> entry;
  std::optional<std::string> model;  // the model the step ran on
  bool operator==(const HelperStep&) const = default;
};
struct HelperDone {
  std::uint32_t helper = 0;
  std::string outcome;
  std::uint32_t steps = 0;
  std::uint64_t cost_micro_credits = 0;
  std::string report;
  bool operator==(const HelperDone&) const = default;
};
struct Trust {
  bool trusted = false;
  std::vector<TrustItem> files;
  bool operator==(const Trust&) const = default;
};
struct Memory {
  std::vector<MemoryProposal> proposed;
  bool operator==(const Memory&) const = default;
};
struct RunFilesChanged {
  std::vector<RunFileEntry> files;
  bool operator==(const RunFilesChanged&) const = default;
};
struct TaskDone {
  std::string outcome;  // the outcome's key
  std::string answer;
  std::uint32_t steps = 0;
  std::uint64_t cost_micro_credits = 0;
  std::vector<std::string> files_changed;
  std::int32_t exit = 0;
  bool operator==(const TaskDone&) const = default;
};
struct AnswerChecked {
  std::string file;
  std::uint32_t attempt = 0;
  bool matches = false;
  std::vector<std::string> problems;
  bool operator==(const AnswerChecked&) const = default;
};
struct Plan {
  std::optional<std::string> file;
  bool following = false;
  std::vector<PlanStep> steps;
  bool operator==(const Plan&) const = default;
};
struct Goal {
  std::string command;
  std::string state;  // "set", "passed", "failed", "blocked", "cleared", "error", …
  std::optional<std::int32_t> code;
  bool ran = false;
  std::uint32_t same = 0;
  bool operator==(const Goal&) const = default;
};
struct Skill {
  std::string name;
  std::string state;  // "used", "for", "against", "set_aside", "offered", …
  std::string why;
  std::vector<std::string> commands;
  std::vector<std::string> change;
  bool operator==(const Skill&) const = default;
};
struct SkillDraft {
  std::string name;
  std::string path;
  bool kept = false;
  std::uint64_t cost_micro_credits = 0;
  std::optional<std::string> refused;
  std::vector<std::string> commands;
  bool operator==(const SkillDraft&) const = default;
};

}  // namespace events

/// What a turn tells its host. The alternatives stand in the order of the
/// kinds' list; every one is small (the web page sits behind a pointer).
using Event = std::variant<events::TaskStarted, events::StepStarted, events::Text, events::ToolCall,
                           events::ToolResult, events::Edit, events::Testing, events::CommandRan, events::Output,
                           events::BackgroundStarted, events::BackgroundEnded, events::Question,
                           events::Context, events::ContextMap, events::ContextSummarised,
                           events::WebReadEvent, events::StepDone, events::Note, events::HelperStarted,
                           events::HelperStep, events::HelperDone, events::Trust, events::Memory,
                           events::RunFilesChanged, events::TaskDone, events::AnswerChecked, events::Plan,
                           events::Goal, events::Skill, events::SkillDraft>;

/// The word of an event's kind, the value of its "type": "task_started", …
std::string_view event_type_word(const Event& event);

/// The words for a stored place key that events and views show: "public
/// network" for "Dozovo", "your server" for "your server NAME" (NAME not
/// blank), "group NAME" for "grove NAME"; any other key unchanged. Pure.
std::string model_place_words(std::string_view place_key);

/// A note for the person at level "info" / "error", holding a copy of `text`.
/// Nothing is sent until the event is emitted.
Event turn_note_info(std::string_view text);
Event turn_note_error(std::string_view text);

/// Appends the event's line to `out`: one compact JSON object, "type" first and
/// then the kind's fields in their order, with the kind's omission rules; no
/// line end. Strings are escaped so the object stays on one line (invalid UTF-8
/// becomes U+FFFD); a non-finite number of seconds is null. Never fails for
/// these types; pure, any thread.
void event_line_write(const Event& event, std::string& out);
/// `write_json`: one of the records an event carries (a step's tokens, a
/// context part, a part of the context map, a page link, a run file entry …)
/// written straight onto `out` as compact JSON, its keys in the record's own
/// order; the event lines write every such record through it.
template <class R>
void write_json(const R& record, std::string& out);
/// `to_json_value`: the same record as a JSON value, for a record line that is
/// assembled as one (the keys, and the rules for absent values, of
/// `write_json`; the value keeps its keys sorted).
json::Json to_json_value(const StepTokens& record);
json::Json to_json_value(const ContextMapPart& record);
json::Json to_json_value(const PageLink& record);
json::Json to_json_value(const RunFileEntry& record);
/// The event's line as a new string (128 bytes reserved first).
std::string event_json_write(const Event& event);

/// A line marked as the window's: when `line` ends with "}", that brace becomes
/// `,"origin":"window"}`; any other text comes back unchanged.
std::string event_json_from_window(std::string line);

/// Reads one event line back (keys in any order; unknown keys, such as
/// "origin", are passed over). Fails on text that is not a JSON object, on an
/// unknown "type", and on a field of the kind that is missing or has the wrong
/// type; fields the writer leaves out read as absent, false or empty.
Result<Event> event_from_json(const json::Json& value);
Result<Event> event_line_read(std::string_view line);

/// A note's text form for a host: with `json_lines`, its JSON line marked as
/// the window's; otherwise its message indented by two spaces. No line end.
std::string note_line_text(const events::Note& note, bool json_lines);

/// Where a turn's events go: called synchronously on the turn's task, once per
/// event, in the order the turn makes them; the sink owns each event it gets.
using EventSink = std::function<void(Event)>;

/// What the turn asks the person through its host.
struct BudgetQuestion {
  std::uint64_t spent = 0;      // millionths of a credit
  std::uint64_t budget = 0;
  std::uint64_t step_cost = 0;  // the most the next step may cost
  bool operator==(const BudgetQuestion&) const = default;
};
/// The command card: the tests after edits and the tool-call gate.
struct CommandQuestion {
  std::string command;
  std::string reason;
  std::optional<std::string> always;  // the pattern an `Always` answer keeps
  std::optional<std::string> note;
  bool operator==(const CommandQuestion&) const = default;
};
/// Whether to send the pictures the person attached.
struct PicturesQuestion {
  std::vector<std::string> names;
  std::string place;
  std::uint64_t tokens = 0;
  bool operator==(const PicturesQuestion&) const = default;
};
using HostQuestion = std::variant<BudgetQuestion, CommandQuestion, PicturesQuestion, CardQuestion>;

/// The person's answer, eight kinds in this order.
struct HostAnswer {
  enum class Kind : std::uint8_t { Yes, EveryEdit, Always, No, Stop, Raise, Words, Outside };
  Kind kind = Kind::Yes;
  std::string words;         // No (the reason, may be empty) and Words
  std::uint64_t raise = 0;   // Raise: millionths of a credit to add to the budget
  bool operator==(const HostAnswer&) const = default;
};

/// Asks the person; the task gives the answer. Absent (null) when nobody can be
/// asked. Shared: the host keeps it too, and a waiting caller keeps a copy.
using HostAsker = std::function<Task<HostAnswer>(HostQuestion)>;
using AskCallback = std::shared_ptr<const HostAsker>;

}  // namespace tovrin::agent
