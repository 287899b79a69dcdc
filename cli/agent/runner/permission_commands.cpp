#include "cli/agent/runner/permission_commands.hpp"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <algorithm>
#include <utility>
#include <vector>

#include "base/place_key.hpp"
#include "base/text.hpp"
#include "cli/agent/permissions/file.hpp"
#include "cli/agent/runner/internet_state.hpp"
#include "cli/agent/runner/runner.hpp"
#include "cli/agent/turn/seams.hpp"

namespace tovrin::agent {
namespace fs = std::filesystem;
using permissions::PermissionRule;
using permissions::PermissionSet;
using permissions::PermissionsFile;

namespace {

runner::TaskTools* tools_of(const TurnState& state) { return runner::task_tools_of(state.tool_runner); }

// Whether the runner holds the saved rules (it reads them at its first call).
bool saved_rules_held(const runner::TaskTools* tools) { return tools && (tools->ready || tools->saved); }

// `rules` with each of `more` that it doesn't hold yet appended.
void append_missing(std::vector<PermissionRule>& rules, std::vector<PermissionRule> more) {
  for (PermissionRule& r : more)
    if (std::find(rules.begin(), rules.end(), r) == rules.end()) rules.push_back(std::move(r));
}

// The task's rules from the saved file and the task's own allows, as the
// runner makes them.
PermissionSet rules_with_task_allows(const std::optional<PermissionsFile>& saved, const std::vector<std::string>& allows) {
  PermissionSet set = saved ? saved->rules() : PermissionSet{};
  append_missing(set.allow, permissions::rules_from_lines(allows));
  return set;
}

// Whether a line of the task's allows stands for `rule`: the same text, or
// read as the same rule.
bool names_rule(const std::string& line, const PermissionRule& rule) {
  permissions::RuleOrMessage read = permissions::parse_permission_rule(line);
  const auto* same = std::get_if<PermissionRule>(&read);
  return same ? *same == rule : line == permissions::permission_rule_text(rule);
}

// Takes `rule` out of the task's own allows (both the options' list and the
// runner's copy) and, with `append`, puts its text back at their end.
void task_allows_set(TurnState& state, const PermissionRule& rule, bool append) {
  const std::string text = permissions::permission_rule_text(rule);
  std::vector<std::vector<std::string>*> lists = {&state.options.allow_rules};
  if (runner::TaskTools* tools = tools_of(state)) lists.push_back(&tools->task_allow);
  for (std::vector<std::string>* list : lists) {
    std::erase_if(*list, [&rule](const std::string& line) { return names_rule(line, rule); });
    if (append) list->push_back(text);
  }
}

}  // namespace

const std::vector<std::string>& task_allows(const TurnState& state) {
  const runner::TaskTools* tools = tools_of(state);
  return tools ? tools->task_allow : state.options.allow_rules;
}

Result<std::optional<PermissionsFile>> task_permissions_file(const TurnState& state) {
  if (!state.options.home_folder) return std::optional<PermissionsFile>();
  auto path = permissions::permissions_file_path(*state.options.home_folder, state.folder);
  if (!path) return std::optional<PermissionsFile>();
  const runner::TaskTools* tools = tools_of(state);
  if (tools && tools->saved && tools->saved->path == *path) return std::optional<PermissionsFile>(*tools->saved);
  // Opened as the task's runner opens it: a project an older build kept has its
  // allowed rules taken over, and an older file that can't be read is an error
  // rather than a new file written without them.
  auto opened = permissions::permissions_store_open(path->parent_path(), state.folder);
  if (!opened) return std::unexpected(std::move(opened).error());
  return std::optional<PermissionsFile>(std::move(*opened));
}

namespace {

// The saved rules become the task's, its rules are made again and the
// sandbox's sites worked out from them.
Task<void> adopt_and_refresh(TurnState& state, PermissionsFile file) {
  if (runner::TaskTools* tools = tools_of(state)) {
    tools->saved = std::move(file);
    tools->rules = rules_with_task_allows(tools->saved, tools->task_allow);
  }
  auto refresh = [&state] { internet_state_refresh(state); };
  co_await run_blocking(refresh);
}

}  // namespace

PermissionSet task_site_permissions(const TurnState& state) {
  const runner::TaskTools* tools = tools_of(state);
  if (saved_rules_held(tools)) return tools->rules;
  return rules_with_task_allows(std::nullopt, task_allows(state));
}

PermissionSet task_site_permissions_now(const TurnState& state) {
  if (saved_rules_held(tools_of(state))) return task_site_permissions(state);
  Result<std::optional<PermissionsFile>> file = task_permissions_file(state);
  return rules_with_task_allows(file ? *file : std::nullopt, task_allows(state));
}

Task<Result<std::string>> permission_rule_keep(TurnState& state, permissions::PermissionDecision kind,
                                                  std::string rule_text) {
  permissions::RuleOrMessage read = permissions::parse_permission_rule(rule_text);
  if (const auto* words = std::get_if<std::string>(&read)) co_return fail(*words);
  const PermissionRule rule = std::get<PermissionRule>(read);
  if (kind == permissions::PermissionDecision::ask && rule.kind == permissions::RuleKind::reach)
    co_return fail(std::string(kNoAskForSites));

  auto open = [&state] { return task_permissions_file(state); };
  Result<std::optional<PermissionsFile>> opened = co_await run_blocking(open);
  if (!opened) co_return fail(std::move(opened).error());
  if (!*opened) co_return fail(std::string(kNowhereForPermissions));
  PermissionsFile file = std::move(**opened);
  auto merge = [&file, kind, &rule] { return permissions::permission_rules_merge(file, kind, rule); };
  Result<bool> merged = co_await run_blocking(merge);
  if (!merged) co_return fail(std::move(merged).error());

  const std::string text = permissions::permission_rule_text(rule);
  task_allows_set(state, rule, kind == permissions::PermissionDecision::allow);
  if (kind == permissions::PermissionDecision::allow) {
    turn_record(state, "rule", json::Json{{"allow", text}});
  } else {
    turn_record(state, "permission", json::Json{{std::string(permissions::decision_word(kind)), text}});
  }
  co_await adopt_and_refresh(state, std::move(file));
  co_return text;
}

Task<Result<PermissionForgetOutcome>> permission_rule_forget(TurnState& state, std::size_t number) {
  auto open = [&state] { return task_permissions_file(state); };
  Result<std::optional<PermissionsFile>> opened = co_await run_blocking(open);
  if (!opened) co_return fail(std::move(opened).error());
  PermissionForgetOutcome outcome;
  if (!*opened) {
    outcome.kind = PermissionForgetOutcome::Kind::nowhere;
    co_return outcome;
  }
  PermissionsFile file = std::move(**opened);
  auto forget = [&file, number] { return permissions::forget_permission(file, number); };
  auto forgotten = co_await run_blocking(forget);
  if (!forgotten) co_return fail(std::move(forgotten).error());
  if (!*forgotten) co_return outcome;  // no such rule: nothing was written

  outcome.kind = PermissionForgetOutcome::Kind::forgotten;
  outcome.decision = (*forgotten)->first;
  outcome.rule = (*forgotten)->second;
  if (outcome.decision == permissions::PermissionDecision::allow) {
    permissions::RuleOrMessage read = permissions::parse_permission_rule(outcome.rule);
    if (const auto* rule = std::get_if<PermissionRule>(&read)) task_allows_set(state, *rule, false);
    else std::erase(state.options.allow_rules, outcome.rule);
  }
  co_await adopt_and_refresh(state, std::move(file));
  co_return outcome;
}

Task<void> turn_rules_merge_notify(TurnState& state) {
  runner::TaskTools* tools = tools_of(state);
  if (!tools || !tools->saved) co_return;  // the runner's first read takes them all
  auto read = [path = tools->saved->path] { return permissions::permissions_file_read(path); };
  Result<std::optional<PermissionsFile>> now = co_await run_blocking(read);
  if (!now || !*now) co_return;
  PermissionsFile held = *tools->saved;
  held.package_cache = (*now)->package_cache;
  std::vector<std::string> joined;
  using Decision = permissions::PermissionDecision;
  for (Decision d : {Decision::allow, Decision::ask, Decision::deny})
    for (const std::string& text : (*now)->list(d)) {
      std::vector<std::string>& list = held.list(d);
      if (std::find(list.begin(), list.end(), text) != list.end()) continue;
      for (std::vector<std::string>* other : {&held.allow, &held.ask, &held.deny}) std::erase(*other, text);
      list.push_back(text);
      joined.push_back(fmt::format("{} {}", permissions::decision_word(d), outside_line(text)));
    }
  if (joined.empty()) co_return;
  co_await adopt_and_refresh(state, std::move(held));
  turn_emit(state, turn_note_info(fmt::format("rules saved for this project since this task read them apply now: {}",
                                              fmt::join(joined, " \u00b7 "))));
}

bool fetch_offered(const TurnState& state) {
  const std::optional<std::string>& place = state.options.place;
  // The person's own models: this computer, a private group or their own server;
  // never the public network or a provider's API.
  if (!place || !(place_label_is(*place, PlaceLabel::Kind::ThisComputer) || place_label_is(*place, PlaceLabel::Kind::Group) ||
                  place_label_is(*place, PlaceLabel::Kind::Server)))
    return false;
  // Someone to ask, or a task that waits for the person's answers to what needs a yes.
  if (state.options.ask_callback || state.wait.allowed) return true;
  const PermissionSet lists = task_site_permissions(state);
  for (const std::vector<PermissionRule>* list : {&lists.allow, &lists.ask, &lists.deny})
    for (const PermissionRule& rule : *list)
      if (rule.kind == permissions::RuleKind::fetch) return true;
  return false;
}

}  // namespace tovrin::agent
