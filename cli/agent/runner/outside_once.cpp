// Running a command once outside the sandbox, step by step.
#include "cli/agent/runner/outside_once.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cctype>
#include <system_error>

#include "base/files.hpp"
#include "base/text.hpp"
#include "cli/agent/run/output.hpp"
#include "cli/agent/tools/lines.hpp"
#include "cli/agent/tools/repair.hpp"
#include "base/json.hpp"

namespace tovrin::agent::runner {
namespace {

namespace fs = std::filesystem;
using tovrin::json::Json;

bool succeeded(const ToolOutcome& o) { return o.exit_code && *o.exit_code == 0; }

events::Ran ran_event(const std::string& command, const ToolOutcome& o, bool sandboxed) {
  std::vector<std::string> lines;
  for (std::string_view l : tools::split_text_lines(o.output))
    if (!tools::is_blank(l)) lines.emplace_back(trim_white_space_end(l));
  const std::size_t keep = std::min<std::size_t>(lines.size(), 3);
  std::vector<std::string> tail(lines.end() - static_cast<std::ptrdiff_t>(keep), lines.end());
  return events::Ran{command, false, o.exit_code, o.seconds, sandboxed, std::move(tail), lines.size() - keep,
                     o.timed_out, o.stopped};
}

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
  run.last_command = std::make_pair(command, outcome.output);
  turn_emit(run.state, ran_event(command, outcome, sandboxed));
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
  auto list = [&folder] { return installed_script_packages(folder); };
  const std::vector<ScriptPackage> packages = co_await run_blocking(list);
  for (const ScriptPackage& p : packages) {
    std::optional<std::string> rebuild = package_rebuild_command(*plan.kind, p.name);
    if (!rebuild) continue;
    ToolOutcome o = co_await run_once_step(run, cd_prefixed(plan, *rebuild), false);
    if (o.stopped) co_return;
    if (succeeded(o)) continue;
    run.report += fmt::format("\n{} failed in the sandbox: {}", script_package_label(p), command_result_text(o, run.step));
    PackagePlan again = package_plan_unchanged(cd_prefixed(plan, *rebuild));
    again.kind = plan.kind;
    again.cd_folder = plan.cd_folder;
    result.follow_ups.push_back(SandboxFollowUp{fmt::format("{} failed in the sandbox", script_package_label(p)), again});
  }
}

SandboxFollowUp pip_follow_up(const PackagePlan& plan, const std::string& name) {
  return SandboxFollowUp{
      fmt::format("{} has no ready-built file for this computer, so pip would build it from its source, which runs its "
                  "code",
                  name),
      package_plan_unchanged(cd_prefixed(plan, "pip install " + tools::shell_word_shown(name)))};
}

SandboxFollowUp build_script_follow_up(const PackagePlan& plan, const std::pair<std::string, std::string>& p) {
  return SandboxFollowUp{fmt::format("{} {}'s build.rs failed in the sandbox", p.first, p.second),
                         package_plan_unchanged(cd_prefixed(
                             plan, "cargo build -p " + tools::shell_word_shown(fmt::format("{}@{}", p.first, p.second))))};
}

}  // namespace

std::chrono::seconds outside_time_limit(const Json& args) {
  auto it = args.is_object() ? args.find("timeout") : args.end();
  if (!args.is_object() || it == args.end() || !it->is_number_integer()) return std::chrono::seconds(600);
  if (it->is_number_unsigned()) return std::chrono::seconds(std::clamp<std::uint64_t>(it->get<std::uint64_t>(), 1, 600));
  const std::int64_t n = it->get<std::int64_t>();
  if (n < 0) return std::chrono::seconds(600);
  return std::chrono::seconds(std::clamp<std::int64_t>(n, 1, 600));
}

