// Waiting notifications: the idle notification and ended background commands.
#include "cli/agent/turn/waiting.hpp"

#include <cmath>

#include <fmt/format.h>

#include "cli/agent/run/background.hpp"
#include "cli/agent/run/never.hpp"
#include "cli/agent/run/sprout_call.hpp"
#include "cli/agent/turn/context_map.hpp"
#include "cli/agent/turn/hooks_part.hpp"
#include "cli/agent/turn/seams.hpp"

namespace tovrin::agent {

namespace {

// True once per wait, when its idle notification falls due.
bool idle_notification_due(TurnState& state) {
  if (!state.options.ask_callback || !state.waiting_since) return false;
  const auto delay = state.idle_threshold.value_or(kIdleNotificationDelay);
  if (std::chrono::steady_clock::now() - *state.waiting_since < delay) return false;
  state.waiting_since.reset();  // one wait notifies at most once
  return true;
}

// Announces the background commands that ended since the last look.
Task<bool> background_ended_check(TurnState& state) {
  if (!state.background) co_return false;
  // Commands still running may be changing files: the files mark moves on, and
  // helpers' earlier reports no longer stand for the project as it is.
  if (!background_tasks_snapshot(*state.background).empty()) {
    state.checkpoints.change_count += 1;
    ++state.change_count;
  }
  const std::vector<EndReport> ended = background_take_ended(*state.background);
  if (ended.empty()) co_return false;
  // The checkpoint that waited for the background goes first, once nothing runs.
  co_await turn_take_waiting_checkpoint(state);
  for (const EndReport& report : ended) {
    std::string how = end_report_reason_words(report);
    turn_emit(state, background_ended_turn_event(background_ended_event(report)));
    turn_record(state, "background",
                json::Json{{"id", report.id}, {"command", report.command}, {"ended", how}, {"seconds", report.seconds}});
    if (report.reason != EndReason::StoppedByRozadu)
      state.pending_results.push_back(background_ended_line(report.id, report.command, how, report.seconds));
  }
  co_return true;
}

}  // namespace

events::BackgroundEnded background_ended_turn_event(const BackgroundEndedEvent& end) {
  std::optional<std::int32_t> code;
  if (end.exited) code = end.code;
  return events::BackgroundEnded{end.id, end.command, code, end.seconds, end.words, end.last_lines, end.lines_before};
}

std::string background_ended_line(std::string_view id, std::string_view command, std::string_view how,
                                  double seconds) {
  const long long whole = std::isfinite(seconds) ? std::llround(seconds) : 0;
  return fmt::format("({} `{}` has ended: {}, after {} s; read run:{} for its output.)", id, command, how, whole, id);
}

Task<bool> turn_notify_waiting(TurnState& state) {
  if (idle_notification_due(state)) co_await hooks::hook_idle_prompt(state);
  co_return co_await background_ended_check(state);
}

Task<void> turn_background_lines_follow(TurnState& state, ToolCallResult& result) {
  (void)co_await turn_notify_waiting(state);
  result.text = note_lines_join(std::move(result.text), std::exchange(state.pending_results, {})).value_or("");
}

std::optional<SecretPlace> person_command_secret_place(std::string_view command, const std::filesystem::path& folder) {
  return person_command_secret_place(command, folder, home_folder_resolved());
}

std::optional<SecretPlace> person_command_secret_place(std::string_view command, const std::filesystem::path& folder,
                                                       const std::optional<std::string>& home) {
  return secret_place_reason(command, {folder}, home);
}

}  // namespace tovrin::agent
