// One task read from its record file into a tree: the person's messages, the
// model's steps with their calls, what went wrong, switches, tests, asides,
// commits, context commands and helpers, with the task's totals. Read only.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/json.hpp"
#include "cli/agent/tools/call_title.hpp"
#include "cli/agent/turn/record.hpp"

namespace tovrin::tui {

struct TreeMessage {
  std::string text;
  std::uint64_t at_ms = 0;
  std::uint32_t attempt = 1;
  bool joined = false;   // added while a turn was running
  bool earlier_attempt = false;  // belongs to an attempt that was rewound or left
};

enum class CallStatus : std::uint8_t { DidntWork = 0, Worked = 1, NeverFinished = 2 };

struct TreeCall {
  std::string id;
  std::string name;
  std::string title;    // the call in a few words
  std::string summary;  // what the result said, empty until it came
  CallStatus status = CallStatus::NeverFinished;
  std::optional<std::pair<std::string, std::string>> question;  // what it asked, the answer
};

/// One part of what the model read for a step.
struct TreePart {
  std::string kind;
  std::string text;
  std::optional<std::string> id;
  std::optional<std::uint32_t> step;
  std::uint64_t tokens = 0;
};

struct TreeStepContext {
  std::vector<TreePart> parts;
  std::uint64_t room = 0;   // the model's context window
  std::uint64_t total = 0;  // what the step's request held, in tokens
};

struct TreeStep {
  std::uint32_t n = 0;
  std::uint64_t at_ms = 0;
  std::size_t message = 0;  // index of the latest message when the step began
  std::string model;
  std::optional<std::string> place;
  std::string reply;
  bool replied = false;
  bool is_summary = false;
  std::optional<std::string> error;
  std::vector<TreeCall> calls;
  std::vector<std::string> notes;
  std::string answered_by;  // words for the computer that answered
  std::optional<std::uint64_t> entry;
  std::optional<std::pair<std::uint64_t, std::uint64_t>> prices;
  std::optional<TreeStepContext> context;
  std::uint64_t thinking_chars = 0;  // bytes of the reply's thinking text
  std::uint64_t micro_credits = 0, read = 0, written = 0, thinking = 0;
};

struct TreeNote {
  std::string text;
  std::optional<std::uint32_t> step;
  bool operator==(const TreeNote&) const = default;
};

struct TreeSwitch {
  std::string from_model;
  std::optional<std::string> from_place;
  std::string to_model;
  std::optional<std::string> to_place;
  std::uint64_t at_ms = 0;
  std::uint32_t step = 0;
};

struct TreeTest {
  std::optional<std::int64_t> code;
  std::string command;
  double seconds = 0;
  std::uint32_t step = 0;
};

struct TreeAside {
  std::string question;
  std::string answer;
  std::uint64_t at_ms = 0;
  std::uint64_t micro_credits = 0;
  std::size_t message = 0;
  std::uint32_t n = 0;
  std::uint32_t step = 0;
  bool kept = false;
};

struct TreeCommit {
  std::string id;
  std::string subject;
};

struct TreeShaped {
  std::string text;
  std::optional<std::uint64_t> at_ms;
  std::uint32_t step = 0;
};

/// A change of the task's mode or place, as the tree command lists it.
struct TreeModeSwitch {
  std::string from_mode;
  std::optional<std::string> from_place;
  std::string mode;
  std::optional<std::string> place;
  std::uint32_t after_step = 0;
};

struct TaskTree;

/// A helper a step started, with its own steps read by the same builder.
struct TreeHelper {
  std::uint32_t number = 0;  // the "helper" number of its "helper" record
  std::uint32_t from_step = 0;
  std::string job;
  std::optional<std::string> end;  // the result word, none while it works
  std::string report;
  std::string why;
  std::vector<std::string> files_read;
  std::vector<TreeNote> trouble;  // what went wrong, with the helper's own step when known
  std::vector<TreeStep> steps;
  std::uint64_t micro_credits = 0, read = 0, wrote = 0;
  std::uint64_t budget_micro_credits = 0;  // its share of the task's credits
  std::uint64_t started_ms = 0;
};

/// How a helper ended, in words ("reported", "you stopped it", ...). Pure.
std::string helper_end_words(const TreeHelper& helper);

struct TaskTree {
  std::string id;
  std::filesystem::path path;
  std::uint64_t started_ms = 0;
  std::uint64_t last_ms = 0;
  std::string name;
  std::string title;
  std::string model;
  std::optional<std::string> place;
  std::optional<std::string> system_text;
  std::optional<std::pair<std::string, std::string>> forked_from;  // (from, name)
  std::optional<std::string> outcome;
  std::vector<std::string> changed;
  std::string last_answer;
  std::vector<TreeMessage> messages;
  std::vector<TreeStep> steps;
  std::vector<TreeNote> notes;
  std::vector<TreeSwitch> switches;
  std::vector<TreeTest> tests;
  std::vector<TreeAside> asides;
  std::vector<TreeCommit> commits;
  std::vector<TreeShaped> shaped;
  std::vector<TreeHelper> helpers;
  std::uint64_t micro_credits = 0, read = 0, written = 0;
  std::uint32_t attempt = 1;
  std::uint32_t attempts = 1;
  /// The place current at the end of the records (after every switch).
  std::optional<std::string> last_place;
  std::string folder;  // the project folder the task ran in, as recorded
  std::string mode;    // the mode it last ran in
  std::vector<TreeModeSwitch> mode_switches;
};

/// The tree of a task's record values: none when no value has "record" equal
/// to "task". The values are only read. Pure.
std::optional<TaskTree> task_tree_build(const std::filesystem::path& path, const std::vector<json::Json>& values);

/// The tree of a record file: read only when it is a regular file; sealed
/// lines opened with `sealing` (skipped without); a line that is not JSON is
/// skipped without a note. None when the file can't be read or holds no task.
/// Blocking.
std::optional<TaskTree> task_tree_of_file(const std::filesystem::path& path, const agent::LineSealing* sealing);

/// A message's title: the call titles' own first-line rule.
using tools::first_line_title;

/// The first line that is not blank, trimmed, uncut; empty when none. Pure.
std::string first_nonblank_line(std::string_view text);

/// The last call in `calls` named `name`, or null.
TreeCall* latest_call_named(std::string_view name, std::vector<TreeCall>& calls);

/// The outcome's words for the person ("done", "out of budget", ...); "ended"
/// for a key not known, the empty one included. Pure.
std::string tree_outcome_words(std::string_view key);
/// What stands for the outcome of a task with none written (still running, or
/// stopped before it could write one).
inline constexpr std::string_view kNoEndWritten = "no end written after the last message";

/// "after step {}: {}, from {}": the switch's step, then the model and place it
/// switched to and those it left, each as `model_with_place_words`. Pure.
std::string switch_words(const TreeSwitch& s);

/// The models a task used, in order of first use: the one it started with,
/// then the new model of each switch, each name once. Pure.
std::vector<std::string> task_models_used(const TaskTree& task);

/// How a check command ended, in words, and the class that marks it:
/// "passed" (ok) for exit 0, "failed, exit N" (error) for another code,
/// "didn't finish" (error) when it has no code. Pure.
std::pair<std::string, std::string_view> check_outcome_words(const std::optional<std::int64_t>& code);

}  // namespace tovrin::tui
