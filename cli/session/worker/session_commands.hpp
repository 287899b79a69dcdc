// Two of the person's commands the session worker answers itself between
// turns: /permissions (the project's saved rules listed, one forgotten, one
// kept) and /add-dir (a folder added to the task). Each answers with one
// notice; the file work runs off the async threads.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/runtime.hpp"
#include "cli/agent/permissions/rules.hpp"
#include "cli/agent/turn/state.hpp"
#include "cli/session/messages.hpp"
#include "cli/session/queues.hpp"

namespace tovrin::tui::rozadu {

/// One of the project's rules as /permissions numbers it.
struct NumberedRule {
  std::size_t number = 0;
  agent::permissions::PermissionDecision decision = agent::permissions::PermissionDecision::allow;
  std::string text;
};

/// The project's rules numbered from 1 (allow, then ask, then deny, each in its
/// stored order) and the task's own allowances that aren't among them.
struct PermissionListing {
  std::vector<NumberedRule> rules;
  std::vector<std::string> task_allows;
};

/// The listing as the task holds it now (the runner's copy of the saved rules,
/// else the project's file as it is); the file's reading error. Blocking.
Result<PermissionListing> permission_rules_listing(const agent::TurnState& task);

/// The listing in words: the "no permissions for this project yet" notice, or
/// the rules and the task's allowances, then how to forget one. Pure.
std::string permission_listing_words(const PermissionListing& listing);

/// The extra note of a kept rule for the web-page tool's sites and the sites
/// sandboxed commands reach; none for other kinds and unreadable rules. Pure.
std::optional<std::string> permission_rule_sandbox_note(agent::permissions::PermissionDecision decision,
                                                        std::string_view rule);

/// The Permissions command (its byte: 0 list, 1 forget `number`, 2 allow, 3 ask
/// and 4 deny the rule in `text`): one notice, a failure notice for a save error.
Task<void> permissions_command(agent::TurnState& task, const SessionCommand& command,
                               const QueueSender<WorkerEvent>& events);

/// The AddDir command: the folder added (or why not) as one notice, then the
/// task's views again.
Task<void> add_dir_command(agent::TurnState& task, std::string typed, const QueueSender<WorkerEvent>& events);
/// The pieces the screen sends with the next message (its pictures) join those
/// already waiting for it, in order; nothing is sent back.
void pieces_add(agent::TurnState& task, std::vector<tools::Picture> pieces);

}  // namespace tovrin::tui::rozadu
