// The person's own commands on the screen.
#include "cli/session/own_lines.hpp"

#include <fmt/format.h>

#include "base/text.hpp"
#include "cli/session/typing.hpp"

namespace tovrin::tui::rozadu {

namespace {
constexpr std::size_t kOwnOutputShown = 64 * 1024;
}  // namespace

std::optional<SessionCommand> own_command_submit(SessionState& state, std::string_view model_text,
                                                 std::string_view shown_text, std::string_view typed, std::uint64_t now) {
  const std::string command(trim_white_space(model_text.substr(1)));
  if (command.empty()) {
    session_notice(state, "! runs a command of yours, as !cargo test");
    return std::nullopt;
  }
  if (state.turn_state == TurnStage::Running) {
    session_notice(state, "your own command waits for this turn: esc stops it");
    typing_area_set(state, std::string(typed));
    return std::nullopt;
  }
  input_history_add(state, std::string(model_text));
  session_push_item(state, YourMessageItem{std::string(shown_text), false});
  state.turn_state = TurnStage::Running;
  state.job_running = true;
  state.step_number = 0;
  state.own_command_running = true;
  state.live_word = fmt::format("running {}, as you", command);
  state.live_since = now;
  state.notice.reset();
  return SessionCommand::with_text(CommandTag::RunOwnCommand, command);
}

std::optional<SessionCommand> jobs_command_run(SessionState& state, const std::vector<std::string_view>& args,
                                               std::uint64_t now) {
  if (!args.empty() && args[0] == "stop") {
    if (args.size() > 1) return SessionCommand::with_text(CommandTag::StopJob, std::string(args[1]));
    if (state.background_jobs.size() == 1) return SessionCommand::with_text(CommandTag::StopJob, state.background_jobs[0].first);
    session_notice(state, "/jobs stop ID, with its id from /jobs");
    return std::nullopt;
  }
  if (state.background_jobs.empty()) {
    session_push_item(state, DimNoteItem{"nothing runs in the background; tovrin code starts a dev server or a watcher "
                                         "there, and ends it when the task ends"});
    return std::nullopt;
  }
  std::string jobs;
  for (const auto& [id, command] : state.background_jobs) {
    const auto started = state.background_started.find(id);
    const std::uint64_t ms = started != state.background_started.end() && now > started->second ? now - started->second : 0;
    const std::uint64_t m = ms / 60'000, sec = (ms % 60'000) / 1000;
    const std::string time = ms < 60'000 ? fmt::format("{} s", ms / 1000)
                             : sec == 0  ? fmt::format("{} min", m)
                                         : fmt::format("{} min {} s", m, sec);
    if (!jobs.empty()) jobs += " \u00b7 ";
    jobs += fmt::format("{} {}, {}", id, outside_line(command), time);
  }
  session_push_item(state, DimNoteItem{fmt::format("in the background: {}; /jobs stop ID ends one", jobs)});
  return std::nullopt;
}

TranscriptItem own_output_item(const std::string& command, const std::string& output) {
  InfoSheet item;
  item.label = "output";
  item.text = command;
  std::string_view shown = output;
  if (shown.size() > kOwnOutputShown) {
    shown = shown.substr(shown.size() - kOwnOutputShown);
    while (!shown.empty() && (static_cast<unsigned char>(shown.front()) & 0xC0) == 0x80) shown.remove_prefix(1);
  }
  if (trim_white_space(shown).empty()) {
    item.lines.emplace_back("(it printed nothing)", true);
    return item;
  }
  std::size_t at = 0;
  while (at < shown.size()) {
    const std::size_t end = std::min(shown.find('\n', at), shown.size());
    item.lines.emplace_back(std::string(shown.substr(at, end - at)), false);
    at = end + 1;
  }
  return item;
}

}  // namespace tovrin::tui::rozadu
