// The keys a person may bind in a code session: the 21 actions with their
// default keys, the key text form ("ctrl+x ctrl+s"), the person's keys.json
// read and checked with a warning for every problem, and a key pressed in the
// terminal resolved to an action, two-key sequences included; and the rows of
// the keys view.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "cli/tui/term/term_keys.hpp"

namespace tovrin::tui::rozadu {

enum class KeyAction : std::uint8_t {
  SendNow,
  NewLine,
  LineStart,
  LineEnd,
  CutWord,
  CutToStart,
  CutToEnd,
  PasteBack,
  UndoTyping,
  Stash,
  Search,
  Mode,
  Background,
  Models,
  Output,
  Tree,
  Editor,
  Suspend,
  Redraw,
  Prompt,
  PastePicture,
};
inline constexpr std::size_t kKeyActionCount = 21;

/// The action's name as keys.json and the messages write it ("send now").
std::string_view key_action_name(KeyAction action);
/// What the action does, in the keys view's words.
std::string_view key_action_words(KeyAction action);
/// The action a name means: the name in any case with "-" or "_" for blanks,
/// or one of the accepted aliases ("chat:sendnow").
std::optional<KeyAction> key_action_from_name(std::string_view text);

/// One or two chords pressed one after the other. Chords here are normalised:
/// Cmd is `kModSuper`, a character's Shift is kept only for a letter with
/// Ctrl, Alt or Cmd, and back-tab is Tab with Shift.
using KeySequence = std::vector<KeyChord>;

/// "ctrl+k", "alt+enter", "ctrl++", "control+shift+A"; nothing when unreadable.
std::optional<KeyChord> key_chord_parse(std::string_view text);
/// One or two chords separated by white space.
std::optional<KeySequence> key_sequence_parse(std::string_view text);
/// "Ctrl+X", "Shift+Tab", "Page Up", "Space".
std::string key_chord_display(const KeyChord& chord);
/// The chords' display forms joined by one blank: "Ctrl+X Ctrl+S".
std::string key_sequence_display(const KeySequence& sequence);
/// A key from the terminal in the form the bindings compare.
KeyChord key_chord_from_event(const KeyEvent& event);

/// The session's bindings.
struct KeyBindings {
  std::vector<std::string> warnings;  // one a problem of keys.json, in the order found
  std::optional<std::pair<KeyChord, std::uint64_t>> pending;  // a first chord waiting for its second
  std::vector<std::pair<KeySequence, KeyAction>> keymap;      // every sequence that does something
  std::vector<KeySequence> from_file;  // the sequences keys.json bound or took away
  bool reports_modified_enter = false;  // Shift+Enter and Ctrl+Enter arrive as keys of their own

  /// The action of one sequence, if bound.
  std::optional<KeyAction> action_of(const KeySequence& sequence) const;
  /// Every sequence bound to `action`: its default sequences first in their
  /// order, then the others by display form.
  std::vector<KeySequence> sequences_for(KeyAction action) const;
};

/// The default keys and nothing else.
KeyBindings key_bindings_default();
/// The bindings of keys.json's text, the defaults where it has problems.
KeyBindings key_bindings_parse(std::string_view text);
/// The bindings of the file at `path` (none: the defaults). A missing file is
/// the defaults; a file that isn't a regular one of at most 256 KiB, or that
/// can't be read, is the defaults with the read warning. Blocking.
KeyBindings key_bindings_load(const std::optional<std::filesystem::path>& path);

/// What a key does.
struct KeyResolution {
  enum class Kind : std::uint8_t { Action, Pending, NoSuchSequence, Unbound } kind = Kind::Unbound;
  KeyAction action = KeyAction::SendNow;  // Action
  std::string text;                       // Pending and NoSuchSequence: the notice
};

/// The action of the key alone, pending chord or not.
std::optional<KeyAction> key_action_for_key(const KeyBindings& bindings, const KeyEvent& event);
/// The key resolved against the bindings, with a waiting first chord (3 s at
/// most) taken into account; the pending chord never survives the key.
KeyResolution key_resolve(KeyBindings& bindings, const KeyEvent& event, std::uint64_t now_ms);
/// "then Ctrl+B background, Ctrl+E editor, Ctrl+S send now".
std::string key_sequence_followers_words(const KeyBindings& bindings, const KeyChord& first);

/// One row of the keys view.
struct KeysViewRow {
  std::string keys;
  std::string words;
  bool yours = false;
};
struct KeysView {
  std::vector<KeysViewRow> rows;  // 33
  std::vector<std::string> warnings;
  std::vector<std::string> action_names;  // the 21, in order
};
KeysView keys_view_rows(const KeyBindings& bindings);

/// How many warnings keys.json gave, as the session's notice says it:
/// "keys.json: {} tovrin code couldn't use, so {} keeps its default; /keys
/// says which"; nothing without warnings.
std::optional<std::string> key_bindings_warning_notice(const KeyBindings& bindings);

}  // namespace tovrin::tui::rozadu
