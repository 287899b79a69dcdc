// Terminal input as events: keys in the legacy encodings and in the keyboard
// protocol's CSI-u form, bracketed pastes, focus reports, SGR mouse reports and
// cursor-position replies, decoded from the bytes the terminal sends.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

namespace tovrin::tui {

enum class KeyCode : std::uint8_t {
  Char,  // `ch` holds the character
  Enter,
  Tab,
  BackTab,
  Backspace,
  Esc,
  Up,
  Down,
  Left,
  Right,
  Home,
  End,
  PageUp,
  PageDown,
  Insert,
  Delete,
  F,  // `f` holds the number
};

/// Modifier bits, as the keyboard protocol numbers them (its value minus one).
enum KeyModifier : std::uint8_t { kModShift = 1, kModAlt = 2, kModCtrl = 4, kModSuper = 8 };

enum class KeyKind : std::uint8_t { Press, Repeat, Release };

struct KeyEvent {
  KeyCode code = KeyCode::Char;
  char32_t ch = 0;     // Char: the character (lower case for a control letter)
  std::uint8_t f = 0;  // F: 1 to 35
  std::uint8_t mods = 0;
  KeyKind kind = KeyKind::Press;
  bool operator==(const KeyEvent&) const = default;
};

struct PasteEvent {
  std::string text;
  bool operator==(const PasteEvent&) const = default;
};
struct FocusEvent {
  bool gained = false;
  bool operator==(const FocusEvent&) const = default;
};
enum class MouseKind : std::uint8_t { Down, Up, Drag, Moved, ScrollUp, ScrollDown, ScrollLeft, ScrollRight };
enum class MouseButton : std::uint8_t { Left, Middle, Right, None };
struct MouseEvent {
  MouseKind kind = MouseKind::Down;
  MouseButton button = MouseButton::None;
  std::uint16_t column = 0, row = 0;  // from 0
  std::uint8_t mods = 0;
  bool operator==(const MouseEvent&) const = default;
};
/// The reply to "\e[6n": the cursor's row and column, from 0.
struct CursorPositionEvent {
  std::uint16_t row = 0, column = 0;
  bool operator==(const CursorPositionEvent&) const = default;
};
/// The window changed size (SIGWINCH).
struct ResizeEvent {
  bool operator==(const ResizeEvent&) const = default;
};
/// SIGTERM or SIGHUP arrived: the session ends as with /quit.
struct QuitSignalEvent {
  int signal = 0;
  bool operator==(const QuitSignalEvent&) const = default;
};

using TermEvent =
    std::variant<KeyEvent, PasteEvent, FocusEvent, MouseEvent, CursorPositionEvent, ResizeEvent, QuitSignalEvent>;

/// A key chord as a key binding names it ("ctrl+x"): a key and its modifiers.
/// Shift on a character is folded into the character.
struct KeyChord {
  KeyCode code = KeyCode::Char;
  char32_t ch = 0;
  std::uint8_t f = 0;
  std::uint8_t mods = 0;
  bool operator==(const KeyChord&) const = default;
};
/// The chord's words: "ctrl+enter", "shift+tab", "f5", "x". Pure.
std::string key_chord_words(const KeyChord& chord);

/// Turns the terminal's bytes into events. Feed it what was read; take events
/// until none is left. A sequence cut off at the end of the bytes waits for the
/// next feed; when no more bytes come (`flush_pending`), a lone ESC is the Esc
/// key. One thread.
class KeyDecoder {
 public:
  void feed(std::string_view bytes);
  /// The next whole event, or nothing until more bytes come.
  std::optional<TermEvent> next();
  /// Whether bytes wait that may start a sequence.
  bool has_partial() const { return !buf_.empty(); }
  /// Decodes what waits as if no more bytes will come (an ESC alone is the Esc
  /// key, a cut sequence gives its characters as keys with Alt). A bracketed
  /// paste still open keeps waiting for its end.
  void flush_pending();
  /// While set, "\e[{row};{col}R" is a cursor-position reply, not Shift+F3 and the like.
  void expect_cursor_reply(bool on) { expect_cursor_ = on; }

 private:
  enum class Parse { Event, Skip, NeedMore };
  Parse parse_one(std::size_t& used, std::optional<TermEvent>& out);
  Parse parse_escape(std::size_t& used, std::optional<TermEvent>& out);
  Parse parse_csi(std::size_t& used, std::optional<TermEvent>& out);
  Parse parse_string_sequence(std::size_t start, std::size_t& used);

  std::string buf_;
  std::deque<TermEvent> ready_;
  bool in_paste_ = false;
  std::string paste_;
  bool expect_cursor_ = false;
};

}  // namespace tovrin::tui
