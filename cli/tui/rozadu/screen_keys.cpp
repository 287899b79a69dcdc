// The keys of the full screen until the typing keys come: characters,
// Backspace, Enter (as line mode sends a line), Esc, Ctrl+C and Ctrl+D, and
// the keys of the editor, suspending, redrawing and the views.
#include "cli/tui/rozadu/screen_keys.hpp"

#include "base/text.hpp"
#include "cli/tui/rozadu/input.hpp"

namespace tovrin::tui::rozadu {
namespace {

void keys_action(SessionState& state, CommandTag tag, std::string text = {}) {
  session_queue_command(state, SessionCommand::with_text(tag, std::move(text)));
}

// The typing area's last character taken away (the cursor stays at the end).
void keys_backspace(SessionState& state) {
  std::string& t = state.typing_text;
  if (t.empty()) return;
  std::size_t cut = t.size() - 1;
  while (cut > 0 && (static_cast<unsigned char>(t[cut]) & 0xC0) == 0x80) --cut;
  t.erase(cut);
  state.typing_cursor.reset();
}

void keys_insert(SessionState& state, std::string_view text) {
  state.typing_text.append(text);
  state.typing_cursor.reset();
  state.last_edit_at.reset();
}

// Esc, and Ctrl+C on an empty area while work runs: the card waiting is
// answered stop; else the work stops; with nothing running the typing area
// empties.
void keys_stop(SessionState& state) {
  if (state.card_shown) {
    CardAnswer stop;
    stop.kind = CardAnswer::Kind::Stop;
    if (auto command = card_answer_send(state, stop)) session_queue_command(state, std::move(*command));
    return;
  }
  if (session_working(state)) {
    session_notice(state, state.place_label == "Dozovo" ? "stopping: what's written so far is paid for" : "stopping");
    keys_action(state, CommandTag::Stop);
    return;
  }
  state.typing_text.clear();
  state.typing_cursor.reset();
  state.notice.reset();
}

}  // namespace

void screen_key_least(SessionState& state, const KeyEvent& key, std::uint64_t now_ms) {
  if (key.kind == KeyKind::Release) return;
  const bool ctrl = (key.mods & kModCtrl) != 0;
  const bool alt = (key.mods & kModAlt) != 0;
  if (ctrl && key.code == KeyCode::Char) {
    switch (key.ch) {
      case U'c':
        if (!state.typing_text.empty()) {
          state.typing_text.clear();
          state.typing_cursor.reset();
        } else if (session_working(state) || state.card_shown) {
          keys_stop(state);
        } else {
          keys_action(state, CommandTag::Quit);
        }
        return;
      case U'd':
        if (state.typing_text.empty()) keys_action(state, CommandTag::Quit);
        return;
      case U'g': keys_action(state, CommandTag::OpenEditor, state.typing_text); return;
      case U'z': keys_action(state, CommandTag::Suspend); return;
      case U'l': keys_action(state, CommandTag::Redraw); return;
      case U't': keys_action(state, CommandTag::OpenTree); return;
      case U'p': keys_action(state, CommandTag::OpenPrompt); return;
      default: return;
    }
  }
  switch (key.code) {
    case KeyCode::Char: {
      if (alt || (key.mods & kModSuper) != 0) return;
      std::string ch;
      append_utf8(ch, key.ch);
      keys_insert(state, ch);
      state.just_sent = false;
      return;
    }
    case KeyCode::Backspace:
      if (!ctrl && !alt) keys_backspace(state);
      return;
    case KeyCode::Esc: keys_stop(state); return;
    case KeyCode::Enter: {
      if (ctrl || alt) return;
      const std::string line = std::exchange(state.typing_text, std::string());
      state.typing_cursor.reset();
      if (session_line_input(state, line, now_ms) == LineAction::Quit) keys_action(state, CommandTag::Quit);
      return;
    }
    default: return;
  }
}

void screen_paste_apply(SessionState& state, std::string_view text) {
  std::string clean;
  clean.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\r') {
      clean.push_back('\n');
      if (i + 1 < text.size() && text[i + 1] == '\n') ++i;
    } else {
      clean.push_back(text[i]);
    }
  }
  keys_insert(state, clean);
}

void screen_editor_text_set(SessionState& state, std::string_view text) {
  state.typing_text.clear();
  screen_paste_apply(state, text);
}

}  // namespace tovrin::tui::rozadu
