// A task's attempts: going back to before one of the person's messages (what
// the task had reached becomes an earlier attempt, files and all), bringing an
// earlier attempt back, running a message again, forking a new task from where
// this one stands, and two attempts at one message side by side in worktrees of
// their own (the checks before they start).
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "base/error.hpp"
#include "base/json.hpp"
#include "base/runtime.hpp"
#include "cli/agent/model.hpp"
#include "cli/agent/turn/earlier_attempts.hpp"
#include "cli/agent/turn/outcome.hpp"
#include "cli/agent/turn/state.hpp"
#include "cli/agent/worktrees/worktrees.hpp"

namespace tovrin::agent {

// ---- going back (an attempt set aside and brought back: turn/earlier_attempts.hpp) ----

/// The files changed meanwhile that stopped a move.
struct FilesChanged {
  std::vector<std::string> paths;
};
/// Went back: the text of the message gone back to.
struct Rewound {
  std::string text;
};
using RewindAnswer = std::variant<Rewound, FilesChanged>;

/// Back to before the person's message `n`: a snapshot of the files now becomes
/// the set-aside attempt's; with `put_back` the files go back as they were then
/// (unless files changed since and `force` is off). Records "rewind" ("again"
/// when not 0). Blocking.
Result<RewindAnswer> attempts_rewind(TurnState& state, std::uint64_t n, bool put_back, bool force,
                                     std::uint32_t again);
/// "/rewind N": `attempts_rewind` forced; a change meanwhile can't stop it.
Result<std::string> attempts_rewind_command(TurnState& state, std::uint64_t n, bool put_back);
/// "/try": back to before the last message (or message `n` when `named`), files
/// and all; gives the message to send again.
Result<std::string> attempts_again(TurnState& state, bool named, std::uint64_t n);
/// "/attempts N": the task goes back to earlier attempt `n`, its files and
/// conversation as it left them. The paths written, an empty list when the files
/// were as they are, none when no files were touched. Blocking.
Result<std::optional<std::vector<std::string>>> attempts_go_back(TurnState& state, std::uint32_t n);

/// Summarises the conversation up to step `step` (the newest message that
/// step wrote, and all before it) in a paid step of its own, within what is
/// left of the budget; the outcome that ends the task, if any. A step no
/// message holds (summarised already, or only in an earlier attempt) gives the
/// words that say so, for the caller to tell, and nothing is paid. On the
/// task's own thread.
Task<std::expected<std::optional<TaskOutcome>, std::string>> compact_to_step(TurnState& state,
                                                                             std::shared_ptr<ModelClient> client,
                                                                             StopSignal stop, std::uint32_t step);

/// One attempt as /attempts lists it.
struct AttemptListing {
  std::vector<std::string> messages;  // the person's messages in it, in order
  std::uint32_t number = 0;
  bool current = false;
  bool keeps_checkpoints = false;
};
/// Every earlier attempt and the current one, by number.
std::vector<AttemptListing> attempts_list(const TurnState& state);

// ---- forking ----

/// Writes a new task's record that begins where this task stands (or before
/// the person's message `n` when `from_message`): written whole under a
/// temporary name, synced, then renamed. Gives the new record file's path.
/// Blocking.
Result<std::filesystem::path> attempts_fork_task(const TurnState& state, bool from_message, std::uint64_t n);
/// A task's title as a fork names it: its name, else its first message's
/// title, else "a tovrin code task". Pure.
std::string attempts_fork_title(const TurnState& state);
/// The fork's name: the title followed by " (fork)". Pure.
std::string attempts_fork_name(const TurnState& state);

// ---- two attempts at one message ----

/// One attempt's end, as the worker recorded it.
struct AttemptResult {
  std::filesystem::path record_path;
  std::vector<json::Json> messages;
  std::vector<json::Json> yours;
  std::string tree;  // its worktree's files at its end, in the task's checkpoint store
  std::uint64_t spent = 0;
  std::uint64_t helpers = 0;  // the highest helper number in its records
  double time = 0;            // seconds
  std::uint32_t steps = 0;    // its step count at its end (from the task's)
  TaskOutcome outcome = TaskOutcome::done;
};

/// One attempt as the comparison gives it.
struct AttemptView {
  enum class Tests : std::uint8_t { none, passed, failed };
  std::uint32_t attempt = 1;
  std::string outcome;  // the outcome's word
  std::string answer;   // its last reply, trimmed; empty when none
  Tests tests = Tests::none;
  std::optional<std::string> test_command;
  std::uint64_t added = 0, removed = 0;
  std::vector<std::string> files;
  std::string patch;
  std::uint64_t credits = 0;
  std::uint64_t time = 0;  // whole seconds
  std::uint32_t steps = 0;  // the steps it took
};

/// What the comparison showed: the message both ran, the attempts that ended
/// (attempt 1 first), and whether the task's place costs credits (it is not
/// this computer, a provider or the person's own server).
struct AttemptsShown {
  std::string message;
  std::vector<AttemptView> views;
  bool place_flag = false;
};

/// Two attempts at one message while they run and wait for a choice.
struct TwoAttempts {
  std::string message;
  std::string before;  // the files both start from
  std::filesystem::path worktrees_root;
  std::vector<Worktree> worktrees;  // attempt k runs in entry k-1
  std::filesystem::path folder;     // the attempts' record files
  std::optional<AttemptResult> results[2];
  std::optional<AttemptsShown> shown;
  std::uint64_t budget_each = 0;
};

/// Why two attempts can't start now, in the order they are checked.
std::optional<std::string> attempts_try_check(const TurnState& state);

/// What two attempts would take: the message, the budget left and each one's
/// half, what the last message's helpers and summaries cost, and whether the
/// task's place costs credits. Blocking.
struct TryPreview {
  std::string message;
  std::uint64_t budget_left = 0, budget_each = 0, side_costs = 0;
  bool place_flag = false;
};
Result<TryPreview> attempts_try_preview(const TurnState& state);

/// Goes back before the last message, snapshots the files and makes the two
/// worktrees and the attempts' folder; any failure after going back undoes it.
/// Gives the message both run. Blocking.
Result<std::string> attempts_start_two(TurnState& state);

/// Attempt `k`'s own task, opened in its worktree by `open` (the task start
/// given the worktree's folder and the options with the budget halved), then
/// given the task's conversation, marks, steps and name and its own record.
/// Blocking.
using AttemptOpener =
    std::function<Result<TurnState>(const std::filesystem::path& folder, TaskOptions options)>;
Result<TurnState> attempts_make_turn(TurnState& state, std::uint32_t k, const AttemptOpener& open);

/// Keeps attempt `k`'s end: its worktree's files snapshotted, its record read.
/// Blocking.
Status attempts_record_result(TurnState& state, std::uint32_t k, TurnState attempt, TaskOutcome outcome,
                              double seconds);

/// The attempts that ended, attempt 1 first, with the message and the place's
/// flag; kept as what was shown. Blocking.
Result<AttemptsShown> attempts_compare(TurnState& state);

/// Our attempts' worktrees under `root` whose making process is gone, removed;
/// gives how many. Blocking.
std::size_t worktrees_prune_stale(const std::filesystem::path& root, const std::filesystem::path& project);

// ---- keeping one of two ----

struct KeepResult {
  bool none = false;
  std::uint32_t n = 0;
  std::vector<std::string> written;
  std::vector<std::uint32_t> set_aside;
  std::uint32_t attempt = 0;
};
using KeepAnswer = std::variant<KeepResult, FilesChanged>;

/// "/try keep N" (`n` 0: keep none): lays the kept attempt's files over the
/// project, makes its conversation the task's, merges both attempts' records
/// renumbered after the task's own, sets the other aside as an earlier attempt,
/// and removes both worktrees and the attempts' folder. Blocking.
Result<KeepAnswer> attempts_keep(TurnState& state, std::uint32_t n, bool force);
/// When two attempts wait: both set aside (keep none, forced); the message and
/// what the keep did. Blocking.
std::optional<std::pair<std::string, KeepResult>> attempts_keep_for_task(TurnState& state);
/// The task is over or dropped: the attempt it may have kept is settled first
/// (what the keep did is dropped), then what its calls left ends: its language
/// servers and background commands stop and its scratch folders go.
Task<void> task_cleanup(TurnState& state);

/// The highest helper number in the task's record; 0 without one. Blocking.
std::uint64_t attempts_highest_helper(const TurnState& state);
/// The highest "helper" of the "helper" lines. Pure.
std::uint64_t records_highest_helper(const std::vector<json::Json>& lines);
/// A merged line's helper number and (except a helper's own lines) its steps
/// after `base_step` moved on. Pure.
void record_shift_numbers(json::Json& line, std::uint64_t base_step, std::uint64_t step_shift,
                          std::uint64_t helper_shift);
/// Every "step" or "tovrin_step" above `base_step`, anywhere in `value`, moved
/// on by `step_shift`. Pure.
void records_shift_steps(json::Json& value, std::uint64_t base_step, std::uint64_t step_shift);
// What the lines cost (`attempts_sum_side_costs`) is declared in turn/record.hpp,
// for the task lists that sum the same records.

}  // namespace tovrin::agent