Task<OutsideRunResult> run_outside_once(OutsideRun& run, const PackagePlan& plan) {
  OutsideRunResult result;
  tell_start(run, plan);
  bool failed = false;
  for (const std::string& entry : plan.outside) {
    ToolOutcome o = co_await run_once_step(run, entry, true);
    run.report += fmt::format("\nOutside the sandbox, as you: `{}`: {}", entry, command_result_text(o, run.step));
    if (succeeded(o)) continue;
    if (plan.kind == PackageKind::pip)
      for (const std::string& name : failed_pip_packages(o.output)) result.follow_ups.push_back(pip_follow_up(plan, name));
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
      for (const auto& p : failed_build_scripts(o.output)) result.follow_ups.push_back(build_script_follow_up(plan, p));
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
    r.text = words.empty() ? "not run: the person said no" : "not run: the person said no: " + words;
    if (!words.empty()) r.refusal_words = words;
  } else if (answer.kind == K::Stop) {
    r.text = "not run: the person stopped the task";
    r.line = "you stopped it";
    r.ended_event = false;
    r.outcome = TaskOutcome::stopped;
  } else {
    r.text = "not run: it runs outside the sandbox only with the person's o";
    r.line = "not allowed: it runs outside the sandbox only with your o";
  }
  return r;
}

std::vector<ScriptPackage> installed_script_packages(const fs::path& folder) {
  std::vector<ScriptPackage> out;
  std::vector<fs::path> packages;
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator(folder / "node_modules", ec)) {
    const std::string name = entry.path().filename().string();
    if (name.starts_with('.')) continue;
    if (name.starts_with('@')) {
      std::error_code inner;
      for (const auto& scoped : fs::directory_iterator(entry.path(), inner)) packages.push_back(scoped.path());
    } else {
      packages.push_back(entry.path());
    }
  }
  std::sort(packages.begin(), packages.end());
  for (const fs::path& p : packages) {
    Result<std::string> text = files::read_file(p / "package.json", 1 << 20);
    if (!text) continue;
    const Json j = json::parse_or_none(*text).value_or(Json());
    if (!j.is_object()) continue;
    auto str = [&j](const char* key) {
      auto it = j.find(key);
      return it != j.end() && it->is_string() ? it->get<std::string>() : std::string();
    };
    const Json scripts = j.contains("scripts") && j["scripts"].is_object() ? j["scripts"] : Json::object();
    for (const char* script : {"preinstall", "install", "postinstall"})
      if (auto it = scripts.find(script); it != scripts.end() && it->is_string()) {
        out.push_back(ScriptPackage{str("name"), str("version"), script, it->get<std::string>()});
        break;
      }
    if ((out.empty() || out.back().name != str("name")) && fs::is_regular_file(p / "binding.gyp", ec))
      out.push_back(ScriptPackage{str("name"), str("version"), "install", "node-gyp rebuild"});
  }
  return out;
}

std::string script_package_label(const ScriptPackage& p) {
  return fmt::format("{} {}'s {}: {}", p.name, p.version, p.script, p.command);
}

std::vector<std::string> failed_pip_packages(std::string_view output) {
  std::vector<std::string> out;
  constexpr std::string_view marker = "No matching distribution found for ";
  for (std::size_t at = output.find(marker); at != std::string_view::npos; at = output.find(marker, at + 1)) {
    std::string_view rest = output.substr(at + marker.size());
    rest = rest.substr(0, rest.find_first_of("\r\n"));
    std::string name;
    for (char c : rest) {
      if (!(std::isalnum(static_cast<unsigned char>(c)) || c == '.' || c == '_' || c == '-')) break;
      name += c;
    }
    if (!name.empty() && std::find(out.begin(), out.end(), name) == out.end()) out.push_back(name);
  }
  return out;
}

std::vector<std::pair<std::string, std::string>> failed_build_scripts(std::string_view output) {
  std::vector<std::pair<std::string, std::string>> out;
  constexpr std::string_view marker = "failed to run custom build command for `";
  for (std::size_t at = output.find(marker); at != std::string_view::npos; at = output.find(marker, at + 1)) {
    std::string_view rest = output.substr(at + marker.size());
    rest = rest.substr(0, rest.find('`'));
    const std::size_t space = rest.find(' ');
    if (space == std::string_view::npos) continue;
    std::string_view version = rest.substr(space + 1);
    if (version.starts_with('v')) version.remove_prefix(1);
    version = version.substr(0, version.find(' '));
    out.emplace_back(std::string(rest.substr(0, space)), std::string(version));
  }
  return out;
}

}  // namespace tovrin::agent::runner
