// The gate's decision for one call.
#include "cli/agent/runner/gate.hpp"
#include "cli/agent/runner/mcp_call.hpp"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <algorithm>

#include "base/text.hpp"
#include "cli/agent/run/background.hpp"
#include "cli/agent/run/never.hpp"
#include "cli/agent/run/sprout_call.hpp"
#include "cli/agent/runner/arguments.hpp"
#include "cli/agent/runner/edit_checks.hpp"
#include "cli/agent/runner/file_notes.hpp"
#include "cli/agent/runner/kept.hpp"
#include "cli/agent/runner/lookalike.hpp"
#include "cli/agent/runner/package_plan.hpp"
#include "cli/agent/sandbox/permission_words.hpp"
#include "cli/agent/tools/lines.hpp"
#include "cli/agent/tools/patch.hpp"
#include "cli/agent/tools/rows.hpp"
#include "cli/agent/turn/wait.hpp"
#include "base/json.hpp"

namespace tovrin::agent::runner {
namespace {

using tovrin::json::Json;
using permissions::PermissionDecision;
using permissions::RuleKind;

GateDecision run_(GateDecision::Kind kind, std::string text, std::string risk = {}) {
  return GateDecision{kind, std::move(text), std::move(risk), std::nullopt};
}

std::string refused_by(const permissions::PermissionVerdict& v) { return permission_refusal_words(v.rule_text); }
std::string asks_by(const permissions::PermissionVerdict& v) { return permission_ask_words(v.rule_text); }

std::optional<permissions::PermissionVerdict> decide(const GateInput& in, const permissions::PermissionQuery& q) {
  if (!in.rules) return std::nullopt;
  return permissions::permissions_decide(*in.rules, q);
}

// Every path the read tool would read: its "path" first, then the items of
// "paths". The tool reads both when both are given (and takes "paths" for line
// ranges beside a "path"), so leaving either out would let it read a path that
// a saved rule refuses or asks about.
std::vector<std::string> read_paths(const Json& args) {
  std::vector<std::string> out;
  if (auto path = args.find("path"); path != args.end() && path->is_string()) out.push_back(path->get<std::string>());
  if (auto it = args.find("paths"); it != args.end() && it->is_array())
    for (const Json& p : *it)
      if (p.is_string()) out.push_back(p.get<std::string>());
  return out;
}

// What the saved permissions say of reading these paths: a refusal, an ask
// about the first path, or nothing.
std::optional<GateDecision> read_rule_check(const GateInput& in, const std::vector<std::string>& paths) {
  if (!in.files || paths.empty()) return std::nullopt;
  std::optional<permissions::PermissionVerdict> v = decide(in, path_permission_query(RuleKind::read, paths, *in.files));
  if (!v) return std::nullopt;
  if (v->decision == PermissionDecision::deny) return run_(GateDecision::Kind::Refuse, refused_by(*v));
  if (v->decision == PermissionDecision::ask)
    return run_(GateDecision::Kind::AskSecret, paths.front(), std::string(kPermissionAsksRead));
  return std::nullopt;
}

// What the saved permissions say of a command: a refusal, an ask every time
// (left to plan mode's own limit for a command that may change things), or nothing.
std::optional<GateDecision> command_rule_check(const GateInput& in, const std::string& command,
                                               std::string_view reason, bool reads_only) {
  permissions::PermissionQuery query{RuleKind::command, command, {}, {}, {}, {}};
  const std::optional<permissions::PermissionVerdict> rule = decide(in, query);
  if (!rule) return std::nullopt;
  if (rule->decision == PermissionDecision::deny) return run_(GateDecision::Kind::Refuse, refused_by(*rule));
  if (rule->decision == PermissionDecision::ask && (in.mode != TaskMode::plan || reads_only))
    return run_(GateDecision::Kind::AskAlways, fmt::format("run {}; {}", command, reason), asks_by(*rule));
  return std::nullopt;
}

GateDecision read_decision(const GateInput& in, const Json& args) {
  const std::vector<std::string> paths = read_paths(args);
  if (std::optional<GateDecision> ruled = read_rule_check(in, paths)) return std::move(*ruled);
  if (in.files)
    if (auto secret = tools::first_secret_path(paths, *in.files))
      return run_(GateDecision::Kind::AskSecret, *secret, "it usually holds secrets");
  return {};
}

GateDecision run_decision(const GateInput& in, const Json& args, std::string_view reason) {
  if (stop_argument_text(args)) return {};
  const std::string command = string_argument(args, "command");
  const CommandVerdict verdict = command_never_run_reason(command);
  if (verdict.is_never()) return run_(GateDecision::Kind::Refuse, verdict.reason);
  const bool reads_only = verdict.kind == CommandVerdict::Kind::ReadsOnly;
  const std::string subject = fmt::format("run {}; {}", command, reason);
  std::optional<GateDecision> ruled = command_rule_check(in, command, reason, reads_only);
  if (ruled && ruled->kind == GateDecision::Kind::Refuse) return std::move(*ruled);
  // The rm rule again with the project as the working folder: "rm -rf .." one folder
  // below home names home, whether or not the task keeps checkpoints. A rule that
  // refuses the command has spoken first, as it does before what /undo can't bring back.
  if (in.files)
    if (std::optional<std::string> rm = command_rm_refusal(command, in.files->project))
      return run_(GateDecision::Kind::Refuse, std::move(*rm));
  // What /undo can't bring back asks before any rule that asks, and refuses in plan mode.
  if (std::optional<GateDecision> undo = command_cant_undo_check(in, command, reason)) return std::move(*undo);
  if (ruled) return std::move(*ruled);
  if (in.files) {
    if (auto place = task_secret_place_reason(*in.files, command, in.home))
      return run_(GateDecision::Kind::AskSecret, place->path, place->reason);
  }
  if (in.sandbox && in.mode != TaskMode::plan)
    if (std::optional<std::string> note = lookalike_packages_note(in, command))
      return run_(GateDecision::Kind::AskAlways, subject, std::move(*note));
  if (!reads_only && in.mode == TaskMode::plan) return run_(GateDecision::Kind::Refuse, std::string(kPlanRunsOnlyReads));
  if (!in.sandbox) return run_(GateDecision::Kind::Ask, subject);
  if (reads_only || in.mode == TaskMode::go) return {};
  if (in.rules && command_allowed_by_rules(*in.rules, command)) return {};
  return run_(GateDecision::Kind::Ask, subject);
}

GateDecision change_decision(const GateInput& in, std::string_view tool, const Json& args, std::string_view reason) {
  // Go counts as ask when commands can't be held in a sandbox.
  const TaskMode mode = in.mode == TaskMode::go && !in.sandbox ? TaskMode::ask : in.mode;
  std::optional<GateDecision> checked = edit_call_permission(in, tool, args, mode);
  // Unless a rule refuses it, writing over what /undo can't bring back asks first, every time.
  if (mode != TaskMode::plan && !(checked && checked->kind == GateDecision::Kind::Refuse))
    if (std::optional<GateDecision> undo = edit_cant_undo_check(in, tool, args, reason)) return std::move(*undo);
  if (checked) return *checked;
  if (mode == TaskMode::plan) return run_(GateDecision::Kind::Refuse, "plan mode changes no files");
  if (mode == TaskMode::go || in.every_edit) return {};
  const std::string path = tool == "apply_patch" ? std::string() : string_argument(args, "path");
  return run_(GateDecision::Kind::Ask, fmt::format("{} {}", tool, path));
}

}  // namespace

std::optional<std::string> lookalike_packages_note(const GateInput& in, std::string_view command) {
  if (!in.sandbox || !in.package_sites || !in.files) return std::nullopt;
  // Only recognition counts here, so yarn isn't asked which flavour it is.
  const YarnVersionAsk no_yarn = [](const std::filesystem::path&) { return std::optional<std::string>(); };
  const std::vector<std::string> parts = permissions::split_command_segments(command);
  const bool installs = std::ranges::any_of(parts, [&](const std::string& part) {
    return package_install_check(part, in.files->project, true, no_yarn).kind.has_value();
  });
  if (!installs) return std::nullopt;
  // The manifests' dependencies are not handed on: a look-alike the task itself
  // wrote into package.json (or any manifest) must not make its install pass unasked.
  std::vector<std::string> words;
  for (const PackageLookalike& l : undeclared_command_packages(command, {})) words.push_back(lookalike_words(l));
  if (words.empty()) return std::nullopt;
  std::ranges::sort(words);
  words.erase(std::unique(words.begin(), words.end()), words.end());
  return fmt::format("{} It would download through tovrin, from the package sites allowed for this project.",
                     fmt::join(words, " "));
}

permissions::PermissionQuery path_permission_query(RuleKind kind, const std::vector<std::string>& paths,
                                                   const tools::ToolContext& files) {
  tools::RulePaths lists = tools::rule_paths_of(files, paths);
  return permissions::PermissionQuery{kind, {}, {}, {}, std::move(lists.added_folder), std::move(lists.project)};
}

namespace {
// A fetch: refused, asked on the fetch card, or let through (a kept page, or
// an allow rule and no read mark).
GateDecision fetch_gate_decision(const GateInput& in, const Json& args, const std::string& why) {
  FetchTaskView view = in.fetch;
  if (!view.rules) view.rules = in.rules;
  FetchVerdict v = fetch_call_permission(view, args, why);
  switch (v.kind) {
    case FetchVerdict::Kind::Go: return {};
    case FetchVerdict::Kind::Refuse: return run_(GateDecision::Kind::Refuse, std::move(v.text));
    case FetchVerdict::Kind::Ask: break;
  }
  GateDecision d{GateDecision::Kind::AskWithCard, std::move(v.text), {}, std::nullopt};
  d.card = card::Fetch{std::move(v.url), std::move(v.site), std::move(v.why), v.offer_always, std::move(v.note)};
  return d;
}
}  // namespace

GateDecision tool_gate_check(const GateInput& in, std::string_view tool, const Json& args, std::string_view reason) {
  const std::string why(call_reason_words(reason));
  if (tool == "plan" || tool == "search") return {};
  if (tool == "read") return read_decision(in, args);
  if (tool == "run") return run_decision(in, args, why);
  if (tool == "edit" || tool == "write" || tool == "apply_patch") {
    // The person's own "don't" note holds in every mode, before any other check.
    if (std::optional<std::string> forbidden = change_forbidden_by_notes(in.notes, tool, args))
      return run_(GateDecision::Kind::Refuse, std::move(*forbidden));
    return change_decision(in, tool, args, why);
  }
  if (tool == "ask") {
    auto q = args.find("question");
    return run_(GateDecision::Kind::Ask, q != args.end() && q->is_string() ? q->get<std::string>() : "a question");
  }
  // The fetch card keeps the model's own words, empty when it gave none; only
  // its title says there was no reason.
  if (tool == "fetch") return fetch_gate_decision(in, args, std::string(trim_white_space(reason)));
  if (tool == "mcp") return mcp_gate_decision(in, args, why);
  return run_(GateDecision::Kind::Refuse, fmt::format("there's no tool {}", tool));
}

}  // namespace tovrin::agent::runner
