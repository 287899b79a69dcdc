// The runner's bookkeeping of command runs, skills, fetch sites and secret reads.
#include "cli/agent/runner/bookkeeping.hpp"

#include <algorithm>

#include "base/text.hpp"
#include "cli/agent/turn/longtask_part.hpp"
#include "cli/agent/runner/arguments.hpp"
#include "cli/agent/runner/card_texts.hpp"
#include "cli/agent/runner/command_kinds.hpp"
#include "cli/agent/runner/fetch_checks.hpp"
#include "cli/agent/runner/kept.hpp"
#include "cli/agent/run/background.hpp"
#include "cli/agent/turn/seams.hpp"
#include "cli/agent/turn/state.hpp"
#include "base/json.hpp"

namespace tovrin::agent::runner {
namespace {

using tovrin::json::Json;

constexpr std::string_view kSecretRisk = "it usually holds secrets";

void add_skill_name(std::vector<std::string>& names, std::string_view text) {
  text = trim_white_space(text);
  if (!text.starts_with("skill:")) return;
  text.remove_prefix(6);
  while (text.starts_with('/')) text.remove_prefix(1);
  const std::string_view name = text.substr(0, text.find('/'));
  if (name.empty() || std::find(names.begin(), names.end(), name) != names.end()) return;
  names.emplace_back(name);
}

}  // namespace

std::vector<std::string> skill_names_in_read_paths(const Json& arguments) {
  std::vector<std::string> names;
  if (!arguments.is_object()) return names;
  if (auto it = arguments.find("path"); it != arguments.end() && it->is_string())
    add_skill_name(names, it->get_ref<const std::string&>());
  if (auto it = arguments.find("paths"); it != arguments.end() && it->is_array())
    for (const Json& item : *it)
      if (item.is_string()) add_skill_name(names, item.get_ref<const std::string&>());
  return names;
}

void skill_use_note(SkillsBook& book, std::string_view name, bool failed, std::size_t turns) {
  if (!book.any_used) {
    book.any_used = true;
    book.first_use_turns = turns;
  }
  for (const SkillUse& use : book.used)
    if (use.name == name) return;
  book.used.push_back(SkillUse{std::string(name), std::nullopt, failed});
}

void after_call_bookkeeping(TurnState& state, SkillsBook& book, const std::optional<std::string>& test_command,
                            const CallDone& call) {
  if (call.name == "run") {
    if (background_call_wanted(call.arguments) || stop_argument_text(call.arguments)) return;
    const std::string command(trim_white_space(string_argument(call.arguments, "command")));
    if (command.empty() || !is_failure_outcome_text(call.text)) return;
    turn_tests_result_note(state, command, call.ok, is_test_command(command, test_command), call.text);
  } else if (call.name == "read") {
    const std::size_t turns = state.checkpoints.undo_stack.size();
    // A skill counts when a section of its own was read, whatever became of the call's other paths.
    std::vector<std::string> read;
    for (const std::string& path : call.read_paths) add_skill_name(read, path);
    for (const std::string& skill : skill_names_in_read_paths(call.arguments)) {
      if (std::find(read.begin(), read.end(), skill) == read.end()) continue;
      if (std::find(book.offered.begin(), book.offered.end(), skill) != book.offered.end())
        skill_use_note(book, skill, false, turns);
      turn_skill_read(state, skill);
    }
  }
}

std::optional<std::string> no_internet_hint(bool sandbox, TaskMode mode, const ToolOutcome& outcome) {
  if (!outcome.exit_code || *outcome.exit_code == 0 || !sandbox || mode == TaskMode::plan) return std::nullopt;
  if (!output_names_network_failure(outcome.output)) return std::nullopt;
  return "\n(The sandbox has no internet. If this needs it, run it again with outside: true and say why: the person "
         "is asked, and for a package manager only the download runs outside.)";
}

void note_refused_command(TurnState& state, const std::string& tool, const Json& arguments) {
  if (tool != "run") return;
  std::string command(trim_white_space(string_argument(arguments, "command")));
  if (command.empty()) return;
  auto& refused = state.refused_commands;
  if (std::find(refused.begin(), refused.end(), command) == refused.end()) refused.push_back(std::move(command));
}

void question_record(TurnState& state, const std::string& tool, const std::string& what) {
  Json fields{{"tool", tool}, {"what", what}};
  if (state.helper_call) fields["kind"] = state.helper_call->kind;
  turn_record(state, "question", std::move(fields));
}

void note_no_reason(TurnState& state, const std::string& words) {
  auto& reasons = state.no_reasons;
  if (std::find(reasons.begin(), reasons.end(), words) == reasons.end()) reasons.push_back(words);
}

void mark_unanswered_refused(SkillsBook& book) {
  for (SkillUse& use : book.used) {
    if (use.outcome) continue;
    use.outcome = "you said no";
    use.failed = true;
  }
}

std::optional<std::string> fetch_call_site(const Json& arguments) {
  std::string url;
  if (arguments.is_object())
    if (auto it = arguments.find("url"); it != arguments.end() && it->is_string()) url = it->get<std::string>();
  // The address as the fetch itself reads it, so the rule saved names the site the fetch goes to.
  const auto checked = fetch_url_check(url);
  const auto* address = std::get_if<WebAddress>(&checked);
  if (!address || address->host.empty()) return std::nullopt;
  const std::string site = site_permission_key(*address);
  if (site.empty()) return std::nullopt;
  return "fetch " + site;
}

void every_time_changes_note(TurnState& state, const std::vector<std::string>& changed_paths) {
  if (!changed_paths.empty()) turn_trust_note_use(state, changed_paths);
}

void secret_read_after_yes(TurnState& state, const std::optional<CallCard>& card) {
  if (!card) return;
  if (const auto* reach = std::get_if<card::Reach>(&*card)) {
    if (reach->risk == kSecretRisk) turn_record_secret_read(state, reach->what);
  } else if (const auto* cant = std::get_if<card::CantUndo>(&*card)) {
    if (cant->reaches && cant->reaches->second == kSecretRisk) turn_record_secret_read(state, cant->reaches->first);
  }
}

}  // namespace tovrin::agent::runner
