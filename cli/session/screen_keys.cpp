// The session's key routing: what waits sees a key first, then the person's
// bindings, then the typing area's own keys.
#include "cli/session/screen_keys.hpp"

#include "cli/session/attempts_screen.hpp"
#include "cli/session/task_commands.hpp"

#include "base/text.hpp"
#include "cli/session/cards.hpp"
#include "cli/session/completion_menu.hpp"
#include "cli/session/input.hpp"
#include "cli/session/tab_complete.hpp"
#include "cli/session/paste.hpp"
#include "cli/session/skill_screen.hpp"
#include "cli/session/tour.hpp"
#include "cli/session/typing.hpp"

namespace tovrin::tui::rozadu {
namespace {

constexpr std::uint64_t kBurstGapMs = 299;
constexpr std::uint64_t kEscEscMs = 1000;

bool routing_waits(const SessionState& state) {
  return state.card_shown.has_value() || state.trust_ask.has_value() || state.plan_choice.has_value();
}

// Esc, and Ctrl+C on an empty area while work runs or a card waits.
std::optional<SessionCommand> routing_esc(SessionState& state, std::uint64_t now_ms) {
  if (state.card_shown) {
    CardAnswer stop;
    stop.kind = CardAnswer::Kind::Stop;
    return card_answer_send(state, stop);
  }
  if (state.key_prompt) {
    state.key_prompt.reset();
    state.typing_text.clear();
    state.typing_cursor.reset();
    session_notice(state, "no key was kept");
    return std::nullopt;
  }
  const std::optional<std::uint64_t> previous = std::exchange(state.last_esc_at, now_ms);
  if (session_working(state)) {
    session_notice(state, stopping_notice(state));
    return SessionCommand::of(CommandTag::Stop);
  }
  if (previous && now_ms >= *previous && now_ms - *previous < kEscEscMs && state.typing_text.empty())
    return SessionCommand::of(CommandTag::Rewind);
  state.typing_text.clear();
  state.typing_cursor.reset();
  state.notice.reset();
  return std::nullopt;
}

// Enter: the answer to what waits, or the typing area's text sent.
std::optional<SessionCommand> routing_enter(SessionState& state, std::uint64_t now_ms) {
  LineAction action = LineAction::None;
  if (routing_waits(state)) {
    const std::string line = std::exchange(state.typing_text, std::string());
    state.typing_cursor.reset();
    action = session_line_input(state, line, now_ms);
  } else {
    action = session_submit_input(state, now_ms);
  }
  if (action == LineAction::Quit) return SessionCommand::of(CommandTag::Quit);
  return std::nullopt;
}

// The plain keys of the typing area.
std::optional<SessionCommand> routing_plain(SessionState& state, const KeyEvent& key) {
  const bool word = (key.mods & (kModAlt | kModCtrl)) != 0;
  switch (key.code) {
    case KeyCode::Backspace: typing_delete_back(state); return std::nullopt;
    case KeyCode::Delete: typing_delete_forward(state); return std::nullopt;
    case KeyCode::Left: {
      const std::size_t at = typing_cursor_at(state);
      if (word) {
        typing_cursor_set(state, word_start_before(state.typing_text, at));
      } else if (at > 0) {
        std::size_t back = at - 1;
        while (back > 0 && (static_cast<unsigned char>(state.typing_text[back]) & 0xC0) == 0x80) --back;
        typing_cursor_set(state, back);
      }
      return std::nullopt;
    }
    case KeyCode::Right: {
      const std::size_t at = typing_cursor_at(state);
      if (word) {
        typing_cursor_set(state, word_end_after(state.typing_text, at));
      } else if (at < state.typing_text.size()) {
        std::size_t next = at;
        (void)decode_utf8_at(state.typing_text, next);
        typing_cursor_set(state, next);
      }
      return std::nullopt;
    }
    case KeyCode::Tab:
      // Shift+Tab is the mode's; a Tab with Alt or Ctrl completes as a plain one.
      if ((key.mods & kModShift) == 0 && !routing_waits(state)) complete_input(state);
      return std::nullopt;
    case KeyCode::Home: typing_cursor_set(state, typing_line_start(state)); return std::nullopt;
    case KeyCode::End: typing_cursor_set(state, typing_line_end(state)); return std::nullopt;
    case KeyCode::Up:
      if (typing_line_move(state, true)) return std::nullopt;
      return typing_history_older(state);
    case KeyCode::Down:
      if (!typing_line_move(state, false)) typing_history_newer(state);
      return std::nullopt;
    case KeyCode::Char: {
      if (key.ch == U'?' && state.typing_text.empty()) {
        keys_help_push(state);
        return std::nullopt;
      }
      std::string ch;
      append_utf8(ch, key.ch);
      typing_insert(state, ch);
      return std::nullopt;
    }
    default: return std::nullopt;
  }
}

// A key offered to the bindings: an action, a notice of a two-key sequence,
// or nothing bound (then `unbound` is set).
std::optional<SessionCommand> routing_bound(SessionState& state, const KeyEvent& key, std::uint64_t now_ms,
                                            bool& unbound) {
  const KeyResolution r = key_resolve(state.key_bindings, key, now_ms);
  unbound = false;
  switch (r.kind) {
    case KeyResolution::Kind::Action: return typing_area_key(state, r.action, now_ms);
    case KeyResolution::Kind::Pending:
    case KeyResolution::Kind::NoSuchSequence: session_notice(state, r.text); return std::nullopt;
    case KeyResolution::Kind::Unbound: unbound = true; return std::nullopt;
  }
  return std::nullopt;
}

// Quick typing that is text for the card (its comment, the words of a no)
// counts toward no burst: the answer letter after it is still an answer.
void routing_burst_count(SessionState& state, const KeyEvent& key, std::uint64_t now_ms) {
  if (key.code != KeyCode::Char || (key.mods & kModCtrl) != 0 || state.card_words_mode) return;
  if (state.card_comment && state.card_comment->focus) return;
  if (state.burst_count > 0 && now_ms >= state.burst_last_at && now_ms - state.burst_last_at <= kBurstGapMs)
    ++state.burst_count;
  else state.burst_count = 1;
  state.burst_last_at = now_ms;
}

}  // namespace

std::optional<SessionCommand> typing_state_key(SessionState& state, const KeyEvent& key, std::uint64_t now_ms) {
  routing_burst_count(state, key, now_ms);
  if (key_action_for_key(state.key_bindings, key) == KeyAction::Suspend) {
    state.key_bindings.pending.reset();
    return SessionCommand::of(CommandTag::Suspend);
  }
  if (std::optional<SessionCommand> answered; answer_keys_take(state, key, now_ms, answered)) {
    state.key_bindings.pending.reset();
    return answered;
  }
  const bool ctrl = (key.mods & kModCtrl) != 0;
  if (ctrl && key.code == KeyCode::Char && (key.ch == U'c' || key.ch == U'd')) {
    state.key_bindings.pending.reset();
    if (key.ch == U'd') {
      if (state.typing_text.empty()) return SessionCommand::of(CommandTag::Quit);
      return std::nullopt;
    }
    if (!state.typing_text.empty()) {
      state.typing_text.clear();
      state.typing_cursor.reset();
      return std::nullopt;
    }
    if (session_working(state) || state.card_shown) return routing_esc(state, now_ms);
    return SessionCommand::of(CommandTag::Quit);
  }
  // The offers that wait (two attempts, a side job's, a skill draft's) take
  // their keys after the prompts, and never a key with Ctrl: Ctrl+C, Ctrl+D
  // and the suspend key keep their meaning while one waits.
  if (!ctrl) {
    if (AttemptsKey answer = attempts_key(state, key, now_ms); answer.taken) return answer.command;
    if (SideJobKey offer = side_job_key(state, key, now_ms); offer.taken) return offer.command;
    if (SkillKey answer = skill_offer_key(state, key, now_ms); answer.taken) return answer.command;
  }
  if (key.code == KeyCode::Enter && key.mods == 0 && !state.key_bindings.pending) return routing_enter(state, now_ms);
  if (key.code == KeyCode::Esc) {
    state.key_bindings.pending.reset();
    return routing_esc(state, now_ms);
  }
  bool unbound = false;
  std::optional<SessionCommand> bound = routing_bound(state, key, now_ms, unbound);
  if (!unbound) return bound;
  if (key.code == KeyCode::Enter) return routing_enter(state, now_ms);
  if (ctrl && key.code == KeyCode::Char) return std::nullopt;
  return routing_plain(state, key);
}

std::optional<SessionCommand> session_key(SessionState& state, const KeyEvent& key, std::uint64_t now_ms) {
  if (key.kind == KeyKind::Release) return std::nullopt;
  ++state.key_count;
  if (state.tour_page && tour_key(state, key) == TourKeyResult::Taken) return std::nullopt;
  if (state.message_search && message_search_key(state, key)) return std::nullopt;
  // A "/" starts a fresh command over the screen's own text.
  if (key.code == KeyCode::Char && key.ch == U'/' && (key.mods & (kModCtrl | kModAlt)) == 0)
    typing_autofill_forget(state);
  const TypingSnapshot before{state.typing_text, state.typing_cursor};
  // The key that ends a provider's key prompt (Enter, Esc) records no undo step either.
  const bool at_key_prompt = state.key_prompt.has_value();
  // Up and Down with a modifier pass an open menu by (the menu takes them only
  // plain): whether one was open is asked before the key changes the text.
  const bool up_down = key.code == KeyCode::Up || key.code == KeyCode::Down;
  const bool menu_open_before =
      up_down && (key.mods & (kModShift | kModCtrl | kModAlt)) != 0 && complete_slash_command(state).has_value();
  const std::uint32_t burst_count = state.burst_count;
  const std::uint64_t burst_last_at = state.burst_last_at;
  std::optional<SessionCommand> result;
  const bool menu_took = completion_menu_key(state, key, now_ms, result);
  if (!menu_took) result = typing_state_key(state, key, now_ms);
  if (std::exchange(state.key_again, false)) {
    // Once more from the start, still as one press of one key.
    --state.key_count;
    state.burst_count = burst_count;
    state.burst_last_at = burst_last_at;
    return session_key(state, key, now_ms);
  }
  if (state.typing_text == before.text) {
    state.just_sent = false;
    // A key that typed nothing ends the run of typed characters: the next one
    // starts an undo step of its own.
    state.undo_last_char.reset();
  } else {
    if (!result) {
      state.last_edit_at = now_ms;
    } else if (state.typing_text.empty()) {
      state.last_edit_at.reset();
    }
    // Up and Down with no menu open browse the earlier inputs, and a recalled
    // "/" line opens no menu until it is edited; with a menu open it stays open.
    const bool browsed = up_down && !menu_took && !menu_open_before;
    completion_after_edit(state, browsed, result && state.typing_text.empty() ? std::nullopt : std::optional(now_ms));
    const bool plain_char = key.code == KeyCode::Char && (key.mods & (kModCtrl | kModAlt)) == 0;
    if (!at_key_prompt) typing_before_edit(state, before, plain_char ? std::optional<char32_t>(key.ch) : std::nullopt);
    if (!result) result = mcp_start_from_typing(state);
  }
  if (result) session_queue_command(state, *result);
  return result;
}

void keys_help_push(SessionState& state) {
  const KeysView view = keys_view_rows(state.key_bindings);
  HelpAndKeysItem item;
  for (const KeysViewRow& row : view.rows) item.bindings.push_back(KeyBindingRow{row.keys, row.words, row.yours});
  item.notes = view.warnings;
  item.action_names = view.action_names;
  session_push_item(state, std::move(item));
}

void key_bindings_reload(SessionState& state, std::optional<std::string> path, bool reports_modified_enter) {
  KeyBindings fresh = key_bindings_load(path ? std::optional<std::filesystem::path>(*path) : std::nullopt);
  fresh.reports_modified_enter = reports_modified_enter;
  state.keys_file = std::move(path);
  const std::optional<std::string> note = key_bindings_warning_notice(fresh);
  state.key_bindings = std::move(fresh);
  if (note) session_push_item(state, DimNoteItem{*note});
}

}  // namespace tovrin::tui::rozadu
