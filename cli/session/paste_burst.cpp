// Keys gathered into a paste when they come too fast to be typed.
#include "cli/session/paste_burst.hpp"

#include <limits>

#include "base/text.hpp"
#include "cli/session/paste.hpp"
#include "cli/session/screen_keys.hpp"
#include "cli/session/typing.hpp"

namespace tovrin::tui::rozadu {
namespace {

// Whether `now` is at most 8 ms after `then`; a clock that went back counts as
// no time passed.
bool burst_within(std::uint64_t now, std::uint64_t then) { return now < then || now - then <= kBurstKeyGapMs; }

bool burst_is_placeholder(char32_t c) { return c >= 0x100000 && c <= 0x10FFFD; }

void burst_count_key(PasteBurst& burst, std::uint64_t now) {
  if (burst.last_key_ms && burst_within(now, *burst.last_key_ms)) {
    if (burst.fast_keys < std::numeric_limits<std::uint16_t>::max()) ++burst.fast_keys;
  } else {
    burst.fast_keys = 1;
  }
  burst.last_key_ms = now;
}

void burst_handle(SessionState& state, const KeyEvent& key, std::uint64_t now, std::vector<SessionCommand>& out) {
  if (std::optional<SessionCommand> c = session_key(state, key, now)) out.push_back(std::move(*c));
}

void burst_append(std::vector<SessionCommand>& out, std::vector<SessionCommand> more) {
  for (SessionCommand& c : more) out.push_back(std::move(c));
}

// The control code a Ctrl+character stands for in a pasted stream.
std::optional<char> burst_control_byte(char32_t c) {
  if (c >= U'a' && c <= U'z') return static_cast<char>(c - U'a' + 1);
  if (c >= U'4' && c <= U'7') return static_cast<char>(c - U'4' + 28);
  return std::nullopt;
}

}  // namespace

void PasteBurst::reset() {
  fast_keys = 0;
  last_key_ms.reset();
  window_until_ms.reset();
  collecting = false;
  pending_char.reset();
}

void paste_burst_push_char(PasteBurst& burst, char32_t c, std::uint64_t now) {
  append_utf8(burst.buffer, c);
  burst.window_until_ms = now + kBurstEnterWindowMs;
}

void paste_burst_push_text(PasteBurst& burst, std::string_view text, std::uint64_t now) {
  burst.buffer.append(text);
  burst.collecting = true;
  burst.window_until_ms = now + kBurstEnterWindowMs;
}

bool paste_burst_push_control(PasteBurst& burst, char byte, std::uint64_t now) {
  if (burst.idle()) return false;
  if (burst.pending_char) append_utf8(burst.buffer, *std::exchange(burst.pending_char, std::nullopt));
  burst.collecting = true;
  burst.buffer.push_back(byte);
  burst.last_key_ms = now;
  burst.window_until_ms = now + kBurstEnterWindowMs;
  return true;
}

std::vector<SessionCommand> paste_burst_take(PasteBurst& burst, SessionState& state, std::uint64_t now) {
  std::vector<SessionCommand> out;
  if (burst.idle()) return out;
  const bool gathered = burst.collecting || !burst.buffer.empty();
  burst.collecting = false;
  std::string text = std::exchange(burst.buffer, std::string());
  const std::optional<char32_t> held = std::exchange(burst.pending_char, std::nullopt);
  if (gathered) {
    if (held) append_utf8(text, *held);
    paste_event_apply(state, text, now);
    return out;
  }
  // Only a held key: it is typed after all.
  if (held) burst_handle(state, KeyEvent{KeyCode::Char, *held, 0, burst.pending_mods}, now, out);
  return out;
}

std::vector<SessionCommand> paste_burst_flush(PasteBurst& burst, SessionState& state, std::uint64_t now) {
  if (burst.idle()) return {};
  if (burst.collecting || !burst.buffer.empty()) {
    if (burst.last_key_ms && burst_within(now, *burst.last_key_ms)) return {};
    burst.collecting = false;
    paste_event_apply(state, std::exchange(burst.buffer, std::string()), now);
    return {};
  }
  if (burst_within(now, burst.pending_ms)) return {};
  std::vector<SessionCommand> out;
  const char32_t held = *std::exchange(burst.pending_char, std::nullopt);
  burst_handle(state, KeyEvent{KeyCode::Char, held, 0, burst.pending_mods}, now, out);
  return out;
}

bool paste_burst_start(PasteBurst& burst, SessionState& state, std::size_t count, std::uint64_t now) {
  // A card's or a plan's comment being written holds the typing area as text does.
  const bool comment_typed = state.card_comment && state.card_comment->focus;
  if (!comment_typed && ((state.card_shown && !state.card_words_mode) || state.trust_ask || state.plan_choice))
    return false;
  const std::string& text = state.typing_text;
  const std::size_t cursor = typing_cursor_at(state);
  std::size_t start = cursor, chars = 0;
  bool white = false;
  while (chars < count && start > 0) {
    std::size_t back = start - 1;
    while (back > 0 && (static_cast<unsigned char>(text[back]) & 0xC0) == 0x80) --back;
    std::size_t pos = back;
    const char32_t c = decode_utf8_at(text, pos);
    if (burst_is_placeholder(c)) break;
    white = white || is_white_space(c);
    start = back;
    ++chars;
  }
  if (chars == 0 || (!white && chars <= 15)) return false;
  burst.buffer.append(text, start, cursor - start);
  burst.collecting = true;
  burst.window_until_ms = now + kBurstEnterWindowMs;
  state.typing_text.erase(start, cursor - start);
  typing_cursor_set(state, start);
  return true;
}

std::vector<SessionCommand> paste_burst_key(PasteBurst& burst, SessionState& state, const KeyEvent& key,
                                            std::uint64_t now) {
  std::vector<SessionCommand> out = paste_burst_flush(burst, state, now);
  // The tour sees each key itself: Enter turns its page, Esc skips it, and the
  // first typed key leaves it, so no key may be gathered while it is open.
  if (state.message_search || state.tour_page) {
    burst_append(out, paste_burst_take(burst, state, now));
    burst.reset();
    burst_handle(state, key, now, out);
    return out;
  }
  const bool window_open = burst.window_until_ms && now <= *burst.window_until_ms;
  const bool plain = (key.mods & ~kModShift) == 0;
  if (key.code == KeyCode::Enter) {
    if (paste_burst_push_control(burst, '\n', now)) return out;
    if (window_open) {
      // The line end of a paste whose keys have stopped: a new line, not a send.
      const TypingSnapshot before{state.typing_text, state.typing_cursor};
      typing_insert(state, "\n");
      typing_before_edit(state, before, std::nullopt);
      state.last_edit_at = now;
      burst.window_until_ms = now + kBurstEnterWindowMs;
      return out;
    }
    burst_handle(state, key, now, out);
    return out;
  }
  if (key.code == KeyCode::Tab && key.mods == 0) {
    if (paste_burst_push_control(burst, '\t', now)) return out;
    if (window_open || (burst.last_key_ms && burst_within(now, *burst.last_key_ms))) {
      paste_burst_push_text(burst, "\t", now);
      burst.last_key_ms = now;
      return out;
    }
    burst_handle(state, key, now, out);
    burst.reset();
    return out;
  }
  if (key.code == KeyCode::Char && key.mods == kModCtrl && (burst.collecting || !burst.buffer.empty())) {
    if (const std::optional<char> byte = burst_control_byte(key.ch)) {
      paste_burst_push_control(burst, *byte, now);
      return out;
    }
  }
  if (key.code == KeyCode::Char && plain && key.ch >= 128) {
    if (burst.collecting || !burst.buffer.empty()) {
      append_utf8(burst.buffer, key.ch);
      burst.last_key_ms = now;
      burst.window_until_ms = now + kBurstEnterWindowMs;
      return out;
    }
    burst_append(out, paste_burst_take(burst, state, now));
    burst_count_key(burst, now);
    if (burst.fast_keys >= 3 && paste_burst_start(burst, state, burst.fast_keys - 1u, now)) {
      paste_burst_push_char(burst, key.ch, now);
      return out;
    }
    burst_handle(state, key, now, out);
    return out;
  }
  if (key.code == KeyCode::Char && plain) {
    burst_count_key(burst, now);
    if (burst.collecting) {
      paste_burst_push_char(burst, key.ch, now);
      return out;
    }
    if (burst.pending_char && burst_within(now, burst.pending_ms)) {
      burst.collecting = true;
      append_utf8(burst.buffer, *std::exchange(burst.pending_char, std::nullopt));
      paste_burst_push_char(burst, key.ch, now);
      return out;
    }
    if (burst.fast_keys < 3) {
      burst.pending_char = key.ch;
      burst.pending_ms = now;
      burst.pending_mods = key.mods;
      return out;
    }
    if (paste_burst_start(burst, state, burst.fast_keys - 1u, now)) {
      paste_burst_push_char(burst, key.ch, now);
      return out;
    }
    burst_append(out, paste_burst_take(burst, state, now));
    burst_handle(state, key, now, out);
    return out;
  }
  // Arrows, Backspace, Esc, function keys, Alt and the other Ctrl keys: what
  // was gathered goes in first, then the key does what it does.
  burst_append(out, paste_burst_take(burst, state, now));
  burst_handle(state, key, now, out);
  burst.reset();
  return out;
}

}  // namespace tovrin::tui::rozadu
