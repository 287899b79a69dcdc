// A command run once outside the sandbox after the person's "o": for a package
// manager only its download runs outside, and what it fetched runs afterwards in
// the sandbox with no internet; any other command runs whole outside, as the
// person. Also the answer to the card that asks for it.
#pragma once

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "cli/agent/run/command.hpp"
#include "cli/agent/runner/cards.hpp"
#include "cli/agent/runner/package_plan.hpp"
#include "cli/agent/turn/state.hpp"

namespace tovrin::agent::runner {

/// A piece that failed in the sandbox and could be done once outside it.
struct SandboxFollowUp {
  std::string text;
  PackagePlan plan;
};

struct OutsideRunResult {
  bool ok = false;
  std::vector<SandboxFollowUp> follow_ups;
};

/// Runs one step's command: with the context given (the sandbox off for a step
/// outside), the limit and the stop. The run tool's machinery, or a stand-in in tests.
using OutsideStepRunner =
    std::function<Task<ToolOutcome>(const CommandContext&, std::string command, std::chrono::seconds limit)>;

/// What the steps of one run share.
struct OutsideRun {
  TurnState& state;
  const CommandContext& commands;  // the task's, its sandbox switch as it stands
  std::chrono::seconds limit{600};
  std::uint32_t step = 0;
  StopSignal stop;
  OutsideStepRunner run_step;  // empty: run_shell_command with `stop`
  std::string report = "It ran once outside the sandbox, with the person's o.\n";
  std::string transcript;
  std::optional<std::pair<std::string, std::string>> last_command;  // text and output of the latest step
};

/// Each step's limit from the call's "timeout": whole seconds, 0 counting as 1,
/// at most 600; 600 when missing or of another kind.
std::chrono::seconds outside_time_limit(const nlohmann::json& arguments);

/// Runs the plan's steps in order: the outside ones, then the sandbox ones,
/// reporting each for the model and keeping a transcript.
Task<OutsideRunResult> run_outside_once(OutsideRun& run, const PackagePlan& plan);

/// The verdict of the person's answer to the card that asks to run a command
/// outside: none when it may run; otherwise the call's result. Only "o" runs it,
/// and not while a file that decides what runs later changed in the task.
struct OutsideRefusal {
  std::string text;  // for the model
  std::string line;  // for the person
  bool ended_event = true;
  std::optional<TaskOutcome> outcome;
  std::optional<std::string> refusal_words;  // the person's words, kept for the conversation
};
std::optional<OutsideRefusal> outside_answer_verdict(const CardAnswer& answer, bool runs_later_changed);

/// The packages of a folder whose install scripts a rebuild runs, from node_modules.
struct ScriptPackage {
  std::string name, version, script, command;
};
std::vector<ScriptPackage> installed_script_packages(const std::filesystem::path& folder);
/// "{name} {version}'s {script}: {command}".
std::string script_package_label(const ScriptPackage& package);
/// Packages pip reports with no ready-built file, in order.
std::vector<std::string> failed_pip_packages(std::string_view output);
/// Cargo packages (name, version) whose build script failed, in order.
std::vector<std::pair<std::string, std::string>> failed_build_scripts(std::string_view output);

}  // namespace tovrin::agent::runner
