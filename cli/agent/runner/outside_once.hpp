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
  std::string name;  // the package it is about
  std::string text;  // why it must run outside, in the person's words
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
  // The task's commands run, the latest last: each step becomes the latest as it ends.
  std::vector<std::string>* commands_run = nullptr;
  bool all_worked = true;  // false once a run the person let go outside didn't work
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

/// An installed npm-family package that runs code when it is installed: the
/// first of its preinstall, install and postinstall scripts, or node-gyp's
/// rebuild for a package with a binding.gyp and none of them.
struct InstallScript {
  std::string name, version, script, command;
};
/// The installed packages of a project folder with install scripts: node_modules,
/// pnpm's store and yarn's unplugged packages, with the node_modules nested in
/// packages to depth 4; each name@version once, sorted by name. The scan stops
/// after 20,000 folder entries and gives what it found, unsorted. Blocking.
std::vector<InstallScript> install_scripts_find(const std::filesystem::path& folder);
/// "{name} {version}'s {script}: {command}".
std::string install_script_words(const InstallScript& script);
/// The package's own rebuild, to run once outside the sandbox, after it failed
/// inside; none for a manager without a rebuild.
std::optional<SandboxFollowUp> install_script_finding(const PackagePlan& plan, const InstallScript& script);

/// A Cargo package whose build script failed.
struct BuildScriptFailure {
  std::string name, version;
  bool operator==(const BuildScriptFailure&) const = default;
};
/// The packages cargo names with a failed build script, once each, in order.
std::vector<BuildScriptFailure> cargo_build_failures_find(std::string_view output);
/// That package's build once outside the sandbox, the plan's sandbox steps after it.
SandboxFollowUp cargo_build_finding(const PackagePlan& plan, const BuildScriptFailure& failure);

/// What pip found no ready-built file for, as it wrote it, once each, in order.
std::vector<std::string> pip_missing_wheels_find(std::string_view output);
/// The plan's venv steps and its own install, without the flags that kept it to
/// the downloaded wheels, to run once outside the sandbox as the person.
SandboxFollowUp pip_source_build_finding(const PackagePlan& plan, std::string_view missing);

}  // namespace tovrin::agent::runner
