// Running a command once outside the sandbox, step by step.
#include "cli/agent/runner/outside_once.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <set>
#include <system_error>

#include "base/files.hpp"
#include "base/text.hpp"
#include "cli/agent/run/command.hpp"
#include "cli/agent/run/output.hpp"
#include "cli/agent/tools/lines.hpp"
#include "cli/agent/tools/repair.hpp"
#include "cli/agent/turn/run_results.hpp"
#include "base/json.hpp"

namespace tovrin::agent::runner {
namespace {

namespace fs = std::filesystem;
using tovrin::json::Json;

bool succeeded(const ToolOutcome& o) { return o.exit_code && *o.exit_code == 0; }

// One step: outside with the sandbox switched off for it alone (a copy of the
// task's settings, so the task's own switch never changes), inside as the task runs.
Task<ToolOutcome> run_once_step(OutsideRun& run, std::string command, bool outside) {
  CommandContext context = run.commands;
  if (outside) context.settings.runs_in_sandbox = false;
  const bool sandboxed = context.settings.runs_in_sandbox;
  ToolOutcome outcome;
  if (run.run_step) {
    outcome = co_await run.run_step(context, command, run.limit);
  } else {
    outcome = co_await run_shell_command(run.limit, context, command, run.stop);
  }
  run.transcript += fmt::format("$ {}\n{}\n", command, outcome.output);
  if (run.commands_run) run.commands_run->push_back(command);
  turn_emit(run.state, command_run_event(command, false, sandboxed, outcome));
  co_return outcome;
}

std::string_view plan_manager_name(const PackagePlan& plan) { return package_kind_name(*plan.kind); }

void tell_start(OutsideRun& run, const PackagePlan& plan) {
  std::string note;
  if (!plan.kind)
    note = fmt::format("with your o, {} runs once outside the sandbox, as you, with the internet and your home folder",
                       plan.command);
  else if (!plan.sandbox_after.empty())
    note = fmt::format("with your o, only {}'s download runs outside the sandbox; what it fetched runs in the sandbox",
                       plan_manager_name(plan));
  else
    note = fmt::format("with your o, {} runs once outside the sandbox: it only downloads, and runs nothing it fetches",
                       plan.command);
  turn_emit(run.state, turn_note_info(note));
  turn_record(run.state, "outside",
              Json{{"step", run.step}, {"command", plan.command}, {"package", nullptr}, {"outside", plan.outside},
                   {"inside", plan.sandbox_after}, {"downloads_only", plan.kind.has_value()},
                   {"outside_sandbox", true}});
}

bool node_kind(const PackagePlan& plan) {
  return plan.kind && (*plan.kind == PackageKind::npm || *plan.kind == PackageKind::pnpm ||
                       *plan.kind == PackageKind::yarn_classic || *plan.kind == PackageKind::yarn_berry);
}

fs::path working_folder(const OutsideRun& run, const PackagePlan& plan) {
  const fs::path& project = run.commands.settings.project;
  return plan.cd_folder ? project / *plan.cd_folder : project;
}

// The first sandbox step (the rebuild) failed: each package with install scripts alone.
Task<void> rebuild_one_by_one(OutsideRun& run, const PackagePlan& plan, OutsideRunResult& result) {
  const fs::path folder = working_folder(run, plan);
  auto list = [&folder] { return install_scripts_find(folder); };
  const std::vector<InstallScript> scripts = co_await run_blocking(list);
  for (const InstallScript& script : scripts) {
    std::optional<std::string> rebuild = package_rebuild_command(*plan.kind, script.name);
    if (!rebuild) continue;
    ToolOutcome o = co_await run_once_step(run, outside_request_line(plan, *rebuild), false);
    if (o.stopped) co_return;
    if (succeeded(o)) continue;
    run.report += fmt::format("\n{} failed in the sandbox: {}", install_script_words(script), command_result_text(o, run.step));
    if (std::optional<SandboxFollowUp> finding = install_script_finding(plan, script))
      result.follow_ups.push_back(std::move(*finding));
  }
}

// The lines of a command's output, each without a carriage return before its end.
std::vector<std::string_view> output_lines(std::string_view output) {
  std::vector<std::string_view> lines;
  for (std::size_t at = 0; at <= output.size();) {
    const std::size_t end = std::min(output.find('\n', at), output.size());
    std::string_view line = output.substr(at, end - at);
    if (line.ends_with('\r')) line.remove_suffix(1);
    lines.push_back(line);
    at = end + 1;
  }
  return lines;
}

// One package of the scan: its install-time script, if it has one.
std::optional<InstallScript> package_install_script(const fs::path& package) {
  Result<std::string> text = files::read_file(package / "package.json", 1 << 20);
  if (!text) return std::nullopt;
  const Json manifest = json::parse_or_none(*text).value_or(Json());
  const std::string* name = manifest.is_object() ? json::string_at(manifest, "name") : nullptr;
  if (!name) return std::nullopt;
  const std::string* version = json::string_at(manifest, "version");
  InstallScript found{*name, version ? *version : std::string(), {}, {}};
  if (const Json* scripts = json::member_at(manifest, "scripts"); scripts && scripts->is_object())
    for (const char* script : {"preinstall", "install", "postinstall"})
      if (const std::string* command = json::string_at(*scripts, script)) {
        found.script = script;
        found.command = *command;
        return found;
      }
  std::error_code ec;
  if (!fs::exists(package / "binding.gyp", ec)) return std::nullopt;
  found.script = "install";
  found.command = "node-gyp rebuild";
  return found;
}

}  // namespace

std::chrono::seconds outside_time_limit(const Json& args) { return run_time_limit(args, std::chrono::seconds(600)); }

Task<OutsideRunResult> run_outside_once(OutsideRun& run, const PackagePlan& plan) {
  OutsideRunResult result;
  tell_start(run, plan);
  bool failed = false;
  for (const std::string& entry : plan.outside) {
    ToolOutcome o = co_await run_once_step(run, entry, true);
    run.report += fmt::format("\nOutside the sandbox, as you: `{}`: {}", entry, command_result_text(o, run.step));
    if (succeeded(o)) continue;
    if (plan.kind == PackageKind::pip)
      for (const std::string& missing : pip_missing_wheels_find(o.output))
        result.follow_ups.push_back(pip_source_build_finding(plan, missing));
    co_return result;
  }
  for (std::size_t i = 0; i < plan.sandbox_after.size(); ++i) {
    const std::string& entry = plan.sandbox_after[i];
    ToolOutcome o = co_await run_once_step(run, entry, false);
    run.report += fmt::format("\nIn the sandbox, with no internet: `{}`: {}", entry, command_result_text(o, run.step));
    if (succeeded(o)) continue;
    failed = true;
    if (o.stopped) break;
    if (node_kind(plan) && i == 0 && plan.scripts_off) {
      co_await rebuild_one_by_one(run, plan, result);
      continue;
    }
    if (plan.kind == PackageKind::cargo)
      for (const BuildScriptFailure& f : cargo_build_failures_find(o.output))
        result.follow_ups.push_back(cargo_build_finding(plan, f));
    break;
  }
  result.ok = !failed && result.follow_ups.empty();
  co_return result;
}

std::optional<OutsideRefusal> outside_answer_verdict(const CardAnswer& answer, bool runs_later_changed) {
  using K = CardAnswer::Kind;
  if (answer.kind == K::Outside && !runs_later_changed) return std::nullopt;
  OutsideRefusal r;
  if (answer.kind == K::No) {
    const std::string words(trim_white_space(answer.words));
    r.line = "you said no";
    r.text = person_said_no_text(words);
    if (!words.empty()) r.refusal_words = words;
  } else if (answer.kind == K::Stop) {
    r.text = std::string(kPersonStoppedText);
    r.line = "you stopped it";
    r.ended_event = false;
    r.outcome = TaskOutcome::stopped;
  } else {
    r.text = "not run: it runs outside the sandbox only with the person's o";
    r.line = "not allowed: it runs outside the sandbox only with your o";
  }
  return r;
}

std::vector<InstallScript> install_scripts_find(const fs::path& folder) {
  constexpr std::size_t kMostEntries = 20000;
  constexpr unsigned kDeepest = 4;
  // Folders to read with their depth, the last pushed read first: the top, pnpm's
  // store, yarn's unplugged packages, then the node_modules nested in packages.
  std::vector<std::pair<fs::path, unsigned>> stack{{folder / "node_modules", 0}, {folder / "node_modules" / ".pnpm", 0}};
  // Every listing stops quietly where a folder can't be read, part-way too.
  std::error_code ec;
  for (fs::directory_iterator it(folder / ".yarn" / "unplugged", ec), end; !ec && it != end; it.increment(ec))
    stack.emplace_back(it->path() / "node_modules", 0);
  std::size_t entries = 0;
  std::set<std::string> seen;
  std::vector<InstallScript> out;
  while (!stack.empty()) {
    const auto [at, depth] = std::move(stack.back());
    stack.pop_back();
    std::error_code listed;
    for (fs::directory_iterator it(at, listed), end; !listed && it != end; it.increment(listed)) {
      const fs::directory_entry& entry = *it;
      if (++entries > kMostEntries) return out;
      const std::string name = to_valid_utf8(entry.path().filename().string());
      if (name == ".pnpm") {
        std::error_code inner;
        for (fs::directory_iterator in(entry.path(), inner), none; !inner && in != none; in.increment(inner))
          stack.emplace_back(in->path() / "node_modules", depth + 1);
        continue;
      }
      if (name.starts_with('.')) continue;
      std::vector<fs::path> packages;
      if (name.starts_with('@')) {
        std::error_code inner;
        for (fs::directory_iterator in(entry.path(), inner), none; !inner && in != none; in.increment(inner))
          packages.push_back(in->path());
      } else {
        packages.push_back(entry.path());
      }
      for (const fs::path& package : packages) {
        if (std::optional<InstallScript> script = package_install_script(package))
          if (seen.insert(script->name + "@" + script->version).second) out.push_back(std::move(*script));
        if (depth < kDeepest) stack.emplace_back(package / "node_modules", depth + 1);
      }
    }
  }
  std::stable_sort(out.begin(), out.end(), [](const InstallScript& a, const InstallScript& b) { return a.name < b.name; });
  return out;
}

std::string install_script_words(const InstallScript& script) {
  return fmt::format("{} {}'s {}: {}", script.name, script.version, script.script, script.command);
}

std::optional<SandboxFollowUp> install_script_finding(const PackagePlan& plan, const InstallScript& script) {
  std::optional<std::string> rebuild = plan.kind ? package_rebuild_command(*plan.kind, script.name) : std::nullopt;
  if (!rebuild) return std::nullopt;
  // The rebuild runs the package's script, so it is no download: a plain run outside.
  PackagePlan request = outside_request_new(outside_request_line(plan, *rebuild));
  request.cd_folder = plan.cd_folder;
  return SandboxFollowUp{script.name, fmt::format("{} failed in the sandbox", install_script_words(script)), std::move(request)};
}

std::vector<BuildScriptFailure> cargo_build_failures_find(std::string_view output) {
  constexpr std::string_view kMarker = "failed to run custom build command for `";
  std::vector<BuildScriptFailure> out;
  for (std::string_view line : output_lines(output)) {
    const std::size_t at = line.find(kMarker);
    if (at == std::string_view::npos) continue;
    std::string_view named = line.substr(at + kMarker.size());
    named = named.substr(0, named.find('`'));
    const std::vector<std::string_view> words = split_white_space(named);
    if (words.size() < 2) continue;
    std::string_view version = words[1];
    while (version.starts_with('v')) version.remove_prefix(1);
    BuildScriptFailure failure{std::string(words[0]), std::string(version)};
    if (std::find(out.begin(), out.end(), failure) == out.end()) out.push_back(std::move(failure));
  }
  return out;
}

SandboxFollowUp cargo_build_finding(const PackagePlan& plan, const BuildScriptFailure& failure) {
  const std::string command =
      "cargo build -p " + shell_quote(fmt::format("{}@{}", failure.name, failure.version));
  // Only the build script's package outside; the plan's own steps follow inside.
  PackagePlan request = outside_request_new(outside_request_line(plan, command));
  request.cd_folder = plan.cd_folder;
  request.sandbox_after = plan.sandbox_after;
  request.kind = PackageKind::cargo;
  return SandboxFollowUp{failure.name, fmt::format("{} {}'s build.rs failed in the sandbox", failure.name, failure.version),
                         std::move(request)};
}

std::vector<std::string> pip_missing_wheels_find(std::string_view output) {
  constexpr std::string_view kMarker = "No matching distribution found for ";
  std::vector<std::string> out;
  for (std::string_view line : output_lines(output)) {
    const std::size_t at = line.find(kMarker);
    if (at == std::string_view::npos) continue;
    const std::string missing(trim_white_space(line.substr(at + kMarker.size())));
    if (!missing.empty() && std::find(out.begin(), out.end(), missing) == out.end()) out.push_back(missing);
  }
  return out;
}

SandboxFollowUp pip_source_build_finding(const PackagePlan& plan, std::string_view missing) {
  // What the plan added to its install so that it took only the downloaded wheels.
  constexpr std::string_view kOnlyDownloaded = " --no-index --find-links \"$TMPDIR/downloads/pip\" --only-binary=:all:";
  std::string command = plan.command;
  for (const std::string& step : plan.sandbox_after) {
    if (step.find(" -m pip install ") == std::string::npos) continue;
    command = step;
    for (std::size_t at = command.find(kOnlyDownloaded); at != std::string::npos; at = command.find(kOnlyDownloaded, at))
      command.erase(at, kOnlyDownloaded.size());
    break;
  }
  // Run as the person, with the internet: the plan's venv first, then its install.
  PackagePlan request = outside_request_new(command);
  request.outside.clear();
  for (const std::string& step : plan.sandbox_after)
    if (step.find(" -m venv ") != std::string::npos) request.outside.push_back(step);
  request.outside.push_back(command);
  auto in_name = [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_' ||
           c == '.';
  };
  std::size_t name_end = 0;
  while (name_end < missing.size() && in_name(missing[name_end])) ++name_end;
  const std::string name(missing.substr(0, name_end));
  return SandboxFollowUp{name, fmt::format("{} has no ready-built file for this computer, so pip would build it from its "
                                     "source, which runs its code",
                                     name),
                         std::move(request)};
}

}  // namespace tovrin::agent::runner
