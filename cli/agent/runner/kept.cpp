// The person's answers the task keeps.
#include "cli/agent/runner/kept.hpp"

#include <fmt/format.h>

#include "cli/agent/permissions/decide.hpp"
#include "cli/agent/sandbox/proxy.hpp"
#include "cli/agent/sandbox/site_reach.hpp"

namespace tovrin::agent::runner {

Task<void> turn_add_permission_rule(TurnState& state, TaskTools& tools, std::string rule) {
  // The task's options keep it too: what the task hands on (a fork, an attempt,
  // the goal's check before the runner is ready) reads them.
  for (std::vector<std::string>* kept : {&tools.task_allow, &state.options.allow_rules})
    if (std::find(kept->begin(), kept->end(), rule) == kept->end()) kept->push_back(rule);
  permissions::RuleOrMessage read = permissions::parse_permission_rule(rule);
  const auto* parsed = std::get_if<permissions::PermissionRule>(&read);
  if (parsed && std::find(tools.rules.allow.begin(), tools.rules.allow.end(), *parsed) == tools.rules.allow.end())
    tools.rules.allow.push_back(*parsed);
  std::optional<std::string> problem;
  if (!parsed) {
    problem = std::get<std::string>(read);
  } else if (tools.saved) {
    permissions::PermissionsFile& file = *tools.saved;
    const permissions::PermissionRule to_save = *parsed;
    auto save = [&file, &to_save] {
      return permissions::permission_rules_merge(file, permissions::PermissionDecision::allow, to_save);
    };
    Result<bool> saved = co_await run_blocking(save);
    if (!saved) problem = saved.error().text();
    // The file now holds what every task saved; the rule left any other list.
    tools.rules = file.rules();
    for (permissions::PermissionRule& r : permissions::rules_from_lines(tools.task_allow))
      if (std::find(tools.rules.allow.begin(), tools.rules.allow.end(), r) == tools.rules.allow.end())
        tools.rules.allow.push_back(std::move(r));
  }
  if (problem && tools.saved)
    turn_emit(state, turn_note_info(fmt::format("\"{}\" is allowed in this task, but wasn't saved: {}", rule, *problem)));
  turn_record(state, "rule", tovrin::json::Json{{"allow", rule}});
}

bool command_allowed_by_rules(const permissions::PermissionSet& rules, std::string_view command) {
  auto v = permissions::permissions_decide(rules, {permissions::RuleKind::command, std::string(command), {}, {}, {}, {}});
  return v && v->decision == permissions::PermissionDecision::allow;
}

std::optional<permissions::PermissionDecision> command_rule_decision(const permissions::PermissionSet& rules,
                                                                     std::string_view command) {
  auto v = permissions::permissions_decide(rules, {permissions::RuleKind::command, std::string(command), {}, {}, {}, {}});
  if (!v || v->decision == permissions::PermissionDecision::allow) return std::nullopt;
  return v->decision;
}

bool task_first_secret_read(TurnState& state, std::string_view file) {
  if (state.secret_read) return false;
  state.secret_read = std::string(file);
  // From now on no command reaches a site, those already running included.
  if (state.internet && state.internet->rules) task_read_note_cached(*state.internet->rules, file);
  return true;
}

void turn_record_secret_read(TurnState& state, std::string path) {
  if (!task_first_secret_read(state, path)) return;
  turn_record(state, "secret_read", tovrin::json::Json{{"file", path}});
  turn_emit(state, turn_note_info(fmt::format("this task has read {}: until it ends, everything that can reach outside asks first", path)));
}

}  // namespace tovrin::agent::runner
