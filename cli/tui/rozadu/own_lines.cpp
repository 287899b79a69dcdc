// The person's own commands on the screen.
#include "cli/tui/rozadu/own_lines.hpp"

#include <fmt/format.h>

#include "base/text.hpp"
#include "cli/tui/rozadu/typing.hpp"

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
  if (state.turn_stage == TurnStage::Running) {
    session_notice(state, "your own command waits for this turn: esc stops it");
    typing_area_set(state, std::string(typed));
    return std::nullopt;
  }
  input_history_add(state, std::string(model_text));
  session_push_item(state, YourMessageItem{std::string(shown_text), false});
  state.turn_stage = TurnStage::Running;
  state.work_open = true;
  state.step_number = 0;
  state.own_command_running = true;
  state.live_word = fmt::format("running {}, as you", command);
  state.live_since = now;
  state.notice.reset();
  return SessionCommand::with_text(CommandTag::RunOwnCommand, command);
}

TranscriptItem own_output_item(const std::string& command, const std::string& output) {
  LabelledBlockItem item;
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
