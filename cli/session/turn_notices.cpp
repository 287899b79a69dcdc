// Desktop notices of a turn's end and of what waits.
#include "cli/session/turn_notices.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "base/text.hpp"
#include "cli/tui/term/term.hpp"

namespace tovrin::tui::rozadu {
namespace {

std::optional<std::string> notices_done_words(const SessionState& state, std::size_t from) {
  const auto& items = state.transcript;
  for (std::size_t i = items.size(); i > from; --i) {
    const auto* done = std::get_if<TurnDoneItem>(&items[i - 1]);
    if (!done) continue;
    std::string words = files_changed_words(done->files_changed);
    if (done->tests == TestsRun::Passed) words += ", the tests pass";
    else if (done->tests == TestsRun::Failed) words += ", the tests fail";
    return "done, " + words;
  }
  return std::nullopt;
}

std::string notices_stopped_words(const SessionState& state) {
  for (auto it = state.transcript.rbegin(); it != state.transcript.rend(); ++it)
    if (const auto* ended = std::get_if<TurnEndedItem>(&*it)) return ended->headline;
  return "stopped: see the window";
}

}  // namespace

std::optional<std::string> turn_end_notice_text(TerminalNotifier& n, const SessionState& state,
                                                const std::optional<std::string>& waiting) {
  const TurnStage phase = state.turn_state;
  if (n.attention_seen.has_value() && (waiting || phase == TurnStage::Running)) n.attention_seen = true;
  if (phase == TurnStage::Running && n.last_phase != TurnStage::Running) n.turn_began_at = state.transcript.size();
  if (!n.last_phase) {
    n.last_phase = phase;
    n.last_waiting = waiting;
    return std::nullopt;
  }
  std::optional<std::string> notice;
  if (waiting && waiting != n.last_waiting) {
    notice = "waiting for you, " + *waiting;
  } else if (*n.last_phase != TurnStage::Running) {
  } else if (phase == TurnStage::Stopped || phase == TurnStage::Failed) {
    notice = notices_stopped_words(state);
  } else if (phase == TurnStage::Done) {
    // Only a summary the ending turn wrote counts: one that only answered writes none.
    notice = notices_done_words(state, std::min(n.turn_began_at, state.transcript.size())).value_or("done, it answered");
  }
  n.last_phase = phase;
  n.last_waiting = waiting;
  if (notice) n.bell = true;
  return notice;
}

std::string notification_escape(std::uint8_t style, std::string_view text, bool in_tmux) {
  // One line of plain words: no control of the text reaches the terminal, and
  // the line stops at a word before it passes the notification's width.
  std::string line = clip_line(outside_line(text), kNotificationColumns);
  std::string sequence;
  if (style == 0) {
    sequence = "\x1b]9;tovrin code \u00b7 " + line + "\x07";
  } else if (style == 1) {
    // The notify sequence's fields are split at ";": the text keeps to its own.
    std::replace(line.begin(), line.end(), ';', ',');
    sequence = "\x1b]777;notify;tovrin code;" + line + "\x07";
  } else {
    return "";
  }
  // Inside tmux the same pass-through form as a progress report's.
  return terminal_progress_report(sequence, in_tmux);
}

std::string session_turn_end_notice(TerminalNotifier& notifier, const SessionState& state, ScreenNotes& notes) {
  const std::optional<std::string> waiting = waiting_card_title(state.live);
  // While the person is away, work that begins or waits for them makes their
  // return worth a recap, though nothing went on when they left.
  if (notes.away_record && (waiting || state.turn_state == TurnStage::Running)) notes.away_record->pending = true;
  const std::optional<std::string> notice = turn_end_notice_text(notifier, state, waiting);
  if (!notice || notes.notify_style > 1 || notes.focus == FocusState::Focused) return "";
  return notification_escape(notes.notify_style, fmt::format("{}: {}", window_title_words(state.live), *notice),
                             notes.in_tmux);
}

}  // namespace tovrin::tui::rozadu
