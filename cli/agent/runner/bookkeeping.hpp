// What the runner keeps around the gate and the tools: the skills a task used,
// the runs of commands the tests' bookkeeping hears of, the hint for a command
// that couldn't reach the internet, the site an "always" to a fetch saves and
// the secret-looking file a yes let the task read.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "cli/agent/run/output.hpp"
#include "cli/agent/runner/cards.hpp"

namespace tovrin::agent {
struct TurnState;
enum class TaskMode : std::uint8_t;
}

namespace tovrin::agent::runner {

/// One skill the task used, in the order of first use.
struct SkillUse {
  std::string name;
  std::optional<std::string> outcome;
  bool failed = false;
  bool operator==(const SkillUse&) const = default;
};

/// The task's skills: those offered to it, those it used, and the number of
/// its turns when it first used one.
struct SkillsBook {
  std::vector<std::string> offered;
  std::vector<SkillUse> used;
  bool any_used = false;
  std::optional<std::size_t> first_use_turns;
};

/// After a call that ran under a card that always asks and worked: the files it
/// changed are the task's own work, so their present content keeps the person's
/// yes (`turn_trust_note_use`). Blocking.
void every_time_changes_note(TurnState& state, const std::vector<std::string>& changed_paths);

/// The skills a read call names: "path", then the strings of "paths", each
/// trimmed; only "skill:NAME[/…]" counts (slashes after "skill:" dropped);
/// each name once, in order of first appearance.
std::vector<std::string> skill_names_in_read_paths(const nlohmann::json& arguments);

/// Notes a skill as used: the first use keeps `turns` (the task's turns so far);
/// a name already listed adds nothing.
void skill_use_note(SkillsBook& book, std::string_view name, bool failed, std::size_t turns);

/// One call as the bookkeeping after it reads it: the tool's name, its
/// arguments, whether it worked, the text the tool gave back and, of a read,
/// the paths whose own section was read.
struct CallDone {
  std::string_view name;
  const nlohmann::json& arguments;
  bool ok = false;
  std::string_view text;
  const std::vector<std::string>& read_paths;
};

/// After every call. A run of a command that finished in the foreground (its
/// text begins as a finished run's: "exit code ", "stopped" or "ended by a
/// signal") tells the turn's test bookkeeping the trimmed command, whether it
/// worked, whether it runs tests (`is_test_command` with `test_command`) and
/// the text; background calls and stops tell nothing. A read notes each
/// offered skill named by a path whose own section was read, whether or not
/// its other paths failed, with the task's turns so far. On the turn's task.
void after_call_bookkeeping(TurnState& state, SkillsBook& book, const std::optional<std::string>& test_command,
                            const CallDone& call);

/// The words added to a failed command's result when the sandbox kept it off
/// the internet: only for an exit code other than 0, with a sandbox, outside
/// plan mode, and when the output names a network failure.
std::optional<std::string> no_internet_hint(bool sandbox, TaskMode mode, const ToolOutcome& outcome);

/// The person said no on a card: every used skill without an outcome gets
/// "you said no" and counts as failed.
void mark_unanswered_refused(SkillsBook& book);

/// The person said no to a "run" call: its command is kept for the turn's end,
/// which proposes not running it again as a memory note. Other tools: nothing.
void note_refused_command(TurnState& state, const std::string& tool, const nlohmann::json& arguments);

/// The person said no with words (trimmed, not empty): they are kept, once, for
/// the turn's end, which proposes them as a note of what not to do.
void note_no_reason(TurnState& state, const std::string& words);

/// The "question" record line of a card about to wait for `tool`'s call:
/// {tool, what}, and in a writing helper's call the helper's kind (its number
/// comes with every line of the helper's call). On the turn's task.
void question_record(TurnState& state, const std::string& tool, const std::string& what);

/// The rule an "always" to a fetch card saves: "fetch {site}" for an http or
/// https "url" argument with a host, no user name or password, that doesn't
/// lead to this computer or its network; none otherwise.
std::optional<std::string> fetch_call_site(const nlohmann::json& arguments);

/// After a yes: a reach card for a file that usually holds secrets, or a
/// can't-undo card whose command reaches one, records that file as the
/// task's secret read. Any other card, or none: nothing. On the turn's task.
void secret_read_after_yes(TurnState& state, const std::optional<CallCard>& card);

}  // namespace tovrin::agent::runner
