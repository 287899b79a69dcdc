// The one runner behind every event but Notification: choosing the hooks,
// building their input, running them one after another, recording and telling
// each run, and folding their answers into one outcome.
#include <algorithm>

#include <fmt/format.h>

#include "base/json.hpp"
#include "cli/agent/hooks/answer.hpp"
#include "cli/agent/hooks/held.hpp"
#include "cli/agent/hooks/hooks.hpp"
#include "cli/agent/hooks/process.hpp"
#include "cli/agent/run/output.hpp"
#include "cli/agent/turn/state.hpp"

namespace tovrin::agent::hooks {
namespace {

void add_applying(const std::vector<Hook>& from, std::string_view event, const std::optional<std::string>& subject,
                  std::vector<Hook>& out) {
  for (const Hook& h : from)
    if (h.event == event && hook_matcher_matches(h, subject)) out.push_back(h);
}

void record_run(TurnState& state, std::string_view event, const Hook& hook, const HookRun& run) {
  json::Json code = run.exit_code ? json::Json(*run.exit_code) : json::Json(nullptr);
  const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(run.elapsed).count();
  turn_record(state, "hook",
              json::Json{{"event", event},
                         {"command", hook.command},
                         {"yours", hook.yours},
                         {"code", std::move(code)},
                         {"timed_out", run.timed_out},
                         {"seconds", seconds},
                         {"outside_sandbox", true}});
}

// Exit code 2: the hook says no, which means something only where the event can be blocked.
void exit_two(TurnState& state, std::string_view event, const Hook& hook, const HookRun& run, HookOutcome& outcome) {
  std::string reason = run.stderr_text.empty() ? fmt::format("`{}` said no", hook.command) : run.stderr_text;
  if (hook_event_can_block(event)) {
    outcome.blocked = std::move(reason);
  } else if (event == "Notification") {
    return;
  } else if (event == "SubagentStop") {
    hook_note(state, fmt::format("a SubagentStop hook asked for more: {}; tovrin code doesn't send a helper back to work",
                                 first_line(reason)));
  } else if (event == "PermissionRequest") {
    hook_note(state, fmt::format("a PermissionRequest hook ended with exit 2, which isn't an answer; its decision is: {}",
                                 hook.command));
  } else {
    hook_note(state, fmt::format("a {} hook says: {}", event, first_line(reason)));
  }
}

// Folds one finished run into the outcome, with its notes.
void take_run(TurnState& state, std::string_view event, const Hook& hook, const HookRun& run, HookOutcome& outcome) {
  if (run.timed_out) {
    hook_note(state, fmt::format("a {} hook ran past its {} and was stopped, so it was ignored: {}", event,
                                 time_limit_text(hook.timeout), hook.command));
    return;
  }
  if (run.stdout_cut)
    hook_note(state, fmt::format("a {} hook printed more than {} MB, and what came after was let go: {}", event, 1,
                                 hook.command));
  if (run.exit_code == 0) {
    apply_hook_answer(state, event, hook, run.stdout_text, outcome);
  } else if (run.exit_code == 2) {
    exit_two(state, event, hook, run, outcome);
  } else {
    std::string end = exit_words_or_text(run.exit_code);
    std::string what = run.stderr_text.empty() ? hook.command : first_line(run.stderr_text);
    hook_note(state, fmt::format("a {} hook ended with {}, so it was ignored: {}", event, end, what));
  }
}

// Whether a project hook may run now; a held one is told and recorded once.
Task<bool> scripts_pinned(TurnState& state, std::string_view event, const Hook& hook) {
  if (!hook.folders) co_return true;
  const Hook::Folders& folders = *hook.folders;
  const std::string& command = hook.command;
  std::optional<UnpinnedScript> unpinned =
      co_await run_blocking([&folders, &command] { return hook_scripts_pinned(folders, command); });
  if (!unpinned) co_return true;
  hold_untrusted_project_hooks(state, event, hook, *unpinned);
  co_return false;
}

}  // namespace

std::vector<Hook> hooks_for_event(const HooksSettings& settings, std::string_view event,
                                  const std::optional<std::string>& subject) {
  std::vector<Hook> out;
  add_applying(settings.yours, event, subject, out);
  if (settings.project && settings.project->trusted) add_applying(settings.project->hooks, event, subject, out);
  add_applying(settings.plugins, event, subject, out);
  return out;
}

Task<std::vector<Hook>> hooks_of_trusted_plugins(const TurnState& state, std::vector<Hook> chosen) {
  // Each plugin with hooks here is pinned once for the event; a changed one's hooks don't run.
  std::vector<std::pair<std::filesystem::path, bool>> looked;
  std::vector<Hook> kept;
  for (Hook& hook : chosen) {
    if (!hook.plugin) {
      kept.push_back(std::move(hook));
      continue;
    }
    auto seen = std::find_if(looked.begin(), looked.end(), [&](const auto& l) { return l.first == hook.plugin->folder; });
    if (seen == looked.end()) {
      bool same = false;
      if (state.hooks.plugin_pins_now) {
        const auto& pins_now = state.hooks.plugin_pins_now;
        const std::filesystem::path folder = hook.plugin->folder;
        std::optional<std::vector<FilePin>> now = co_await run_blocking([&pins_now, &folder] { return pins_now(folder); });
        same = now && *now == hook.plugin->pins;
      }
      looked.emplace_back(hook.plugin->folder, same);
      seen = std::prev(looked.end());
    }
    if (seen->second) kept.push_back(std::move(hook));
  }
  co_return kept;
}

json::Json build_hook_input(std::string_view event, std::string_view task_id, const std::filesystem::path& project,
                            const json::Json& fields) {
  json::Json input{{"session_id", task_id}, {"cwd", project.string()}, {"hook_event_name", event}};
  if (fields.is_object())
    for (const auto& [key, value] : fields.items()) input[key] = value;
  return input;
}

Task<HookOutcome> run_event_hooks(TurnState& state, std::string_view event_view, std::optional<std::string> subject,
                                  json::Json fields) {
  HookOutcome outcome;
  const std::string event(event_view);  // the caller's text may not outlive the first wait
  std::vector<Hook> chosen = hooks_for_event(state.hooks, event, subject);
  if (chosen.empty()) co_return outcome;
  chosen = co_await hooks_of_trusted_plugins(state, std::move(chosen));
  if (chosen.empty()) co_return outcome;
  const std::string input = json::dump_compact(build_hook_input(event, state.task_id, state.folder, fields));
  for (const Hook& hook : chosen) {
    if (state.hook_stop_signal.stopped()) break;
    if (!co_await scripts_pinned(state, event, hook)) continue;
    HookRun run = co_await run_hook_process(hook.command, state.folder, input, hook.timeout, state.hook_stop_signal);
    record_run(state, event, hook, run);
    if (run.stopped) break;  // the person stopped the task: nothing more runs, nothing is said
    take_run(state, event, hook, run, outcome);
    if (outcome.blocked || outcome.stopped) break;
  }
  co_return outcome;
}

}  // namespace tovrin::agent::hooks
