// The woods: every project folder `tovrin code` has worked in on this
// computer, each with its last task and its git checkout, what needs the
// person and what runs now, as the window shows them; the short summaries its
// assistant answers with; and the readings of a task's record lines they use.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <variant>
#include <vector>

#include "base/error.hpp"
#include "base/json.hpp"
#include "base/runtime.hpp"
#include "cli/agent/model.hpp"
#include "cli/app/code/task_entry.hpp"
#include "cli/app/code/texts.hpp"
#include "cli/tui/watch/watch_sheets.hpp"

namespace tovrin::app::woods {

// ---- a task's record lines, read ----

/// A text of more than `n` characters (scalar values) becomes its first n-1
/// and "…"; a shorter or equal one stays. Pure.
std::string text_cut_with_ellipsis(std::string_view text, std::size_t n);

/// What a task does now, from one tool call ("running make", "reading a.txt"). Pure.
std::string activity_line_of_tool_call(std::string_view name, const json::Json& arguments);

/// The paths a task changed through calls whose results came back ok, each
/// once, the most recently changed last. Pure.
std::vector<std::string> changed_files_from_records(const std::vector<json::Json>& lines);

/// One task summed up from its record file. Immutable once made.
struct TaskSummary {
  std::string id;
  std::filesystem::path folder;
  std::string title;
  code::TaskRecordSummary state;  // how it stands, as the record lines tell it, whole
  std::vector<std::string> changed_files;
  std::string model;
  std::string place;
  std::uint64_t started_ms = 0;
  std::uint64_t last_ms = 0;
  std::uint64_t micro_usd = 0;
};

/// The summary, or none when the lines hold no task line or no folder is
/// known (`folder`, when given, stands for the one the lines name). Pure.
std::optional<TaskSummary> task_summary_from_records(std::string_view id, const std::vector<json::Json>& lines,
                                                     const std::optional<std::filesystem::path>& folder);

// ---- git ----

/// git's standard output in `folder`, or nothing: not started, over 800 ms
/// (killed), or a non-zero exit. Never runs the repository's hooks or file
/// monitor, takes no optional locks. Blocking.
std::optional<std::string> git_output_quick(const std::filesystem::path& folder, const std::vector<std::string>& args);
/// {"branch", "changed", "committed"} of a checkout, or null. Blocking.
json::Json woods_git_facts(const std::filesystem::path& folder);

// ---- projects ----

/// The last changed file that is a web page (".html", ".htm", any case), or none. Pure.
std::optional<std::string> task_page_file(const std::vector<std::string>& changed);
/// The last-task object of a project. Pure apart from HOME.
json::Json woods_last_task_json(const TaskSummary& summary, std::string_view state_word);

struct WoodsProject {
  std::string key;
  std::uint64_t tasks = 0;
  std::shared_ptr<const TaskSummary> last;
};
/// The project object. Reads whether the folder exists.
json::Json woods_project_json(const WoodsProject& project, json::Json git, std::string_view watched_key,
                              bool watched_busy, bool watched_question, const std::vector<code::Entry>& records);

// ---- the snapshot ----

/// The watched session, as its events tell it.
struct WatchNow {
  std::string doing;
  std::optional<std::string> task, question, tests_failed;
  std::uint64_t tests_at_ms = 0, since_ms = 0;
  bool busy = false;
};

struct SummaryStamp {
  std::int64_t mtime_ns = 0;
  std::uintmax_t size = 0;
  std::shared_ptr<const TaskSummary> summary;
};

/// How the window starts a task in the background: the program to run (this
/// program), what to add to its environment, and the tovrin home it reads.
struct WindowLauncher {
  std::filesystem::path program;
  std::vector<std::pair<std::string, std::string>> environment;
  std::filesystem::path home;
};

/// The window's woods state, shared by the watch server, the snapshot and
/// the assistant.
struct WoodsState {
  std::filesystem::path sessions;  // <home>/code/sessions
  std::filesystem::path this_folder;
  std::mutex now_lock;
  WatchNow now;
  std::mutex woods_lock;  // the summary cache's
  std::unordered_map<std::string, SummaryStamp> summaries;
  std::mutex snapshot_lock;
  std::shared_ptr<const json::Json> snapshot;
  std::chrono::steady_clock::time_point snapshot_at{};
  // The assistant's model, when the window has one, and its family hint.
  std::shared_ptr<agent::ModelClient> model;
  std::optional<std::string> family;
  // The way to start a task (none for a run without a screen), and the task's
  // model and place label, which a started task takes after it: the watch's
  // own, which follow a switch, else those the session began with.
  std::optional<WindowLauncher> launcher;
  std::shared_ptr<tui::watch::WindowLabels> labels;
  std::mutex labels_lock;
  std::string model_name;
  std::string place_label;
};

/// A folder's last component, lossily decoded (the whole path shown when it has none). Pure.
std::string woods_folder_name(const std::filesystem::path& path);
/// The folder made canonical (as given when that fails), in display form. Reads the disk.
std::string woods_folder_key(const std::filesystem::path& path);

/// One build of the snapshot. Blocking.
json::Json woods_snapshot_build(WoodsState& state, std::uint64_t now_ms);
/// The snapshot, kept for five seconds. Blocking.
std::shared_ptr<const json::Json> woods_snapshot(WoodsState& state);

/// Sets the mark "greeted" or "toured". Blocking.
Status woods_mark_set(WoodsState& state, std::string_view name);
bool woods_mark_is_set(const WoodsState& state, std::string_view name);
/// The project folder the window names, by its display path or its name. Blocking.
std::optional<std::filesystem::path> woods_folder_resolve(WoodsState& state, std::string_view text);

// ---- summaries for the assistant ----

enum class AssistantChip { working, needs, today, tour };
/// Each character that is neither a letter nor a digit (of any script) made a
/// space. Pure.
std::string chip_words_normalise(std::string_view text);
/// The chip a request's words name, compared after normalising. Pure.
std::optional<AssistantChip> assistant_chip_from_words(std::string_view words);

std::string woods_outcome_phrase(std::string_view state, std::string_view outcome);
std::string woods_state_words(std::string_view state, std::string_view outcome);
std::string woods_summary_text(AssistantChip chip, const json::Json& snapshot, std::uint64_t now_ms);
json::Json woods_folder_view(const json::Json& project);

// ---- the assistant ----

/// Whether `text` holds `word` (a word or phrase) with neither a letter nor a
/// digit on either side. Pure.
bool contains_word(std::string_view text, std::string_view word);
/// The card the model's action object makes, held to what the snapshot holds
/// and what the question names; none otherwise. Pure.
std::optional<json::Json> woods_assistant_action(const json::Json& action, const json::Json& snapshot,
                                                 std::string_view question);
/// The woods as data for the model: compact, at most 10,000 bytes while
/// folders remain to drop. Pure.
std::string woods_data_block(const json::Json& snapshot);
/// The reply's words and the action object of its last line, if it has one. Pure.
struct ReplySplit {
  std::string words;
  std::optional<json::Json> action;
};
ReplySplit assistant_reply_split(std::string_view reply);
/// {"micro_usd"}, else {"micro_credits"}, else {"free": true}. Pure.
json::Json assistant_cost_json(const agent::StepUsage& usage);
/// The answer's JSON: "action", "cost", "state", "text", "text_html". Pure.
json::Json assistant_answer_json(std::string_view text, std::string_view state, const std::optional<json::Json>& action,
                                 const std::optional<json::Json>& cost);
/// A chip's answer from the woods as they stand now: its text and HTML, no card
/// and no cost, "talking" for the tour and "showing" for the other three.
/// Blocking (it takes the snapshot).
json::Json woods_chip_answer(WoodsState& state, AssistantChip chip);

/// The answer to one question the window's checks let through: a status and
/// the answer's JSON, or a refusal's words.
struct WoodsAsked {
  int status = 200;
  std::string body;
};
Task<WoodsAsked> woods_assistant_ask(std::shared_ptr<WoodsState> state, json::Json question,
                                     std::chrono::steady_clock::duration model_limit = std::chrono::seconds(90));

// ---- starting a task from the window ----

/// Starts `words` in the background in the wood `folder` names: 200 with
/// {"said", "name", "folder", "task"}, or a refusal's status and words.
Task<WoodsAsked> woods_start(std::shared_ptr<WoodsState> state, std::string words, std::string folder,
                             std::chrono::steady_clock::duration limit = std::chrono::seconds(45));

}  // namespace tovrin::app::woods
