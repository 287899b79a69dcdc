// /permissions and /add-dir in the session worker.
#include "cli/session/worker/session_commands.hpp"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <algorithm>

#include "cli/agent/permissions/file.hpp"
#include "cli/agent/runner/add_dir.hpp"
#include "cli/agent/runner/permission_commands.hpp"
#include "cli/agent/runner/runner.hpp"
#include "cli/agent/sandbox/site_names.hpp"
#include "cli/session/worker/task_words.hpp"
#include "cli/tui/watch/watch_sheets.hpp"

namespace tovrin::tui::rozadu {
namespace {

using agent::permissions::PermissionDecision;
using agent::permissions::PermissionRule;
using agent::permissions::RuleKind;

std::string_view permissions_kept_note(PermissionDecision d) {
  return tui::watch::permission_does(agent::permissions::decision_word(d));
}

std::string_view permissions_forgot_note(PermissionDecision d) {
  switch (d) {
    case PermissionDecision::allow: return "it asks again from now on";
    case PermissionDecision::ask: return "it no longer asks every time";
    case PermissionDecision::deny: return "it's no longer refused";
  }
  return "";
}

Task<void> permissions_list_run(agent::TurnState& task, const QueueSender<WorkerEvent>& events) {
  auto listing = co_await run_blocking([&task] { return permission_rules_listing(task); });
  if (!listing) {
    worker_send_notice(events, "couldn't read your permissions: " + listing.error().text(), true);
    co_return;
  }
  worker_send_notice(events, permission_listing_words(*listing));
}

Task<void> permissions_forget_run(agent::TurnState& task, std::uint64_t number, const QueueSender<WorkerEvent>& events) {
  if (number == 0) {
    worker_send_notice(events, "there's no permission 0; /permissions lists them");
    co_return;
  }
  auto outcome = co_await agent::permission_rule_forget(task, std::size_t(number));
  if (!outcome) {
    worker_send_notice(events, "couldn't forget it: " + outcome.error().text(), true);
    co_return;
  }
  if (outcome->kind != agent::PermissionForgetOutcome::Kind::forgotten) {
    worker_send_notice(events, fmt::format("there's no permission {}; /permissions lists them", number));
    co_return;
  }
  worker_send_notice(events, fmt::format("forgot \"{} {}\"; {}", agent::permissions::decision_word(outcome->decision),
                                             outcome->rule, permissions_forgot_note(outcome->decision)));
}

Task<void> permissions_keep_run(agent::TurnState& task, PermissionDecision decision, std::string rule,
                                const QueueSender<WorkerEvent>& events) {
  auto kept = co_await agent::permission_rule_keep(task, decision, std::move(rule));
  if (!kept) {
    worker_send_notice(events, kept.error().text());
    co_return;
  }
  const std::optional<std::string> sandbox = permission_rule_sandbox_note(decision, *kept);
  worker_send_notice(events, fmt::format("kept for this project: {} {}; {}", agent::permissions::decision_word(decision),
                                             *kept, sandbox ? *sandbox : std::string(permissions_kept_note(decision))));
}

}  // namespace

Result<PermissionListing> permission_rules_listing(const agent::TurnState& task) {
  PermissionListing listing;
  auto file = agent::task_permissions_file(task);
  if (!file) return std::unexpected(std::move(file).error());
  std::vector<std::string> saved_texts;
  if (*file)
    for (PermissionDecision d : {PermissionDecision::allow, PermissionDecision::ask, PermissionDecision::deny})
      for (const std::string& text : (*file)->list(d)) {
        listing.rules.push_back(NumberedRule{listing.rules.size() + 1, d, text});
        saved_texts.push_back(text);
      }
  for (const std::string& a : agent::task_allows(task))
    if (std::find(saved_texts.begin(), saved_texts.end(), a) == saved_texts.end() &&
        std::find(listing.task_allows.begin(), listing.task_allows.end(), a) == listing.task_allows.end())
      listing.task_allows.push_back(a);
  return listing;
}

std::string permission_listing_words(const PermissionListing& listing) {
  if (listing.rules.empty() && listing.task_allows.empty())
    return "no permissions for this project yet: \"always\" on a card keeps one, and /permissions deny edit src/gen/** "
           "keeps a deny; ask and allow work the same way";
  std::vector<std::string> lines;
  if (!listing.rules.empty()) {
    std::vector<std::string> rules;
    for (const NumberedRule& r : listing.rules)
      rules.push_back(fmt::format("{} {} {}", r.number, agent::permissions::decision_word(r.decision), r.text));
    lines.push_back(fmt::format("permissions for this project, applied deny first, then ask, then allow: {}",
                                fmt::join(rules, " \u00b7 ")));
  }
  if (!listing.task_allows.empty())
    lines.push_back(fmt::format("allowed for this task alone: {}", fmt::join(listing.task_allows, " \u00b7 ")));
  lines.emplace_back("/permissions forget N forgets one");
  return fmt::format("{}", fmt::join(lines, "; "));
}

std::optional<std::string> permission_rule_sandbox_note(PermissionDecision decision, std::string_view rule_text) {
  const agent::permissions::RuleOrMessage read = agent::permissions::parse_permission_rule(rule_text);
  const auto* rule = std::get_if<PermissionRule>(&read);
  if (!rule) return std::nullopt;
  if (rule->kind == RuleKind::fetch) {
    switch (decision) {
      case PermissionDecision::allow:
        return fmt::format("the web-page tool fetches pages from {}, without asking, until a task reads a secret", rule->text);
      case PermissionDecision::ask: return "the web-page tool asks every time";
      case PermissionDecision::deny: return "the web-page tool never fetches from it";
    }
  }
  if (rule->kind == RuleKind::reach) {
    if (decision != PermissionDecision::allow) return "commands in the sandbox never reach it";
    if (rule->text == "packages")
      return fmt::format("commands in the sandbox reach {} through tovrin, from the next command, and nothing else",
                         agent::kPackageRegistries);
    return fmt::format("commands in the sandbox reach {} through tovrin, from the next command", rule->text);
  }
  return std::nullopt;
}

Task<void> permissions_command(agent::TurnState& task, const SessionCommand& command,
                               const QueueSender<WorkerEvent>& events) {
  switch (command.byte) {
    case 1: co_await permissions_forget_run(task, command.number.value_or(0), events); co_return;
    case 2: co_await permissions_keep_run(task, PermissionDecision::allow, command.text, events); co_return;
    case 3: co_await permissions_keep_run(task, PermissionDecision::ask, command.text, events); co_return;
    case 4: co_await permissions_keep_run(task, PermissionDecision::deny, command.text, events); co_return;
    default: co_await permissions_list_run(task, events); co_return;
  }
}

void pieces_add(agent::TurnState& task, std::vector<tools::Picture> pieces) {
  std::vector<tools::Picture>& waiting = task.workspace.pending_pictures;
  for (tools::Picture& p : pieces) waiting.push_back(std::move(p));
}

Task<void> add_dir_command(agent::TurnState& task, std::string typed, const QueueSender<WorkerEvent>& events) {
  auto added = co_await run_blocking([&task, &typed] { return agent::turn_add_dir(task, typed); });
  if (!added) worker_send_notice(events, fmt::format("{} wasn't added: {}", typed, added.error().text()));
  else worker_send_notice(events, std::move(*added));
  co_await task_views_refresh(task, events);
}

}  // namespace tovrin::tui::rozadu
