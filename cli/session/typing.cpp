// Editing the typing area.
#include "cli/session/typing.hpp"

#include <algorithm>

#include "base/files.hpp"
#include "base/json.hpp"
#include "base/text.hpp"
#include "base/unicode_props.hpp"
#include "cli/session/input.hpp"
#include "cli/session/paste.hpp"
#include "cli/session/pictures.hpp"
#include "cli/session/plans.hpp"
#include "cli/session/prompt_commands.hpp"
#include "cli/session/worker/own_commands.hpp"

namespace tovrin::tui::rozadu {
namespace {

constexpr std::size_t kUndoSnapshots = 100;
constexpr std::size_t kEarlierInputs = 500;
constexpr std::size_t kHistoryReadCap = 64u << 20;

bool typing_char_start(std::string_view text, std::size_t at) {
  return at >= text.size() || (static_cast<unsigned char>(text[at]) & 0xC0) != 0x80;
}

std::size_t typing_prev_char(std::string_view text, std::size_t at) {
  if (at == 0) return 0;
  std::size_t p = at - 1;
  while (p > 0 && !typing_char_start(text, p)) --p;
  return p;
}

std::size_t typing_next_char(std::string_view text, std::size_t at) {
  if (at >= text.size()) return text.size();
  std::size_t p = at;
  (void)decode_utf8_at(text, p);
  return p;
}

char32_t typing_char_at(std::string_view text, std::size_t at) {
  std::size_t p = at;
  return decode_utf8_at(text, p);
}

bool typing_separator(char32_t c) { return c == U'.' || c == U'/' || is_white_space(c); }

std::size_t typing_chars_between(std::string_view text, std::size_t from, std::size_t to) {
  std::size_t n = 0;
  for (std::size_t p = from; p < to; p = typing_next_char(text, p)) ++n;
  return n;
}

void typing_notice(SessionState& state, std::string text) { session_notice(state, std::move(text)); }

void typing_put_aside_back(SessionState& state) {
  if (!state.put_aside) return;
  TypingSnapshot back = std::move(*state.put_aside);
  state.put_aside.reset();
  state.typing_text = std::move(back.text);
  state.typing_cursor = back.cursor;
  typing_notice(state, "what you put aside is back");
}

void typing_stash(SessionState& state) {
  const bool has_text = !state.typing_text.empty();
  if (has_text && !state.put_aside) {
    state.put_aside = TypingSnapshot{std::exchange(state.typing_text, {}), std::exchange(state.typing_cursor, {})};
    typing_notice(state, "put aside: it comes back after you send your next message, or now with Ctrl+S");
  } else if (has_text) {
    std::swap(state.put_aside->text, state.typing_text);
    std::swap(state.put_aside->cursor, state.typing_cursor);
    typing_notice(state, "put aside, and what you put aside before is back");
  } else if (state.put_aside) {
    typing_put_aside_back(state);
  } else {
    typing_notice(state, "Ctrl+S puts what you're typing aside, until you send your next message");
  }
}

std::optional<SessionCommand> typing_output_key(SessionState& state) {
  for (auto it = state.copyables.rbegin(); it != state.copyables.rend(); ++it) {
    if (it->kind == Copyable::Kind::Answer) continue;
    if (it->kind == Copyable::Kind::Code) {
      if (ascii_lower(it->language) == "mermaid") {
        session_push_item(state, DiagramItem{it->text});
        return std::nullopt;
      }
      continue;
    }
    break;
  }
  return SessionCommand::of(CommandTag::ShowOutput);
}

}  // namespace

std::size_t typing_cursor_at(const SessionState& state) {
  const std::string& t = state.typing_text;
  std::size_t at = std::min(state.typing_cursor.value_or(t.size()), t.size());
  while (at > 0 && !typing_char_start(t, at)) --at;
  return at;
}

void typing_cursor_set(SessionState& state, std::size_t at) {
  if (at >= state.typing_text.size()) state.typing_cursor.reset();
  else state.typing_cursor = at;
}

void typing_insert(SessionState& state, std::string_view text) {
  const std::size_t at = typing_cursor_at(state);
  state.typing_text.insert(at, text);
  typing_cursor_set(state, at + text.size());
}

void typing_delete_back(SessionState& state) {
  const std::size_t at = typing_cursor_at(state);
  if (at == 0) return;
  const std::size_t from = typing_prev_char(state.typing_text, at);
  state.typing_text.erase(from, at - from);
  typing_cursor_set(state, from);
}

void typing_delete_forward(SessionState& state) {
  const std::size_t at = typing_cursor_at(state);
  if (at >= state.typing_text.size()) return;
  const std::size_t to = typing_next_char(state.typing_text, at);
  state.typing_text.erase(at, to - at);
  typing_cursor_set(state, at);
}

std::size_t typing_line_start(const SessionState& state) {
  const std::size_t at = typing_cursor_at(state);
  if (at == 0) return 0;
  const std::size_t nl = state.typing_text.rfind('\n', at - 1);
  return nl == std::string::npos ? 0 : nl + 1;
}

std::size_t typing_line_end(const SessionState& state) {
  const std::size_t nl = state.typing_text.find('\n', typing_cursor_at(state));
  return nl == std::string::npos ? state.typing_text.size() : nl;
}

std::size_t word_start_before(std::string_view text, std::size_t at) {
  at = std::min(at, text.size());
  while (at > 0) {
    const std::size_t p = typing_prev_char(text, at);
    if (!typing_separator(typing_char_at(text, p))) break;
    at = p;
  }
  while (at > 0) {
    const std::size_t p = typing_prev_char(text, at);
    if (typing_separator(typing_char_at(text, p))) break;
    at = p;
  }
  return at;
}

std::size_t word_end_after(std::string_view text, std::size_t at) {
  at = std::min(at, text.size());
  while (at < text.size() && typing_separator(typing_char_at(text, at))) at = typing_next_char(text, at);
  while (at < text.size() && !typing_separator(typing_char_at(text, at))) at = typing_next_char(text, at);
  return at;
}

bool typing_line_move(SessionState& state, bool up) {
  const std::string& t = state.typing_text;
  const std::size_t start = typing_line_start(state), end = typing_line_end(state);
  const std::size_t column = typing_chars_between(t, start, typing_cursor_at(state));
  std::size_t line_start = 0, line_end = 0;
  if (up) {
    if (start == 0) return false;
    line_end = start - 1;
    const std::size_t nl = line_end == 0 ? std::string::npos : t.rfind('\n', line_end - 1);
    line_start = nl == std::string::npos ? 0 : nl + 1;
  } else {
    if (end >= t.size()) return false;
    line_start = end + 1;
    const std::size_t nl = t.find('\n', line_start);
    line_end = nl == std::string::npos ? t.size() : nl;
  }
  std::size_t at = line_start;
  for (std::size_t n = 0; n < column && at < line_end; ++n) at = typing_next_char(t, at);
  typing_cursor_set(state, at);
  return true;
}

void typing_cut(SessionState& state, std::size_t start, std::size_t end, CutDirection direction) {
  end = std::min(end, state.typing_text.size());
  start = std::min(start, end);
  const bool after_cut = state.cut_direction && state.cut_key_count + 1 == state.key_count;
  if (start == end && !after_cut) return;
  const std::string range = state.typing_text.substr(start, end - start);
  state.typing_text.erase(start, end - start);
  typing_cursor_set(state, start);
  if (after_cut) {
    if (direction == CutDirection::Forward) state.cut_buffer += range;
    else state.cut_buffer.insert(0, range);
  } else {
    state.cut_buffer = range;
  }
  state.cut_key_count = state.key_count;
  state.cut_direction = static_cast<std::uint8_t>(direction);
}

std::optional<SessionCommand> session_set_mode(SessionState& state, std::uint8_t mode) {
  if (mode == 2 && !state.sandbox_available) {
    typing_notice(state, std::string(kGoNeedsSandbox));
    return std::nullopt;
  }
  state.mode = mode;
  std::string words = mode == 0 ? "plan mode" : mode == 1 ? "ask first" : "go ahead";
  if (session_working(state)) words += " from the next step";
  typing_notice(state, std::move(words));
  SessionCommand command = SessionCommand::of(CommandTag::SetMode);
  command.byte = mode;
  return command;
}

namespace {

std::optional<SessionCommand> typing_area_action(SessionState& state, KeyAction action, std::uint64_t now_ms) {
  switch (action) {
    case KeyAction::SendNow: return session_send_now(state, now_ms);
    case KeyAction::NewLine: typing_insert(state, "\n"); return std::nullopt;
    case KeyAction::LineStart: typing_cursor_set(state, typing_line_start(state)); return std::nullopt;
    case KeyAction::LineEnd: typing_cursor_set(state, typing_line_end(state)); return std::nullopt;
    case KeyAction::CutWord: {
      const std::size_t at = typing_cursor_at(state);
      typing_cut(state, word_start_before(state.typing_text, at), at, CutDirection::Backward);
      return std::nullopt;
    }
    case KeyAction::CutToStart:
      typing_cut(state, typing_line_start(state), typing_cursor_at(state), CutDirection::Backward);
      return std::nullopt;
    case KeyAction::CutToEnd:
      typing_cut(state, typing_cursor_at(state), typing_line_end(state), CutDirection::Forward);
      return std::nullopt;
    case KeyAction::PasteBack:
      if (state.cut_buffer.empty())
        typing_notice(state, "nothing cut yet: Ctrl+K, Ctrl+U and Ctrl+W cut, and Ctrl+Y pastes it back");
      else typing_insert(state, state.cut_buffer);
      return std::nullopt;
    case KeyAction::UndoTyping: {
      if (state.typing_undo.empty()) {
        typing_notice(state, "nothing to undo in what you're typing");
        return std::nullopt;
      }
      TypingSnapshot back = std::move(state.typing_undo.back());
      state.typing_undo.pop_back();
      state.typing_text = std::move(back.text);
      state.typing_cursor = back.cursor;
      state.undo_skip_next = true;
      state.undo_last_char.reset();
      state.notice.reset();
      return std::nullopt;
    }
    case KeyAction::Stash: typing_stash(state); return std::nullopt;
    case KeyAction::Search: message_search_start(state); return std::nullopt;
    case KeyAction::Mode: {
      const std::uint8_t next = state.mode == 0 ? 1 : state.mode == 1 ? (state.sandbox_available ? 2 : 0) : 0;
      return session_set_mode(state, next);
    }
    case KeyAction::Background:
      if (session_working(state)) return SessionCommand::of(CommandTag::Background);
      typing_notice(state, std::string(kNothingInFront));
      return std::nullopt;
    case KeyAction::Models: return slash_command_run(state, "/model", now_ms);
    case KeyAction::Output: return typing_output_key(state);
    case KeyAction::Tree: return SessionCommand::of(CommandTag::OpenTree);
    case KeyAction::Editor:
      return SessionCommand::with_text(CommandTag::OpenEditor, typing_text_expand(state, state.typing_text).first);
    case KeyAction::Suspend: return SessionCommand::of(CommandTag::Suspend);
    case KeyAction::Redraw: return SessionCommand::of(CommandTag::Redraw);
    case KeyAction::Prompt:
      if (session_working(state)) {
        typing_notice(state, std::string(kPromptViewWaits));
        return std::nullopt;
      }
      return SessionCommand::of(CommandTag::OpenPrompt);
    case KeyAction::PastePicture:
      clipboard_picture_paste(state);
      return std::nullopt;
  }
  return std::nullopt;
}

}  // namespace

std::optional<SessionCommand> typing_area_key(SessionState& state, KeyAction action, std::uint64_t now_ms) {
  if (!state.key_prompt) return typing_area_action(state, action, now_ms);
  // At a provider's key prompt the key stays in the typing area alone: a cut
  // only deletes, and nothing puts it aside, into an editor's file or a search.
  switch (action) {
    case KeyAction::UndoTyping:
    case KeyAction::Stash:
    case KeyAction::Search:
    case KeyAction::Editor: return std::nullopt;
    case KeyAction::CutWord:
    case KeyAction::CutToStart:
    case KeyAction::CutToEnd: {
      std::string buffer = state.cut_buffer;
      const std::uint64_t count = state.cut_key_count;
      const std::optional<std::uint8_t> direction = state.cut_direction;
      (void)typing_area_action(state, action, now_ms);
      state.cut_buffer = std::move(buffer);
      state.cut_key_count = count;
      state.cut_direction = direction;
      return std::nullopt;
    }
    default: return typing_area_action(state, action, now_ms);
  }
}

void typing_before_edit(SessionState& state, TypingSnapshot before, std::optional<char32_t> typed) {
  // A provider's key being typed leaves no undo step that could bring it back.
  if (state.key_prompt) return;
  if (state.undo_skip_next) {
    state.undo_skip_next = false;
    state.undo_last_char.reset();
    return;
  }
  if (state.just_sent && state.typing_text.empty()) {
    state.just_sent = false;
    state.typing_undo.clear();
    state.undo_last_char.reset();
    typing_put_aside_back(state);
    return;
  }
  const bool continues = typed && state.undo_last_char &&
                         (!is_white_space(*state.undo_last_char) || is_white_space(*typed));
  if (!continues) {
    if (state.typing_undo.size() >= kUndoSnapshots)
      state.typing_undo.erase(state.typing_undo.begin(),
                              state.typing_undo.begin() + static_cast<std::ptrdiff_t>(state.typing_undo.size() - kUndoSnapshots + 1));
    state.typing_undo.push_back(std::move(before));
  }
  state.undo_last_char = typed;
}

std::optional<SessionCommand> typing_history_older(SessionState& state) {
  if (!state.queued_messages.empty()) return SessionCommand::of(CommandTag::TakeBack);
  if (state.input_history.empty()) return std::nullopt;
  const std::size_t newest = state.input_history.size() - 1;
  state.history_pos = state.history_pos ? (*state.history_pos == 0 ? 0 : *state.history_pos - 1) : newest;
  state.typing_text = state.input_history[std::min(*state.history_pos, newest)];
  state.typing_cursor.reset();
  return std::nullopt;
}

void typing_history_newer(SessionState& state) {
  if (!state.history_pos) return;
  const std::size_t next = *state.history_pos + 1;
  if (next >= state.input_history.size()) {
    state.history_pos.reset();
    state.typing_text.clear();
  } else {
    state.history_pos = next;
    state.typing_text = state.input_history[next];
  }
  state.typing_cursor.reset();
}

void message_search_start(SessionState& state) {
  state.message_search = MessageSearch{std::nullopt, std::string(), state.typing_text};
  message_search_step(state, state.input_history.size());
}

void message_search_step(SessionState& state, std::size_t below) {
  MessageSearch& search = *state.message_search;
  // Both sides by the full lower-case mapping: a capital sigma ending a word
  // is the final one, as the person types it in lower case.
  const std::string words = unicode_lower(search.words);
  below = std::min(below, state.input_history.size());
  for (std::size_t i = below; i-- > 0;) {
    if (unicode_lower(state.input_history[i]).find(words) == std::string::npos) continue;
    search.match = i;
    state.typing_text = state.input_history[i];
    state.typing_cursor.reset();
    typing_notice(state, search.words.empty()
                             ? std::string("search your messages: type to narrow \u00b7 Ctrl+R older \u00b7 Enter take it "
                                           "\u00b7 Esc back")
                             : "search your messages: \u201c" + search.words +
                                   "\u201d \u00b7 Ctrl+R older \u00b7 Enter take it \u00b7 Esc back");
    return;
  }
  typing_notice(state, search.words.empty()
                           ? std::string("no messages yet to search: Esc goes back")
                           : "no older message has \u201c" + search.words + "\u201d \u00b7 Backspace \u00b7 Esc back");
}

bool message_search_key(SessionState& state, const KeyEvent& key) {
  MessageSearch& search = *state.message_search;
  const bool ctrl = (key.mods & kModCtrl) != 0;
  const auto end = [&](bool back) {
    if (back) {
      state.typing_text = search.saved;
      state.typing_cursor.reset();
    }
    state.message_search.reset();
    state.notice.reset();
  };
  if (key.code == KeyCode::Char && ctrl && key.ch == U'r') {
    message_search_step(state, search.match.value_or(state.input_history.size()));
    return true;
  }
  if (key.code == KeyCode::Esc || (key.code == KeyCode::Char && ctrl && (key.ch == U'c' || key.ch == U'g'))) {
    end(true);
    return true;
  }
  if (key.code == KeyCode::Enter || key.code == KeyCode::Tab) {
    end(false);
    return true;
  }
  if (key.code == KeyCode::Backspace) {
    std::size_t cut = search.words.size();
    while (cut > 0 && (static_cast<unsigned char>(search.words[cut - 1]) & 0xC0) == 0x80) --cut;
    if (cut > 0) --cut;
    search.words.erase(cut);
    message_search_step(state, state.input_history.size());
    return true;
  }
  if (key.code == KeyCode::Char && !ctrl) {
    append_utf8(search.words, key.ch);
    message_search_step(state, search.match ? *search.match + 1 : state.input_history.size());
    return true;
  }
  end(false);
  return false;
}

void input_history_add(SessionState& state, std::string text) {
  state.history_pos.reset();
  if (state.history_file) {
    const std::filesystem::path path(*state.history_file);
    if (files::ensure_private_dir(path.parent_path())) {
      const std::string line = json::dump_compact(json::Json(text));
      (void)files::append_line(path, state.history_seal ? state.history_seal(line) : line, 0600);
    }
  }
  state.input_history.push_back(std::move(text));
}

std::vector<std::string> earlier_inputs_load(const std::string& path,
                                             const std::function<std::optional<std::string>(std::string_view)>& open) {
  std::vector<std::string> out;
  Result<std::string> text = files::read_file(path, kHistoryReadCap);
  if (!text) return out;
  std::string_view rest(*text);
  while (!rest.empty()) {
    const std::size_t nl = rest.find('\n');
    const std::string_view line = rest.substr(0, nl);
    rest = nl == std::string_view::npos ? std::string_view() : rest.substr(nl + 1);
    if (line.empty()) continue;
    std::optional<std::string> opened = open ? open(line) : std::optional<std::string>(std::string(line));
    if (!opened) continue;
    std::optional<json::Json> value = json::parse_or_none(*opened);
    if (!value || !value->is_string()) continue;
    out.push_back(value->get<std::string>());
  }
  if (out.size() > kEarlierInputs) out.erase(out.begin(), out.end() - static_cast<std::ptrdiff_t>(kEarlierInputs));
  return out;
}

}  // namespace tovrin::tui::rozadu
