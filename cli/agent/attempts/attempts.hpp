// A task's attempts: going back to before one of the person's messages (what
// the task had reached becomes an earlier attempt, files and all), bringing an
// earlier attempt back, running a message again, forking a new task from where
// this one stands, and two attempts at one message side by side in worktrees of
// their own (the checks before they start).
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "base/error.hpp"
#include "base/json.hpp"
#include "cli/agent/turn/state.hpp"
#include "cli/agent/worktrees/worktrees.hpp"

namespace tovrin::agent {

// ---- earlier attempts ----

/// Keeps the conversation, marks and undo list with `files` as the attempt the
/// task is on (`kept.attempt`), replacing one of that number; gives the number.
/// The caller moves the task on to the next number.
std::uint32_t attempts_set_aside(TurnState& state, std::optional<std::string> files);
/// Takes earlier attempt `n` out and makes it the task's conversation; false
/// (nothing changed) when there is none.
bool attempts_restore(TurnState& state, std::uint32_t n);
/// Cuts the conversation back to before the person's message `n` (from 1; 0
/// counts as 1); nothing when there is no such message.
void attempts_truncate_to_message(TurnState& state, std::uint64_t n);
/// What a fresh conversation at this point has: no undo or redo, nothing
/// pending, the results' records made again from the messages.
void attempts_reset_after_restore(TurnState& state);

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
/// The fork's name for a task: its name, else its first message's title, else
/// "a tovrin code task", followed by " (fork)". Pure.
std::string attempts_fork_name(const TurnState& state);

// ---- two attempts at one message ----

/// Two attempts at one message while they run and wait for a choice.
struct TwoAttempts {
  std::string message;
  std::string before;  // the files both start from
  std::vector<Worktree> worktrees;
  std::filesystem::path folder;  // the attempts' record files
  std::uint64_t budget_each = 0;
};

/// Why two attempts can't start now, in the order they are checked.
std::optional<std::string> attempts_try_check(const TurnState& state);

}  // namespace tovrin::agent
