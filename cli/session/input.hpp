// What the person's input does to a session: a message sent or queued, a
// slash command, the answers a card offers and an answer sent, and one line of
// line mode handled as the keys it stands for.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "cli/session/state.hpp"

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

/// The d key of a card: the whole change of a change card, and each changed
/// file that decides what runs (an outside run's, a commit's) with its changed
/// lines, added to the transcript. Nothing for other cards.
void card_detail_entries(SessionState& state, const CallCard& card);

/// Sends one message for the task: queued while a turn runs (`QueueMessage`),
/// else it starts a turn (`Message`) and the screen shows it at once.
SessionCommand session_send_message(SessionState& state, std::string model_text, std::string shown_text,
                                    std::uint64_t now);

/// Sends a text as the person's message, shown as it was written.
SessionCommand message_send_text(SessionState& state, const std::string& text, std::uint64_t now_ms);

/// The message given on the command line as the first message, once the
/// session is idle and nothing waits for the person (a card, the trust
/// question, a plan's choice); none until then, or when there is none.
std::optional<SessionCommand> deferred_command_run(SessionState& state, std::uint64_t now);

/// Answers the card shown: the person's line in the transcript, the live word
/// put back, the command that carries the answer; nothing when no card shows.
std::optional<SessionCommand> card_answer_send(SessionState& state, CardAnswer answer);

/// The slash-command runner: a line that begins with "/" changes the screen's
/// state, or gives a command for the worker or the screen loop; a refusal
/// (an unknown word, a wrong argument) is a notice. Never blocks on the
/// worker. No "/" line reaches the model, except /init's message.
std::optional<SessionCommand> slash_command_run(SessionState& state, std::string_view line, std::uint64_t now = 0);

/// /copy with its argument, if any: the last answer, or an entry of the copy
/// list by kind ("code", "answer", "output") or by its number.
std::optional<SessionCommand> copy_command(SessionState& state, std::optional<std::string_view> argument);
/// Puts a copy /copy chose (or a command's output the worker sent for it) on
/// the clipboard; when no clipboard program takes it, the notice that said it
/// was copied becomes the trouble "couldn't reach the clipboard" (and false
/// is given). Blocks while the clipboard's program runs.
bool copy_to_clipboard(SessionState& state, std::string_view text);
/// What /copy chooses from: answers, code blocks and outputs, newest first.
std::vector<const Copyable*> copy_list(const SessionState& state);
/// The fenced code blocks of an answer: (language, code), each code ending
/// in a line end; blocks of blanks only and blocks left open are left out.
std::vector<std::pair<std::string, std::string>> code_blocks_of(std::string_view text);
/// An answer's first line that isn't a "```" fence, cut at 60 characters.
std::string answer_preview_line(std::string_view text);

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

/// The "send now" key: Enter, and while a turn works the messages waiting
/// (the one typed too) go into it at once. Commands Enter makes go to the
/// outbox; the one given back is for the caller to queue.
std::optional<SessionCommand> session_send_now(SessionState& state, std::uint64_t now);

}  // namespace tovrin::tui::rozadu
