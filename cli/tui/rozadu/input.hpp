// What the person's input does to a session: a message sent or queued, a
// slash command, the answers a card offers and an answer sent, and one line of
// line mode handled as the keys it stands for.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "cli/tui/rozadu/state.hpp"

namespace tovrin::tui::rozadu {

/// One answer a card offers: its key ("y", "e", "a", "o", "n", "s", "esc",
/// "enter", "r", "d") and the words shown beside it.
struct CardChoice {
  std::string key, words;
  bool operator==(const CardChoice&) const = default;
};

/// The answers a card offers, in the order shown (a hooked card is looked
/// through to the card it wraps first).
std::vector<CardChoice> card_choices(const CallCard& card);

/// Sends one message for the task: queued while a turn runs (`QueueMessage`),
/// else it starts a turn (`Message`) and the screen shows it at once.
SessionCommand session_send_message(SessionState& state, std::string model_text, std::string shown_text,
                                    std::uint64_t now);

/// Answers the card shown: the person's line in the transcript, the live word
/// put back, the command that carries the answer; nothing when no card shows.
std::optional<SessionCommand> card_answer_send(SessionState& state, CardAnswer answer);

/// The slash-command runner of this build: "/quit" (and "/exit") leave; every
/// other command is answered in the notice and sends nothing, so no "/" line
/// reaches the model, a record or a file.
std::optional<SessionCommand> slash_command_run(SessionState& state, std::string_view line);

/// What a line asks of the screen loop besides the commands in the outbox.
enum class LineAction : std::uint8_t { None, Quit };

/// One line typed in line mode: the answer to the card or question that
/// waits, else the typing area's text and Enter. A card takes its keys alone
/// on a line ("y", "n", "n REASON", "s" …); any other line is answered in the
/// notice. "a" (always) and "o" (once outside the sandbox) are taken only
/// from a person at a terminal (`state.keys_from_terminal`). Commands go to
/// the outbox.
LineAction session_line_input(SessionState& state, std::string_view line, std::uint64_t now);

/// Enter on the typing area's text.
LineAction session_submit_input(SessionState& state, std::uint64_t now);

}  // namespace tovrin::tui::rozadu
