// The answer keys of cards, the trust question and the plan choice, and the
// comment that may go with a card's answer.
#include "cli/session/cards.hpp"

#include <string_view>

#include "base/text.hpp"
#include "cli/session/input.hpp"
#include "cli/session/paste.hpp"
#include "cli/session/plans.hpp"
#include "cli/session/typing.hpp"

namespace tovrin::tui::rozadu {
namespace {

namespace cardkind = agent::runner::card;
using AnswerKind = CardAnswer::Kind;

// A plain character is a character key without Ctrl; Alt and Cmd with it
// still type (and answer) the character.
bool cards_plain_char(const KeyEvent& key) { return key.code == KeyCode::Char && (key.mods & kModCtrl) == 0; }
bool cards_ctrl_c(const KeyEvent& key) {
  return key.code == KeyCode::Char && (key.mods & kModCtrl) != 0 && (key.ch == U'c' || key.ch == U'C');
}
// The key came within a run of quick typing: it is text, not an answer.
bool cards_in_burst(const SessionState& state) { return state.burst_count > 1; }

bool cards_answer_letter(char32_t c) {
  return c == U'a' || c == U'd' || c == U'e' || c == U'n' || c == U'o' || c == U'r' || c == U's' || c == U'y';
}

void cards_type_char(SessionState& state, char32_t ch) {
  std::string text;
  append_utf8(text, ch);
  typing_insert(state, text);
}

CardAnswer cards_answer(AnswerKind kind, std::string words = {}, std::uint64_t raise = 0) {
  CardAnswer a;
  a.kind = kind;
  a.words = std::move(words);
  a.raise = raise;
  return a;
}

std::optional<SessionCommand> cards_send(SessionState& state, CardAnswer answer) {
  return card_answer_send(state, std::move(answer));
}

// The typing area edited as a plain line: the comment field (`ctrl_keys`: of
// the keys with Ctrl only Ctrl+U and Ctrl+W do anything), and the words that
// answer a card.
bool cards_line_edit(SessionState& state, const KeyEvent& key, bool ctrl_keys) {
  const bool ctrl = (key.mods & kModCtrl) != 0;
  if (ctrl && ctrl_keys && key.code != KeyCode::Char) return true;
  switch (key.code) {
    case KeyCode::Backspace: typing_delete_back(state); return true;
    case KeyCode::Delete: typing_delete_forward(state); return true;
    case KeyCode::Left: {
      const std::size_t at = typing_cursor_at(state);
      if (at == 0) return true;
      std::size_t back = at - 1;
      while (back > 0 && (static_cast<unsigned char>(state.typing_text[back]) & 0xC0) == 0x80) --back;
      typing_cursor_set(state, back);
      return true;
    }
    case KeyCode::Right: {
      std::size_t at = typing_cursor_at(state);
      if (at < state.typing_text.size()) {
        (void)decode_utf8_at(state.typing_text, at);
        typing_cursor_set(state, at);
      }
      return true;
    }
    case KeyCode::Home: typing_cursor_set(state, 0); return true;
    case KeyCode::End: typing_cursor_set(state, state.typing_text.size()); return true;
    case KeyCode::Char:
      if (ctrl && ctrl_keys) {
        const std::size_t at = typing_cursor_at(state);
        if (key.ch == U'u' || key.ch == U'U') typing_cut(state, 0, at, CutDirection::Backward);
        else if (key.ch == U'w' || key.ch == U'W')
          typing_cut(state, word_start_before(state.typing_text, at), at, CutDirection::Backward);
        return true;
      }
      cards_type_char(state, key.ch);
      return true;
    default: return true;
  }
}

// The typed words, pastes opened, trimmed.
std::string cards_typed_words(const SessionState& state) {
  return std::string(trim_white_space(typing_text_expand(state, state.typing_text).first));
}

bool comment_field_key(SessionState& state, const KeyEvent& key, std::optional<SessionCommand>&) {
  if (key.code == KeyCode::Enter || (key.code == KeyCode::Tab && key.mods == 0)) {
    card_comment_end(state, cards_typed_words(state));
    return true;
  }
  if (key.code == KeyCode::Esc) {
    card_comment_end(state, std::nullopt);
    return true;
  }
  return cards_line_edit(state, key, true);
}

}  // namespace

SessionCommand trust_answer_take(SessionState& state, bool yes) {
  session_push_answer_line(state, yes ? "you trusted this folder's own files" : "not now: this task runs without them");
  state.trust_ask.reset();
  SessionCommand c = SessionCommand::of(CommandTag::TrustAnswer);
  c.byte = yes ? 1 : 0;
  return c;
}

namespace {

bool trust_question_key(SessionState& state, const KeyEvent& key, std::uint64_t now,
                        std::optional<SessionCommand>& out) {
  if (cards_ctrl_c(key)) return false;
  const bool plain = cards_plain_char(key);
  if (now < state.trust_guard_until) {
    if (plain) cards_type_char(state, key.ch);
    return true;
  }
  const bool yes = plain && key.ch == U'y' && !cards_in_burst(state);
  const bool no = (plain && key.ch == U'n' && !cards_in_burst(state)) || key.code == KeyCode::Esc;
  if (plain && !yes && !no) {
    cards_type_char(state, key.ch);
    return true;
  }
  if (!yes && !no) return false;
  state.burst_count = 0;
  out = trust_answer_take(state, yes);
  return true;
}

// "no, with words": at once when a written comment waits, else the typing
// area takes the words (its text kept aside until the answer).
std::optional<SessionCommand> cards_no_with_words(SessionState& state) {
  if (state.card_comment && !state.card_comment->focus && !state.card_comment->text.empty())
    return cards_send(state, cards_answer(AnswerKind::No));
  state.card_words_mode = true;
  if (!state.typing_text.empty()) state.card_saved_draft = std::exchange(state.typing_text, std::string());
  state.typing_cursor.reset();
  return std::nullopt;
}

// A letter after the guard, by the kind of the card shown.
std::optional<SessionCommand> card_letter(SessionState& state, char32_t letter, bool& taken) {
  const CallCard card = state.card_shown->card;
  taken = true;
  if (letter == U's') return cards_send(state, cards_answer(AnswerKind::Stop));
  auto no_words = [&]() { return cards_no_with_words(state); };
  if (const auto* x = std::get_if<cardkind::Change>(&card)) {
    if (letter == U'y') return cards_send(state, cards_answer(AnswerKind::Yes));
    if (letter == U'e' && x->lost.empty() && !x->every_time && !x->note)
      return cards_send(state, cards_answer(AnswerKind::EveryEdit));
    if (letter == U'n') return no_words();
    if (letter == U'd') card_detail_entries(state, card);
  } else if (const auto* x = std::get_if<cardkind::Command>(&card)) {
    if (letter == U'y') return cards_send(state, cards_answer(AnswerKind::Yes));
    if (letter == U'a' && x->always && !x->note) return cards_send(state, cards_answer(AnswerKind::Always));
    if (letter == U'n') return no_words();
  } else if (std::holds_alternative<cardkind::Budget>(card)) {
    if (letter == U'n') return cards_send(state, cards_answer(AnswerKind::Stop));
    if (letter == U'r') return cards_send(state, cards_answer(AnswerKind::Raise, {}, state.budget_raise_micro_credits));
  } else if (const auto* x = std::get_if<cardkind::Mcp>(&card)) {
    if (letter == U'y') return cards_send(state, cards_answer(AnswerKind::Yes));
    if (letter == U'a' && x->always) return cards_send(state, cards_answer(AnswerKind::Always));
    if (letter == U'n') return no_words();
  } else if (const auto* x = std::get_if<cardkind::Outside>(&card)) {
    if (letter == U'n' && !x->never) return no_words();
    if (letter == U'o' && !x->never) return cards_send(state, cards_answer(AnswerKind::Outside));
    if (letter == U'd') card_detail_entries(state, card);
  } else if (const auto* x = std::get_if<cardkind::Commit>(&card)) {
    if (letter == U'y' && !x->never) return cards_send(state, cards_answer(AnswerKind::Yes));
    if (letter == U'n') return cards_send(state, cards_answer(AnswerKind::No));
    if (letter == U'd') card_detail_entries(state, card);
  } else if (std::holds_alternative<cardkind::Verify>(card) || std::holds_alternative<cardkind::Pictures>(card)) {
    if (letter == U'y') return cards_send(state, cards_answer(AnswerKind::Yes));
    if (letter == U'n') return cards_send(state, cards_answer(AnswerKind::No));
  } else if (const auto* x = std::get_if<cardkind::Fetch>(&card)) {
    if (letter == U'y') return cards_send(state, cards_answer(AnswerKind::Yes));
    if (letter == U'a' && x->always) return cards_send(state, cards_answer(AnswerKind::Always));
    if (letter == U'n') return no_words();
  } else if (std::holds_alternative<cardkind::Reach>(card) || std::holds_alternative<cardkind::CantUndo>(card)) {
    if (letter == U'y') return cards_send(state, cards_answer(AnswerKind::Yes));
    if (letter == U'n') return no_words();
  }
  return std::nullopt;
}

// Enter with the words typed for the card.
std::optional<SessionCommand> card_words_enter(SessionState& state) {
  std::string words = cards_typed_words(state);
  if (const auto* q = std::get_if<cardkind::Model>(&state.card_shown->card)) {
    if (words.empty()) return std::nullopt;
    std::uint64_t n = 0;
    bool number = words.size() <= 6;
    for (char c : words) number = number && c >= '0' && c <= '9';
    if (number) {
      for (char c : words) n = n * 10 + std::uint64_t(c - '0');
      if (n >= 1 && n <= q->choices.size()) words = q->choices[n - 1];
    }
    return cards_send(state, cards_answer(AnswerKind::Words, std::move(words)));
  }
  return cards_send(state, cards_answer(AnswerKind::No, std::move(words)));
}

bool card_shown_key(SessionState& state, const KeyEvent& key, std::uint64_t now, std::optional<SessionCommand>& out) {
  const bool ready = now >= state.card_guard_until || state.card_words_mode;
  const bool plain = cards_plain_char(key);
  if (!state.card_words_mode && key_action_for_key(state.key_bindings, key) == KeyAction::Mode) return false;
  // Keys pressed while the person was still typing are no answers, in the
  // words too: only characters get through, as typed text.
  if (now < state.card_keys_from && !plain) return true;
  if (cards_ctrl_c(key)) {
    out = cards_send(state, cards_answer(AnswerKind::Stop));
    return true;
  }
  if (state.card_words_mode) {
    const bool question = std::holds_alternative<cardkind::Model>(state.card_shown->card);
    if (key.code == KeyCode::Enter) {
      out = card_words_enter(state);
      return true;
    }
    if (key.code == KeyCode::Esc) {
      if (question) {
        out = cards_send(state, cards_answer(AnswerKind::Stop));
      } else {
        state.card_words_mode = false;
        state.typing_text.clear();
        state.typing_cursor.reset();
      }
      return true;
    }
    if (key.code == KeyCode::Backspace || key.code == KeyCode::Left || key.code == KeyCode::Right ||
        key.code == KeyCode::Char) {
      if (key.code == KeyCode::Char) cards_type_char(state, key.ch);
      else (void)cards_line_edit(state, key, false);
      return true;
    }
    // The mode stays as it is while the words are being written.
    if (key_action_for_key(state.key_bindings, key) == KeyAction::Mode) return true;
    return false;  // pastes and the other editing keys work as in the typing area
  }
  if (plain && (!ready || cards_in_burst(state) || !cards_answer_letter(key.ch))) {
    if (!ready && !cards_in_burst(state) && cards_answer_letter(key.ch) && state.typing_text.empty())
      state.card_held_letter = static_cast<char>(key.ch);
    cards_type_char(state, key.ch);
    return true;
  }
  if (!ready) return true;
  if (key.code == KeyCode::Tab && key.mods == 0) {
    card_comment_begin(state);
    return true;
  }
  if (key.code == KeyCode::Esc) {
    out = cards_send(state, cards_answer(AnswerKind::Stop));
    return true;
  }
  if (plain) {
    bool taken = false;
    out = card_letter(state, key.ch, taken);
    if (out) state.burst_count = 0;
    return taken;
  }
  return false;
}

}  // namespace

bool answer_keys_take(SessionState& state, const KeyEvent& key, std::uint64_t now_ms,
                      std::optional<SessionCommand>& out) {
  if ((state.card_shown || state.plan_choice) && state.card_comment && state.card_comment->focus)
    return comment_field_key(state, key, out);
  if (state.trust_ask) return trust_question_key(state, key, now_ms, out);
  if (state.card_shown) {
    const bool taken = card_shown_key(state, key, now_ms, out);
    if (!state.card_shown) state.burst_count = 0;
    return taken;
  }
  if (state.plan_choice) {
    // A key that took the choice away (its comment back in the typing area) is
    // handled again from the start of session_key.
    if (plan_choice_key(state, key, now_ms, out)) return true;
    if (!state.plan_choice) state.key_again = true;
    return state.key_again;
  }
  return false;
}

void card_comment_begin(SessionState& state) {
  if (!state.card_shown && !state.plan_choice) return;
  if (state.card_shown) {
    const CallCard& card = state.card_shown->card;
    if (std::holds_alternative<cardkind::Model>(card)) return;
    if (std::holds_alternative<cardkind::Commit>(card) || std::holds_alternative<cardkind::Verify>(card)) {
      session_notice(state, "this card's answer goes to git, not to tovrin code, so it takes no comment");
      return;
    }
  }
  CardCommentField field = state.card_comment.value_or(CardCommentField{});
  field.saved_text = std::exchange(state.typing_text, std::move(field.text));
  field.saved_cursor = std::exchange(state.typing_cursor, std::nullopt);
  field.text.clear();
  field.focus = true;
  state.card_comment = std::move(field);
}

void card_comment_end(SessionState& state, std::optional<std::string> text) {
  if (!state.card_comment) return;
  CardCommentField field = std::move(*state.card_comment);
  state.card_comment.reset();
  state.typing_text = std::move(field.saved_text);
  state.typing_cursor = field.saved_cursor;
  if (state.typing_cursor && *state.typing_cursor > state.typing_text.size()) state.typing_cursor.reset();
  if (text && !text->empty()) {
    state.card_comment = CardCommentField{std::move(*text), {}, std::nullopt, false};
    session_notice(state, "your comment goes with your answer: Tab changes it");
  } else {
    state.notice.reset();
  }
}

std::optional<std::string> card_comment_take(SessionState& state) {
  if (!state.card_comment || state.card_comment->focus || state.card_comment->text.empty()) return std::nullopt;
  std::string text = std::move(state.card_comment->text);
  state.card_comment.reset();
  return text;
}

SessionCommand card_answer_command(CardAnswer answer, std::optional<std::string> comment) {
  SessionCommand answered = SessionCommand::of(CommandTag::Answer);
  answered.answer = std::move(answer);
  if (!comment) return answered;
  SessionCommand batch = SessionCommand::of(CommandTag::Batch);
  batch.batch.push_back(SessionCommand::with_text(
      CommandTag::AnswerWords, "(With their answer, the person added: " + *comment + ")"));
  batch.batch.push_back(std::move(answered));
  return batch;
}

}  // namespace tovrin::tui::rozadu
