// Key bindings: the actions' table, the key text form, keys.json and the
// resolution of a pressed key.
#include "cli/session/key_bindings.hpp"

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdio>

#include "base/files.hpp"
#include "base/json.hpp"
#include "base/text.hpp"
#include "base/unicode_props.hpp"

namespace tovrin::tui::rozadu {
namespace {

using json::dump_compact;
using json::Json;
using json::member_at;
using json::parse_strict;
using json::RepeatedKey;
using json::string_at;

struct KeyActionRow {
  std::string_view name;
  std::string_view defaults;  // key texts, "," between sequences
  std::string_view words;
  std::string_view aliases;  // "," between aliases
};

constexpr std::array<KeyActionRow, kKeyActionCount> kKeyActionRows = {{
    {"send now", "ctrl+enter,ctrl+x ctrl+s",
     "send what waits now, with what you're typing: a command running moves to the background, or the step stops",
     "chat:sendnow"},
    {"new line", "ctrl+j,alt+enter,shift+enter", "a new line", "chat:newline"},
    {"line start", "ctrl+a", "to the line's start", ""},
    {"line end", "ctrl+e", "to the line's end", ""},
    {"cut word", "ctrl+w,alt+backspace", "cut the word before", ""},
    {"cut to start", "ctrl+u", "cut the line before", ""},
    {"cut to end", "ctrl+k", "cut the line after", ""},
    {"paste back", "ctrl+y", "paste back what you cut", ""},
    {"undo typing", "ctrl+_", "undo your last change to what you're typing", "chat:undo"},
    {"stash", "ctrl+s", "put what you're typing aside; it comes back after you send your next message", "chat:stash"},
    {"search", "ctrl+r", "search your earlier messages; again for an older one", "history:search"},
    {"mode", "shift+tab", "the next mode: ask first, go ahead, plan", "chat:cyclemode"},
    {"background", "ctrl+b,ctrl+x ctrl+b", "move the command running in front to the background", "task:background"},
    {"models", "alt+p", "the models, as /model, keeping what you're typing", "chat:modelpicker"},
    {"output", "ctrl+o", "the last command's whole output, or a diagram's source", ""},
    {"tree", "ctrl+t", "the project's tree, full screen: each task, and what each step read", ""},
    {"editor", "ctrl+g,ctrl+x ctrl+e", "write your message in your editor", "chat:externaleditor"},
    {"suspend", "ctrl+z", "back to your shell for a while; fg brings tovrin code back", ""},
    {"redraw", "ctrl+l", "draw the live area again", "app:redraw,chat:clearinput"},
    {"prompt", "ctrl+p", "what the next step will send, part by part; drop, pin and add there", ""},
    {"paste picture", "ctrl+v", "a picture from the clipboard, for a model that sees pictures", "chat:imagepaste"},
}};

constexpr std::size_t kKeysFileCap = 256 * 1024;
constexpr std::uint64_t kPendingChordMs = 3000;

std::vector<std::string_view> keys_split(std::string_view text, char sep) {
  std::vector<std::string_view> out;
  std::size_t at = 0;
  for (;;) {
    const std::size_t next = text.find(sep, at);
    out.push_back(text.substr(at, next == std::string_view::npos ? std::string_view::npos : next - at));
    if (next == std::string_view::npos) return out;
    at = next + 1;
  }
}

// Key texts are lowered by the full Unicode mapping ("ctrl+Ä" is the chord a
// terminal reports for Ctrl with that key, "ctrl+ä") and split at any white
// space, a no-break or wide space as well as a blank or a tab.

constexpr std::uint8_t kCmdOrCtrlOrAlt = kModCtrl | kModAlt | kModSuper;

// Rule for a character key: the four keys a terminal sends as Ctrl+_ are
// one; Shift stays only on a letter with Ctrl, Alt or Cmd.
void keys_normalise_char(KeyChord& c) {
  if ((c.ch == U'-' || c.ch == U'/' || c.ch == U'7' || c.ch == U'_') && (c.mods & kModCtrl)) {
    c.ch = U'_';
    c.mods &= static_cast<std::uint8_t>(~kModShift);
  } else if ((c.mods & kCmdOrCtrlOrAlt) == 0) {
    c.mods &= static_cast<std::uint8_t>(~kModShift);
  } else if (!(c.ch >= U'a' && c.ch <= U'z')) {
    c.mods &= static_cast<std::uint8_t>(~kModShift);
  }
}

// One Unicode character, or nothing.
std::optional<char32_t> keys_one_char(std::string_view text) {
  if (text.empty()) return std::nullopt;
  std::size_t pos = 0;
  const char32_t c = decode_utf8_at(text, pos);
  if (pos != text.size()) return std::nullopt;
  return c;
}

std::optional<KeyChord> keys_named(std::string_view key) {
  struct Named {
    std::string_view name;
    KeyCode code;
  };
  static constexpr Named kNamed[] = {
      {"up", KeyCode::Up},         {"down", KeyCode::Down},         {"left", KeyCode::Left},
      {"right", KeyCode::Right},   {"home", KeyCode::Home},         {"end", KeyCode::End},
      {"pageup", KeyCode::PageUp}, {"pagedown", KeyCode::PageDown}, {"enter", KeyCode::Enter},
      {"return", KeyCode::Enter},  {"esc", KeyCode::Esc},           {"escape", KeyCode::Esc},
      {"tab", KeyCode::Tab},       {"backspace", KeyCode::Backspace}, {"delete", KeyCode::Delete},
  };
  for (const Named& n : kNamed)
    if (key == n.name) return KeyChord{n.code, 0, 0, 0};
  return std::nullopt;
}

std::string keys_lower_display(const KeyChord& chord) { return unicode_lower(key_chord_display(chord)); }
std::string keys_lower_display(const KeySequence& seq) { return unicode_lower(key_sequence_display(seq)); }

// Why the first chord of a binding can't be bound, or nothing.
std::optional<std::string> keys_unbindable(const KeyChord& c) {
  const std::string key = keys_lower_display(c);
  switch (c.code) {
    case KeyCode::Backspace:
      if (c.mods == 0) return std::string("Backspace takes a character out, so it can't be bound");
      break;
    case KeyCode::Enter:
      if (c.mods == 0) return std::string("Enter sends, always, so it can't be bound");
      break;
    case KeyCode::Left:
    case KeyCode::Right:
    case KeyCode::Up:
    case KeyCode::Down:
    case KeyCode::Home:
    case KeyCode::End:
    case KeyCode::PageUp:
    case KeyCode::PageDown:
    case KeyCode::Delete: return key + " moves in what you type, or through a list, so it can't be bound";
    case KeyCode::Tab:
      if (c.mods == 0) return std::string("Tab fills in from a list and adds a comment on a card, so it can't be bound");
      break;
    case KeyCode::Esc: return std::string("Esc stops and closes, always, so it can't be bound");
    case KeyCode::Char: {
      if (c.mods == kModCtrl && (c.ch == U'c' || c.ch == U'd')) return key + " stops and quits, always, so it can't be bound";
      if (c.mods == kModCtrl) {
        std::string_view other;
        if (c.ch == U'[') other = "Esc";
        if (c.ch == U'h') other = "Backspace";
        if (c.ch == U'i') other = "Tab";
        if (c.ch == U'm') other = "Enter";
        if (!other.empty()) return "a terminal sends " + key + " as " + std::string(other) + ", so it can't be bound";
      }
      if ((c.mods & kCmdOrCtrlOrAlt) == 0) return key + " types itself, so it can't be bound: give it ctrl or alt";
      break;
    }
    default: break;
  }
  return std::nullopt;
}

bool key_sequence_list_contains(const std::vector<KeySequence>& list, const KeySequence& seq) {
  return std::find(list.begin(), list.end(), seq) != list.end();
}

bool key_sequence_begins_with(const KeySequence& seq, const KeyChord& first) { return seq.size() == 2 && seq[0] == first; }

std::vector<KeySequence> keys_defaults_of(KeyAction action) {
  std::vector<KeySequence> out;
  for (std::string_view text : keys_split(kKeyActionRows[static_cast<std::size_t>(action)].defaults, ','))
    if (std::optional<KeySequence> seq = key_sequence_parse(text)) out.push_back(std::move(*seq));
  return out;
}

std::optional<KeyAction> keys_default_action_of(const KeySequence& seq) {
  for (std::size_t a = 0; a < kKeyActionCount; ++a)
    if (key_sequence_list_contains(keys_defaults_of(static_cast<KeyAction>(a)), seq)) return static_cast<KeyAction>(a);
  return std::nullopt;
}

void keys_unbind(KeyBindings& b, const KeySequence& seq) {
  std::erase_if(b.keymap, [&](const auto& e) { return e.first == seq; });
}

void keys_bind(KeyBindings& b, const KeySequence& seq, KeyAction action) {
  for (auto& e : b.keymap)
    if (e.first == seq) {
      e.second = action;
      return;
    }
  b.keymap.emplace_back(seq, action);
}

void keys_reset(KeyBindings& b, const KeySequence& seq) {
  std::erase(b.from_file, seq);
  keys_unbind(b, seq);
  if (std::optional<KeyAction> a = keys_default_action_of(seq)) keys_bind(b, seq, *a);
}

std::string keys_action_or_null(std::optional<KeyAction> a) {
  return a ? std::string(key_action_name(*a)) : std::string("null");
}

// Where the text opens a list or an object one level deeper than the JSON
// reader takes (it names no place for that refusal): the line and column of
// that bracket, counted as the reader counts them. Nothing when no bracket
// goes that deep.
std::optional<std::pair<std::size_t, std::size_t>> keys_json_too_deep_at(std::string_view text) {
  std::size_t depth = 0, line = 1, column = 0;
  bool in_string = false, escaped = false;
  for (const char c : text) {
    ++column;
    if (c == '\n') {
      ++line;
      column = 0;
    }
    if (in_string) {
      if (escaped) escaped = false;
      else if (c == '\\') escaped = true;
      else if (c == '"') in_string = false;
      continue;
    }
    if (c == '"') in_string = true;
    else if (c == '[' || c == '{') {
      if (++depth > json::kMaxDepth) return std::pair{line, column};
    } else if ((c == ']' || c == '}') && depth > 0) {
      --depth;
    }
  }
  return std::nullopt;
}

// The line and column of a JSON reader's message, "…at line L, column C…";
// for a refusal of too deep a nesting, the bracket that went too deep.
std::pair<std::size_t, std::size_t> keys_json_position(const std::string& message, std::string_view text) {
  std::size_t line = 1, column = 1;
  const std::size_t at = message.find("line ");
  if (at != std::string::npos) {
    unsigned long l = 0, c = 0;
    if (std::sscanf(message.c_str() + at, "line %lu, column %lu", &l, &c) == 2) {
      line = l;
      column = c;
    }
  } else if (const auto deep = keys_json_too_deep_at(text)) {
    return *deep;
  }
  return {line, column};
}

// A binding as read from one block.
struct KeysEntry {
  std::optional<KeyAction> action;
  std::string written;
};

void keys_prefix_conflicts(KeyBindings& b) {
  std::vector<KeySequence> singles;
  for (const auto& [seq, action] : b.keymap)
    if (seq.size() == 1) singles.push_back(seq);
  for (const KeySequence& s : singles) {
    std::vector<KeySequence> longer;
    for (const auto& [seq, action] : b.keymap)
      if (key_sequence_begins_with(seq, s[0])) longer.push_back(seq);
    if (longer.empty()) continue;
    // Sorted by their display forms as shown elsewhere (Ctrl+X Ctrl+B before Ctrl+X a), then written in lower case.
    std::vector<std::string> shown;
    for (const KeySequence& l : longer) shown.push_back(key_sequence_display(l));
    std::sort(shown.begin(), shown.end());
    for (std::string& text : shown) text = unicode_lower(text);
    if (key_sequence_list_contains(b.from_file, s)) {
      keys_reset(b, s);
    } else {
      for (const KeySequence& l : longer)
        if (key_sequence_list_contains(b.from_file, l)) keys_reset(b, l);
    }
    std::string joined;
    for (std::size_t i = 0; i < shown.size(); ++i) joined += (i ? " and " : "") + shown[i];
    b.warnings.push_back("keys.json: " + keys_lower_display(s) + " does something alone and also begins " + joined +
                         "; a key can't do both, so they keep their defaults (null takes a key away)");
  }
}

void keys_read_block(const Json& block, std::size_t number, std::vector<KeySequence>& seen,
                     std::vector<std::vector<KeysEntry>>& entries, std::vector<std::string>& warnings) {
  const std::string* context = string_at(block, "context");
  const Json* inner = member_at(block, "bindings");
  if (context == nullptr || inner == nullptr || !inner->is_object()) {
    warnings.push_back("keys.json: block " + std::to_string(number) +
                       " has no \"context\" and \"bindings\", so it's left out");
    return;
  }
  const std::string lower = unicode_lower(*context);
  if (lower != "chat" && lower != "global" && lower != "input") {
    warnings.push_back("keys.json: tovrin code has no context \u201c" + *context +
                       "\u201d: its keys are in \u201cinput\u201d, and a card's letters stay as they are");
    return;
  }
  for (auto it = inner->begin(); it != inner->end(); ++it) {
    const std::string& k = it.key();
    const Json& v = it.value();
    const std::optional<KeySequence> seq = key_sequence_parse(k);
    if (!seq) {
      warnings.push_back("keys.json: \u201c" + k +
                         "\u201d isn't a key tovrin code can read: modifiers are ctrl, alt, shift and cmd, joined by +, "
                         "as ctrl+k");
      continue;
    }
    if (std::optional<std::string> why = keys_unbindable((*seq)[0])) {
      warnings.push_back("keys.json: " + *why);
      continue;
    }
    std::optional<KeyAction> action;
    if (v.is_string()) {
      action = key_action_from_name(v.get<std::string>());
      if (!action) {
        warnings.push_back("keys.json: " + k + " names \u201c" + v.get<std::string>() +
                           "\u201d, which isn't something tovrin code does; " + k + " keeps its default");
        continue;
      }
    } else if (!v.is_null()) {
      warnings.push_back("keys.json: " + k + " is given " + dump_compact(v) +
                         "; give it an action's name, in quotes, or null to take its key away");
      continue;
    }
    const auto found = std::find(seen.begin(), seen.end(), *seq);
    if (found == seen.end()) {
      seen.push_back(*seq);
      entries.emplace_back();
      entries.back().push_back(KeysEntry{action, k});
    } else {
      entries[static_cast<std::size_t>(found - seen.begin())].push_back(KeysEntry{action, k});
    }
  }
}

}  // namespace

std::string_view key_action_name(KeyAction action) { return kKeyActionRows[static_cast<std::size_t>(action)].name; }
std::string_view key_action_words(KeyAction action) { return kKeyActionRows[static_cast<std::size_t>(action)].words; }

std::optional<KeyAction> key_action_from_name(std::string_view text) {
  const std::string lowered = unicode_lower(trim_white_space(text));
  std::string spaced = lowered;
  for (char& c : spaced)
    if (c == '-' || c == '_') c = ' ';
  std::string joined;
  for (std::string_view w : split_white_space(spaced)) joined += (joined.empty() ? "" : " ") + std::string(w);
  for (std::size_t a = 0; a < kKeyActionCount; ++a)
    if (joined == kKeyActionRows[a].name) return static_cast<KeyAction>(a);
  for (std::size_t a = 0; a < kKeyActionCount; ++a) {
    if (kKeyActionRows[a].aliases.empty()) continue;
    for (std::string_view alias : keys_split(kKeyActionRows[a].aliases, ','))
      if (lowered == alias) return static_cast<KeyAction>(a);
  }
  return std::nullopt;
}

std::optional<KeyChord> key_chord_parse(std::string_view text) {
  const std::string t = unicode_lower(text);
  std::string_view all(t), key, mods;
  if (all.size() > 1 && all.ends_with("++")) {
    key = "+";
    mods = all.substr(0, all.size() - 2);
  } else {
    const std::size_t plus = all.rfind('+');
    if (plus != std::string_view::npos && plus + 1 == all.size()) return std::nullopt;
    if (plus == std::string_view::npos) {
      key = all;
    } else {
      key = all.substr(plus + 1);
      mods = all.substr(0, plus);
    }
  }
  KeyChord chord;
  for (std::string_view piece : keys_split(mods, '+')) {
    if (piece.empty()) continue;
    if (piece == "ctrl" || piece == "control") chord.mods |= kModCtrl;
    else if (piece == "alt" || piece == "opt" || piece == "option" || piece == "meta") chord.mods |= kModAlt;
    else if (piece == "shift") chord.mods |= kModShift;
    else if (piece == "cmd" || piece == "command" || piece == "super" || piece == "win") chord.mods |= kModSuper;
    else return std::nullopt;
  }
  if (std::optional<KeyChord> named = keys_named(key)) {
    chord.code = named->code;
    return chord;
  }
  if (key == "space") {
    chord.code = KeyCode::Char;
    chord.ch = U' ';
    chord.mods &= static_cast<std::uint8_t>(~kModShift);
    keys_normalise_char(chord);
    return chord;
  }
  if (key.size() >= 2 && key[0] == 'f' &&
      std::all_of(key.begin() + 1, key.end(), [](char c) { return c >= '0' && c <= '9'; })) {
    unsigned n = 0;
    for (char c : key.substr(1)) n = std::min(n * 10 + static_cast<unsigned>(c - '0'), 100u);
    if (n < 1 || n > 12) return std::nullopt;
    chord.code = KeyCode::F;
    chord.f = static_cast<std::uint8_t>(n);
    return chord;
  }
  const std::optional<char32_t> ch = keys_one_char(key);
  if (!ch) return std::nullopt;
  chord.code = KeyCode::Char;
  chord.ch = *ch;
  keys_normalise_char(chord);
  return chord;
}

std::optional<KeySequence> key_sequence_parse(std::string_view text) {
  const std::vector<std::string_view> parts = split_white_space(text);
  if (parts.empty() || parts.size() > 2) return std::nullopt;
  KeySequence seq;
  for (std::string_view p : parts) {
    std::optional<KeyChord> c = key_chord_parse(p);
    if (!c) return std::nullopt;
    seq.push_back(*c);
  }
  return seq;
}

std::string key_chord_display(const KeyChord& c) {
  std::string out;
  if (c.mods & kModCtrl) out += "Ctrl+";
  if (c.mods & kModAlt) out += "Alt+";
  if (c.mods & kModSuper) out += "Cmd+";
  if (c.mods & kModShift) out += "Shift+";
  switch (c.code) {
    case KeyCode::Backspace: return out + "Backspace";
    case KeyCode::Enter: return out + "Enter";
    case KeyCode::Left: return out + "Left";
    case KeyCode::Right: return out + "Right";
    case KeyCode::Up: return out + "Up";
    case KeyCode::Down: return out + "Down";
    case KeyCode::Home: return out + "Home";
    case KeyCode::End: return out + "End";
    case KeyCode::PageUp: return out + "Page Up";
    case KeyCode::PageDown: return out + "Page Down";
    case KeyCode::Tab: return out + "Tab";
    case KeyCode::Delete: return out + "Delete";
    case KeyCode::F: return out + "F" + std::to_string(c.f);
    case KeyCode::Esc: return out + "Esc";
    case KeyCode::Char:
      if (c.ch == U' ') return out + "Space";
      if (c.ch >= U'a' && c.ch <= U'z' && c.mods != 0) return out + static_cast<char>(c.ch - U'a' + U'A');
      append_utf8(out, c.ch);
      return out;
    default: return out + "?";
  }
}

std::string key_sequence_display(const KeySequence& sequence) {
  std::string out;
  for (std::size_t i = 0; i < sequence.size(); ++i) out += (i ? " " : "") + key_chord_display(sequence[i]);
  return out;
}

KeyChord key_chord_from_event(const KeyEvent& event) {
  KeyChord c{event.code, event.ch, event.f, static_cast<std::uint8_t>(event.mods & 0x0F)};
  if (event.mods & 0x10) c.mods |= kModSuper;  // Hyper counts as Cmd
  if (event.mods & 0x20) c.mods |= kModAlt;    // Meta counts as Alt
  if (c.code == KeyCode::BackTab) {
    c.code = KeyCode::Tab;
    c.mods |= kModShift;
  }
  if (c.code != KeyCode::Char) {
    c.ch = 0;
    if (c.code != KeyCode::F) c.f = 0;
    return c;
  }
  c.f = 0;
  if (c.ch >= U'A' && c.ch <= U'Z' && (c.mods & kCmdOrCtrlOrAlt) != 0) {
    c.ch = c.ch - U'A' + U'a';
    c.mods |= kModShift;
  }
  keys_normalise_char(c);
  return c;
}

std::optional<KeyAction> KeyBindings::action_of(const KeySequence& sequence) const {
  for (const auto& [seq, action] : keymap)
    if (seq == sequence) return action;
  return std::nullopt;
}

std::vector<KeySequence> KeyBindings::sequences_for(KeyAction action) const {
  std::vector<KeySequence> out;
  for (const KeySequence& d : keys_defaults_of(action))
    if (action_of(d) == action) out.push_back(d);
  std::vector<KeySequence> others;
  for (const auto& [seq, a] : keymap)
    if (a == action && !key_sequence_list_contains(out, seq)) others.push_back(seq);
  std::stable_sort(others.begin(), others.end(),
                   [](const KeySequence& x, const KeySequence& y) { return key_sequence_display(x) < key_sequence_display(y); });
  out.insert(out.end(), others.begin(), others.end());
  return out;
}

KeyBindings key_bindings_default() {
  KeyBindings b;
  for (std::size_t a = 0; a < kKeyActionCount; ++a)
    for (KeySequence& seq : keys_defaults_of(static_cast<KeyAction>(a)))
      b.keymap.emplace_back(std::move(seq), static_cast<KeyAction>(a));
  return b;
}

KeyBindings key_bindings_parse(std::string_view text) {
  KeyBindings b = key_bindings_default();
  Result<Json> parsed = parse_strict(text, RepeatedKey::keep_last);
  if (!parsed) {
    const auto [line, column] = keys_json_position(parsed.error().text(), text);
    b.warnings.push_back("keys.json isn't JSON tovrin code can read (line " + std::to_string(line) + ", column " +
                         std::to_string(column) + "); every key keeps its default");
    return b;
  }
  const Json* list = member_at(*parsed, "bindings");
  if (list == nullptr || !list->is_array()) {
    b.warnings.push_back(
        "keys.json has no \"bindings\" list, of blocks each with a \"context\" and its \"bindings\"; every key keeps its "
        "default");
    return b;
  }
  std::vector<KeySequence> seen;
  std::vector<std::vector<KeysEntry>> entries;
  std::size_t number = 0;
  for (const Json& block : *list) keys_read_block(block, ++number, seen, entries, b.warnings);
  for (std::size_t i = 0; i < seen.size(); ++i) {
    std::vector<std::optional<KeyAction>> actions;
    for (const KeysEntry& e : entries[i])
      if (std::find(actions.begin(), actions.end(), e.action) == actions.end()) actions.push_back(e.action);
    if (actions.size() == 1) {
      if (actions[0]) keys_bind(b, seen[i], *actions[0]);
      else keys_unbind(b, seen[i]);
      if (!key_sequence_list_contains(b.from_file, seen[i])) b.from_file.push_back(seen[i]);
      continue;
    }
    std::string names;
    for (std::size_t a = 0; a < actions.size(); ++a) names += (a ? " and to " : "") + keys_action_or_null(actions[a]);
    b.warnings.push_back("keys.json: " + entries[i][0].written + " is given twice, to " + names +
                         "; it keeps its default");
  }
  keys_prefix_conflicts(b);
  return b;
}

KeyBindings key_bindings_load(const std::optional<std::filesystem::path>& path) {
  if (!path) return key_bindings_default();
  Result<std::string> text = files::read_file(*path, kKeysFileCap);
  if (!text) {
    if (text.error().os_errno() == ENOENT) return key_bindings_default();
    KeyBindings b = key_bindings_default();
    const std::vector<Cause>& causes = text.error().causes();
    const std::string why = causes.empty() ? std::string() : causes.back().message;
    b.warnings.push_back("keys.json couldn't be read (" + why + "); every key keeps its default");
    return b;
  }
  return key_bindings_parse(*text);
}

std::optional<KeyAction> key_action_for_key(const KeyBindings& bindings, const KeyEvent& event) {
  return bindings.action_of(KeySequence{key_chord_from_event(event)});
}

std::string key_sequence_followers_words(const KeyBindings& bindings, const KeyChord& first) {
  std::vector<std::pair<std::string, std::size_t>> followers;
  for (const auto& [seq, action] : bindings.keymap)
    if (key_sequence_begins_with(seq, first))
      followers.emplace_back(key_chord_display(seq[1]), static_cast<std::size_t>(action));
  std::sort(followers.begin(), followers.end());
  std::string out = "then ";
  for (std::size_t i = 0; i < followers.size(); ++i)
    out += (i ? ", " : "") + followers[i].first + " " +
           std::string(key_action_name(static_cast<KeyAction>(followers[i].second)));
  return out;
}

KeyResolution key_resolve(KeyBindings& bindings, const KeyEvent& event, std::uint64_t now_ms) {
  const KeyChord key = key_chord_from_event(event);
  const std::optional<std::pair<KeyChord, std::uint64_t>> pending = std::exchange(bindings.pending, std::nullopt);
  KeyResolution r;
  if (!pending || now_ms > pending->second + kPendingChordMs) {
    const bool begins = std::any_of(bindings.keymap.begin(), bindings.keymap.end(),
                                    [&](const auto& e) { return key_sequence_begins_with(e.first, key); });
    if (begins) {
      bindings.pending = std::make_pair(key, now_ms);
      r.kind = KeyResolution::Kind::Pending;
      r.text = key_chord_display(key) + ": " + key_sequence_followers_words(bindings, key);
      return r;
    }
    if (std::optional<KeyAction> a = bindings.action_of(KeySequence{key})) {
      r.kind = KeyResolution::Kind::Action;
      r.action = *a;
    }
    return r;
  }
  if (std::optional<KeyAction> a = bindings.action_of(KeySequence{pending->first, key})) {
    r.kind = KeyResolution::Kind::Action;
    r.action = *a;
    return r;
  }
  r.kind = KeyResolution::Kind::NoSuchSequence;
  r.text = key_chord_display(pending->first) + " then " + key_chord_display(key) +
           " does nothing: " + key_sequence_followers_words(bindings, pending->first);
  return r;
}

namespace {

bool keys_has_enter(const KeySequence& seq, std::uint8_t mods) {
  return std::any_of(seq.begin(), seq.end(),
                     [&](const KeyChord& c) { return c.code == KeyCode::Enter && (c.mods & mods) != 0; });
}

KeysViewRow keys_action_row(const KeyBindings& b, KeyAction action) {
  KeysViewRow row;
  row.words = std::string(key_action_words(action));
  const std::vector<KeySequence> seqs = b.sequences_for(action);
  for (const KeySequence& s : seqs)
    if (key_sequence_list_contains(b.from_file, s)) row.yours = true;
  for (const KeySequence& s : keys_defaults_of(action))
    if (key_sequence_list_contains(b.from_file, s)) row.yours = true;
  std::vector<KeySequence> working;
  std::optional<KeySequence> ctrl_enter;
  for (const KeySequence& s : seqs) {
    if (!b.reports_modified_enter && keys_has_enter(s, kModCtrl) && !ctrl_enter) ctrl_enter = s;
    if (b.reports_modified_enter || !keys_has_enter(s, kModShift | kModCtrl)) working.push_back(s);
  }
  for (std::size_t i = 0; i < working.size(); ++i) row.keys += (i ? ", " : "") + key_sequence_display(working[i]);
  if (ctrl_enter) {
    const std::string j = key_sequence_display(*ctrl_enter);
    if (!working.empty()) {
      row.words += "; this terminal sends " + j + " as Enter, so " + key_sequence_display(working[0]) + " does it here";
    } else {
      row.keys = j;
      row.words += "; this terminal sends " + j + " as Enter: keys.json can give it a key that works here";
    }
  }
  if (row.keys.empty()) row.keys = "no key";
  return row;
}

}  // namespace

KeysView keys_view_rows(const KeyBindings& b) {
  KeysView view;
  auto fixed = [&](std::string_view keys, std::string_view words) {
    view.rows.push_back(KeysViewRow{std::string(keys), std::string(words), false});
  };
  auto action = [&](KeyAction a) { view.rows.push_back(keys_action_row(b, a)); };
  fixed("Enter", "send; while it works, your message waits above the input and joins at the next step");
  action(KeyAction::SendNow);
  action(KeyAction::NewLine);
  fixed("/", "the commands, listed as you type; after a space, one's name put in your message");
  fixed("@file", "attach a file (@a.rs#10-40 for lines); the list finds it");
  fixed("!command",
        "run a command yourself, outside the sandbox; tovrin code sees its output; Tab completes paths and your earlier "
        "commands");
  fixed("\u2190 \u2192, Home, End", "move in what you're typing; Alt+\u2190 \u2192 a word at a time");
  for (KeyAction a : {KeyAction::LineStart, KeyAction::LineEnd, KeyAction::CutWord, KeyAction::CutToStart,
                      KeyAction::CutToEnd, KeyAction::PasteBack, KeyAction::UndoTyping, KeyAction::Stash})
    action(a);
  fixed("Up, Down",
        "a long message's lines, then your earlier messages; while messages wait, Up takes the last one back");
  action(KeyAction::Search);
  fixed("Tab, Page Up, Page Down", "fill in from a list, and move through it a page at a time");
  fixed("Tab on a card", "a comment that goes with your answer");
  fixed("Esc", "stop the step under way; close a list");
  fixed("Esc Esc", "go back to a message of yours, files and all");
  for (KeyAction a : {KeyAction::Mode, KeyAction::Background, KeyAction::Models, KeyAction::Output, KeyAction::Tree,
                      KeyAction::Prompt, KeyAction::PastePicture, KeyAction::Editor, KeyAction::Suspend})
    action(a);
  fixed("Ctrl+C", "clear the input; stop; then quit");
  fixed("Ctrl+D", "quit, when the input is empty");
  action(KeyAction::Redraw);
  view.warnings = b.warnings;
  for (std::size_t a = 0; a < kKeyActionCount; ++a)
    view.action_names.emplace_back(key_action_name(static_cast<KeyAction>(a)));
  return view;
}

std::optional<std::string> key_bindings_warning_notice(const KeyBindings& bindings) {
  const std::size_t n = bindings.warnings.size();
  if (n == 0) return std::nullopt;
  return "keys.json: " + (n == 1 ? std::string("one binding") : std::to_string(n) + " bindings") +
         " tovrin code couldn't use, so " + (n == 1 ? "that key" : "each key") +
         " keeps its default; /keys says which";
}

}  // namespace tovrin::tui::rozadu
