// The answer keys of what waits for the person: the comment field of a card,
// the trust question, the card shown and the plan choice. A letter answers
// only after the prompt's guard time and outside a typing burst; before that
// it is typed like any other character, so a person who was typing when the
// prompt came up answers nothing by accident.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "cli/session/state.hpp"
#include "cli/tui/term/term_keys.hpp"

namespace tovrin::tui::rozadu {

/// A key while something waits for an answer. True when the key was taken
/// here (`out` then holds the command it gave, if any); false when it is for
/// the typing area's usual handling.
bool answer_keys_take(SessionState& state, const KeyEvent& key, std::uint64_t now_ms,
                      std::optional<SessionCommand>& out);

/// The comment field takes the focus: the comment so far moves into the typing
/// area, whose own text waits until the field is left. A question card takes no
/// comment, and a card whose answer goes to git says so.
void card_comment_begin(SessionState& state);
/// The field is left: the typing area gets its text back; a text that isn't
/// empty becomes the comment, none drops it.
void card_comment_end(SessionState& state, std::optional<std::string> text);
/// Takes the written comment out: its text when there is one without the focus.
std::optional<std::string> card_comment_take(SessionState& state);

/// The person's answer to the trust question, by key or by a typed line: its
/// line in the transcript, the question gone, and the command that carries it.
SessionCommand trust_answer_take(SessionState& state, bool yes);

/// The command that carries an answer, with the person's comment before it.
SessionCommand card_answer_command(CardAnswer answer, std::optional<std::string> comment);

}  // namespace tovrin::tui::rozadu
