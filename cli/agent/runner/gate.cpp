// The gate's decision for one call.
#include "cli/agent/runner/gate.hpp"

#include <fmt/format.h>

#include "base/text.hpp"
#include "cli/agent/run/background.hpp"
#include "cli/agent/run/never.hpp"
#include "cli/agent/run/sprout_call.hpp"
#include "cli/agent/runner/arguments.hpp"

namespace tovrin::agent::runner {
namespace {

using json = nlohmann::json;

constexpr std::string_view kPlanRunsOnlyReads = "plan mode runs only commands that read";

GateDecision run_(GateDecision::Kind kind, std::string text, std::string risk = {}) {
  return GateDecision{kind, std::move(text), std::move(risk)};
}

std::vector<std::string> read_paths(const json& args) {
  std::vector<std::string> out;
  if (auto it = args.find("paths"); it != args.end() && it->is_array()) {
    for (const json& p : *it)
      if (p.is_string()) out.push_back(p.get<std::string>());
  } else if (auto path = args.find("path"); path != args.end() && path->is_string()) {
    out.push_back(path->get<std::string>());
  }
  return out;
}

GateDecision read_decision(const GateInput& in, const json& args) {
  if (in.files)
    if (auto secret = tools::first_secret_read_path(read_paths(args), *in.files))
      return run_(GateDecision::Kind::AskSecret, *secret, "it usually holds secrets");
  return {};
}

GateDecision run_decision(const GateInput& in, const json& args, std::string_view reason) {
  if (stop_argument_text(args)) return {};
  const std::string command = string_argument(args, "command");
  const CommandVerdict verdict = command_never_run_reason(command);
  if (verdict.is_never()) return run_(GateDecision::Kind::Refuse, verdict.reason);
  if (in.files) {
    std::vector<std::filesystem::path> folders{in.files->project};
    folders.insert(folders.end(), in.files->added_folders.begin(), in.files->added_folders.end());
    if (auto place = secret_place_reason(command, folders, in.home))
      return run_(GateDecision::Kind::AskSecret, place->path, place->reason);
  }
  const bool reads_only = verdict.kind == CommandVerdict::Kind::ReadsOnly;
  const std::string subject = fmt::format("run {}; {}", command, trim_white_space(reason));
  if (!reads_only && in.mode == TaskMode::plan) return run_(GateDecision::Kind::Refuse, std::string(kPlanRunsOnlyReads));
  if (!in.sandbox) return run_(GateDecision::Kind::Ask, subject);
  if (reads_only || in.mode == TaskMode::go) return {};
  return run_(GateDecision::Kind::Ask, subject);
}

GateDecision change_decision(const GateInput& in, std::string_view tool, const json& args) {
  // Go counts as ask when commands can't be held in a sandbox.
  const TaskMode mode = in.mode == TaskMode::go && !in.sandbox ? TaskMode::ask : in.mode;
  if (mode == TaskMode::plan) return run_(GateDecision::Kind::Refuse, "plan mode changes no files");
  if (mode == TaskMode::go || in.every_edit) return {};
  const std::string path = tool == "apply_patch" ? std::string() : string_argument(args, "path");
  return run_(GateDecision::Kind::Ask, fmt::format("{} {}", tool, path));
}

}  // namespace

GateDecision tool_gate_check(const GateInput& in, std::string_view tool, const json& args, std::string_view reason) {
  if (tool == "plan" || tool == "search") return {};
  if (tool == "read") return read_decision(in, args);
  if (tool == "run") return run_decision(in, args, reason);
  if (tool == "edit" || tool == "write" || tool == "apply_patch") return change_decision(in, tool, args);
  if (tool == "ask") {
    auto q = args.find("question");
    return run_(GateDecision::Kind::Ask, q != args.end() && q->is_string() ? q->get<std::string>() : "a question");
  }
  if (tool == "mcp" || tool == "fetch")
    return run_(GateDecision::Kind::Refuse, fmt::format("{} is not in this build yet", tool));
  return run_(GateDecision::Kind::Refuse, fmt::format("there's no tool {}", tool));
}

}  // namespace tovrin::agent::runner
