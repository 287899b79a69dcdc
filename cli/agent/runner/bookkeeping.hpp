// What the runner keeps around the gate and the tools: the skills a task used,
// the site an "always" to a fetch saves, the secret-looking file a yes let the
// task read, and the clean-up of a task's working folders.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "cli/agent/runner/cards.hpp"

namespace tovrin::agent {
struct TurnState;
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

/// The skills a read call names: "path", then the strings of "paths", each
/// trimmed; only "skill:NAME[/…]" counts (slashes after "skill:" dropped);
/// each name once, in order of first appearance.
std::vector<std::string> skill_names_in_read_paths(const nlohmann::json& arguments);

/// Notes a skill as used: the first use keeps `turns` (the task's turns so far);
/// a name already listed adds nothing.
void skill_use_note(SkillsBook& book, std::string_view name, bool failed, std::size_t turns);

/// After every call: a read that worked notes each offered skill its paths name.
/// (Commands feed the test bookkeeping, which this build does not keep.)
void after_call_bookkeeping(SkillsBook& book, std::size_t turns, std::string_view name,
                            const nlohmann::json& arguments, bool ok);

/// The person said no on a card: every used skill without an outcome gets
/// "you said no" and counts as failed.
void mark_unanswered_refused(SkillsBook& book);

/// The rule an "always" to a fetch card saves: "fetch {site}" for an http or
/// https "url" argument with a host, no user name or password, that doesn't
/// lead to this computer or its network; none otherwise.
std::optional<std::string> fetch_call_site(const nlohmann::json& arguments);

/// After a yes: a reach card for a file that usually holds secrets, or a
/// can't-undo card whose command reaches one, records that file as the
/// task's secret read. Any other card, or none: nothing. On the turn's task.
void secret_read_after_yes(TurnState& state, const std::optional<CallCard>& card);

}  // namespace tovrin::agent::runner
