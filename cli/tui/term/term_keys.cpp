// Decoding the terminal's input bytes into keys, pastes, focus, mouse and
// cursor-position events.
#include "cli/tui/term/term_keys.hpp"

#include <charconv>
#include <vector>

#include "base/text.hpp"

namespace tovrin::tui {

namespace {

constexpr char kEsc = '\x1b';
constexpr std::string_view kPasteEnd = "\x1b[201~";
// A string sequence (OSC, DCS …) longer than this without its end is dropped.
constexpr std::size_t kStringSequenceCap = 64 * 1024;

KeyEvent key_of(KeyCode code, std::uint8_t mods = 0) {
  KeyEvent k;
  k.code = code;
  k.mods = mods;
  return k;
}

KeyEvent char_key(char32_t ch, std::uint8_t mods = 0) {
  KeyEvent k;
  k.code = KeyCode::Char;
  k.ch = ch;
  k.mods = mods;
  return k;
}

KeyEvent f_key(std::uint8_t n, std::uint8_t mods = 0) {
  KeyEvent k = key_of(KeyCode::F, mods);
  k.f = n;
  return k;
}

// One control byte (below 0x20, or DEL) as the key it stands for.
KeyEvent control_byte_key(unsigned char b) {
  switch (b) {
    case 0x0D: return key_of(KeyCode::Enter);
    case 0x09: return key_of(KeyCode::Tab);
    case 0x7F: return key_of(KeyCode::Backspace);
    case 0x08: return key_of(KeyCode::Backspace, kModCtrl);
    case 0x00: return char_key(U' ', kModCtrl);
    default: break;
  }
  if (b >= 0x01 && b <= 0x1A) return char_key(static_cast<char32_t>(U'a' + (b - 1)), kModCtrl);
  if (b >= 0x1C && b <= 0x1F) return char_key(static_cast<char32_t>(U'4' + (b - 0x1C)), kModCtrl);
  return key_of(KeyCode::Esc);
}

// The length of the UTF-8 sequence a lead byte starts, or 0 for a byte that starts none.
std::size_t utf8_length(unsigned char lead) {
  if (lead < 0x80) return 1;
  if (lead >= 0xC2 && lead <= 0xDF) return 2;
  if (lead >= 0xE0 && lead <= 0xEF) return 3;
  if (lead >= 0xF0 && lead <= 0xF4) return 4;
  return 0;
}

struct CsiParams {
  // Each parameter and its ':' sub-parameters; an empty or unreadable one is 0.
  std::vector<std::vector<unsigned>> values;
  unsigned at(std::size_t i, std::size_t sub = 0, unsigned fallback = 0) const {
    if (i >= values.size() || sub >= values[i].size()) return fallback;
    return values[i][sub];
  }
  bool has(std::size_t i, std::size_t sub = 0) const { return i < values.size() && sub < values[i].size(); }
};

CsiParams csi_params_read(std::string_view text) {
  CsiParams p;
  std::size_t start = 0;
  while (start <= text.size()) {
    std::size_t end = text.find(';', start);
    if (end == std::string_view::npos) end = text.size();
    std::vector<unsigned> subs;
    const std::string_view field = text.substr(start, end - start);
    std::size_t s = 0;
    while (s <= field.size()) {
      std::size_t e = field.find(':', s);
      if (e == std::string_view::npos) e = field.size();
      unsigned v = 0;
      std::from_chars(field.data() + s, field.data() + e, v);
      subs.push_back(v);
      s = e + 1;
    }
    p.values.push_back(std::move(subs));
    start = end + 1;
  }
  return p;
}

// The modifier bits and the event kind of a "modifiers[:event]" parameter.
void apply_modifier_param(const CsiParams& p, std::size_t index, KeyEvent& k) {
  const unsigned m = p.at(index, 0, 1);
  k.mods = static_cast<std::uint8_t>((m > 0 ? m - 1 : 0) & 0x0F);
  switch (p.at(index, 1, 1)) {
    case 2: k.kind = KeyKind::Repeat; break;
    case 3: k.kind = KeyKind::Release; break;
    default: k.kind = KeyKind::Press; break;
  }
}

std::optional<KeyEvent> tilde_key(unsigned number) {
  switch (number) {
    case 1: case 7: return key_of(KeyCode::Home);
    case 2: return key_of(KeyCode::Insert);
    case 3: return key_of(KeyCode::Delete);
    case 4: case 8: return key_of(KeyCode::End);
    case 5: return key_of(KeyCode::PageUp);
    case 6: return key_of(KeyCode::PageDown);
    case 11: case 12: case 13: case 14: case 15: return f_key(static_cast<std::uint8_t>(number - 10));
    case 17: case 18: case 19: case 20: case 21: return f_key(static_cast<std::uint8_t>(number - 11));
    case 23: case 24: return f_key(static_cast<std::uint8_t>(number - 12));
    default: return std::nullopt;
  }
}

std::optional<KeyEvent> letter_final_key(char final) {
  switch (final) {
    case 'A': return key_of(KeyCode::Up);
    case 'B': return key_of(KeyCode::Down);
    case 'C': return key_of(KeyCode::Right);
    case 'D': return key_of(KeyCode::Left);
    case 'H': return key_of(KeyCode::Home);
    case 'F': return key_of(KeyCode::End);
    case 'P': return f_key(1);
    case 'Q': return f_key(2);
    case 'R': return f_key(3);
    case 'S': return f_key(4);
    default: return std::nullopt;
  }
}

// The key of a keyboard-protocol key number; nothing for modifier keys alone and
// other keys no screen uses.
std::optional<KeyEvent> protocol_key(unsigned code) {
  switch (code) {
    case 9: return key_of(KeyCode::Tab);
    case 13: return key_of(KeyCode::Enter);
    case 27: return key_of(KeyCode::Esc);
    case 8: case 127: return key_of(KeyCode::Backspace);
    case 57414: return key_of(KeyCode::Enter);
    case 57417: return key_of(KeyCode::Left);
    case 57418: return key_of(KeyCode::Right);
    case 57419: return key_of(KeyCode::Up);
    case 57420: return key_of(KeyCode::Down);
    case 57421: return key_of(KeyCode::PageUp);
    case 57422: return key_of(KeyCode::PageDown);
    case 57423: return key_of(KeyCode::Home);
    case 57424: return key_of(KeyCode::End);
    case 57425: return key_of(KeyCode::Insert);
    case 57426: return key_of(KeyCode::Delete);
    default: break;
  }
  if (code >= 57399 && code <= 57408) return char_key(static_cast<char32_t>(U'0' + (code - 57399)));
  static constexpr char32_t kKeypad[] = {U'.', U'/', U'*', U'-', U'+'};
  if (code >= 57409 && code <= 57413) return char_key(kKeypad[code - 57409]);
  if (code == 57415) return char_key(U'=');
  if (code >= 57376 && code <= 57398) return f_key(static_cast<std::uint8_t>(13 + (code - 57376)));
  if (code >= 0xE000 && code <= 0xF8FF) return std::nullopt;  // the protocol's functional keys
  if (code < 0x20 || code > 0x10FFFF || (code >= 0xD800 && code <= 0xDFFF)) return std::nullopt;
  return char_key(static_cast<char32_t>(code));
}

std::optional<MouseEvent> sgr_mouse(const CsiParams& p, bool release) {
  if (p.values.size() < 3) return std::nullopt;
  const unsigned b = p.at(0), x = p.at(1), y = p.at(2);
  MouseEvent m;
  m.column = static_cast<std::uint16_t>(x > 0 ? std::min(x - 1, 0xFFFFu) : 0);
  m.row = static_cast<std::uint16_t>(y > 0 ? std::min(y - 1, 0xFFFFu) : 0);
  if (b & 4) m.mods |= kModShift;
  if (b & 8) m.mods |= kModAlt;
  if (b & 16) m.mods |= kModCtrl;
  const unsigned button = b & 3;
  if (b & 64) {
    static constexpr MouseKind kWheel[] = {MouseKind::ScrollUp, MouseKind::ScrollDown, MouseKind::ScrollLeft,
                                           MouseKind::ScrollRight};
    m.kind = kWheel[button];
    return m;
  }
  static constexpr MouseButton kButtons[] = {MouseButton::Left, MouseButton::Middle, MouseButton::Right,
                                             MouseButton::None};
  m.button = kButtons[button];
  if (b & 32) m.kind = button == 3 ? MouseKind::Moved : MouseKind::Drag;
  else m.kind = release ? MouseKind::Up : MouseKind::Down;
  return m;
}

}  // namespace

std::string key_chord_words(const KeyChord& chord) {
  std::string out;
  if (chord.mods & kModCtrl) out += "ctrl+";
  if (chord.mods & kModAlt) out += "alt+";
  if (chord.mods & kModShift) out += "shift+";
  if (chord.mods & kModSuper) out += "super+";
  switch (chord.code) {
    case KeyCode::Char:
      if (chord.ch == U' ') out += "space";
      else append_utf8(out, chord.ch);
      break;
    case KeyCode::Enter: out += "enter"; break;
    case KeyCode::Tab: out += "tab"; break;
    case KeyCode::BackTab: out += "backtab"; break;
    case KeyCode::Backspace: out += "backspace"; break;
    case KeyCode::Esc: out += "esc"; break;
    case KeyCode::Up: out += "up"; break;
    case KeyCode::Down: out += "down"; break;
    case KeyCode::Left: out += "left"; break;
    case KeyCode::Right: out += "right"; break;
    case KeyCode::Home: out += "home"; break;
    case KeyCode::End: out += "end"; break;
    case KeyCode::PageUp: out += "pageup"; break;
    case KeyCode::PageDown: out += "pagedown"; break;
    case KeyCode::Insert: out += "insert"; break;
    case KeyCode::Delete: out += "delete"; break;
    case KeyCode::F: out += "f" + std::to_string(chord.f); break;
  }
  return out;
}

void KeyDecoder::feed(std::string_view bytes) { buf_.append(bytes); }

std::optional<TermEvent> KeyDecoder::next() {
  while (ready_.empty()) {
    if (in_paste_) {
      const std::size_t end = buf_.find(kPasteEnd);
      if (end == std::string::npos) {
        // Keep what may be the start of the end marker; the rest is paste.
        const std::size_t keep = std::min(buf_.size(), kPasteEnd.size() - 1);
        paste_.append(buf_, 0, buf_.size() - keep);
        buf_.erase(0, buf_.size() - keep);
        return std::nullopt;
      }
      paste_.append(buf_, 0, end);
      buf_.erase(0, end + kPasteEnd.size());
      in_paste_ = false;
      ready_.push_back(PasteEvent{std::move(paste_)});
      paste_.clear();
      break;
    }
    if (buf_.empty()) return std::nullopt;
    std::size_t used = 0;
    std::optional<TermEvent> out;
    const Parse r = parse_one(used, out);
    if (r == Parse::NeedMore) return std::nullopt;
    buf_.erase(0, used);
    if (out) ready_.push_back(std::move(*out));
  }
  TermEvent e = std::move(ready_.front());
  ready_.pop_front();
  return e;
}

void KeyDecoder::flush_pending() {
  while (!in_paste_ && !buf_.empty()) {
    std::size_t used = 0;
    std::optional<TermEvent> out;
    if (parse_one(used, out) == Parse::NeedMore) {
      if (buf_[0] == kEsc) ready_.push_back(key_of(KeyCode::Esc));
      else ready_.push_back(char_key(U'\uFFFD'));
      buf_.erase(0, 1);
      continue;
    }
    buf_.erase(0, used);
    if (out) ready_.push_back(std::move(*out));
  }
}

KeyDecoder::Parse KeyDecoder::parse_one(std::size_t& used, std::optional<TermEvent>& out) {
  const unsigned char b = static_cast<unsigned char>(buf_[0]);
  if (b == 0x1B) return parse_escape(used, out);
  if (b < 0x20 || b == 0x7F) {
    used = 1;
    out = control_byte_key(b);
    return Parse::Event;
  }
  const std::size_t n = utf8_length(b);
  if (n == 0) {
    used = 1;
    out = char_key(U'\uFFFD');
    return Parse::Event;
  }
  if (buf_.size() < n) return Parse::NeedMore;
  std::size_t pos = 0;
  const char32_t c = decode_utf8_at(std::string_view(buf_).substr(0, n), pos);
  used = pos > 0 ? pos : 1;
  out = char_key(c);
  return Parse::Event;
}

KeyDecoder::Parse KeyDecoder::parse_escape(std::size_t& used, std::optional<TermEvent>& out) {
  if (buf_.size() < 2) return Parse::NeedMore;
  const char second = buf_[1];
  switch (second) {
    case '[': return parse_csi(used, out);
    case ']': case 'P': case '_': case '^': case 'X': return parse_string_sequence(2, used);
    case 'O': {
      if (buf_.size() < 3) return Parse::NeedMore;
      used = 3;
      if (std::optional<KeyEvent> k = letter_final_key(buf_[2])) out = *k;
      return Parse::Event;
    }
    case kEsc:
      used = 1;
      out = key_of(KeyCode::Esc);
      return Parse::Event;
    default: break;
  }
  // ESC before a key is that key with Alt.
  const unsigned char b = static_cast<unsigned char>(second);
  if (b < 0x20 || b == 0x7F) {
    KeyEvent k = control_byte_key(b);
    k.mods |= kModAlt;
    used = 2;
    out = k;
    return Parse::Event;
  }
  const std::size_t n = utf8_length(b);
  if (n == 0) {
    used = 2;
    out = char_key(U'\uFFFD', kModAlt);
    return Parse::Event;
  }
  if (buf_.size() < 1 + n) return Parse::NeedMore;
  std::size_t pos = 0;
  const char32_t c = decode_utf8_at(std::string_view(buf_).substr(1, n), pos);
  used = 1 + (pos > 0 ? pos : 1);
  out = char_key(c, kModAlt);
  return Parse::Event;
}

KeyDecoder::Parse KeyDecoder::parse_string_sequence(std::size_t start, std::size_t& used) {
  for (std::size_t i = start; i < buf_.size(); ++i) {
    if (buf_[i] == '\x07') {
      used = i + 1;
      return Parse::Skip;
    }
    if (buf_[i] == kEsc) {
      if (i + 1 >= buf_.size()) return Parse::NeedMore;
      used = buf_[i + 1] == '\\' ? i + 2 : i;  // an ESC of anything else starts the next sequence
      return Parse::Skip;
    }
  }
  if (buf_.size() > kStringSequenceCap) {
    used = buf_.size();
    return Parse::Skip;
  }
  return Parse::NeedMore;
}

KeyDecoder::Parse KeyDecoder::parse_csi(std::size_t& used, std::optional<TermEvent>& out) {
  std::size_t i = 2;
  while (i < buf_.size()) {
    const unsigned char c = static_cast<unsigned char>(buf_[i]);
    if (c >= 0x40 && c <= 0x7E) break;
    if (c < 0x20 || c > 0x3F) {  // not a sequence after all: drop the introducer
      used = 2;
      return Parse::Skip;
    }
    ++i;
  }
  if (i >= buf_.size()) return Parse::NeedMore;
  const char final = buf_[i];
  const std::string_view params = std::string_view(buf_).substr(2, i - 2);
  used = i + 1;

  if (final == 'M' && params.empty()) {  // the old X10 mouse form: three bytes follow
    if (buf_.size() < used + 3) return Parse::NeedMore;
    used += 3;
    return Parse::Skip;
  }
  if (!params.empty() && params[0] == '<') {
    if (final != 'M' && final != 'm') return Parse::Skip;
    if (std::optional<MouseEvent> m = sgr_mouse(csi_params_read(params.substr(1)), final == 'm')) out = *m;
    return Parse::Event;
  }
  if (!params.empty() && (params[0] == '?' || params[0] == '>' || params[0] == '=')) return Parse::Skip;
  if (params.empty() && final == 'I') {
    out = FocusEvent{true};
    return Parse::Event;
  }
  if (params.empty() && final == 'O') {
    out = FocusEvent{false};
    return Parse::Event;
  }
  const CsiParams p = csi_params_read(params);
  if (final == 'R' && expect_cursor_ && p.values.size() == 2) {
    const unsigned row = p.at(0), col = p.at(1);
    out = CursorPositionEvent{static_cast<std::uint16_t>(row > 0 ? std::min(row - 1, 0xFFFFu) : 0),
                              static_cast<std::uint16_t>(col > 0 ? std::min(col - 1, 0xFFFFu) : 0)};
    return Parse::Event;
  }
  if (final == 'Z') {
    out = key_of(KeyCode::BackTab, kModShift);
    return Parse::Event;
  }
  if (final == '~') {
    const unsigned number = p.at(0);
    if (number == 200) {
      in_paste_ = true;
      paste_.clear();
      return Parse::Skip;
    }
    std::optional<KeyEvent> k = tilde_key(number);
    if (!k) return Parse::Skip;
    if (p.has(1)) apply_modifier_param(p, 1, *k);
    out = *k;
    return Parse::Event;
  }
  if (final == 'u') {
    std::optional<KeyEvent> k = protocol_key(p.at(0));
    if (!k) return Parse::Skip;
    if (p.has(1)) apply_modifier_param(p, 1, *k);
    if (k->code == KeyCode::Tab && (k->mods & kModShift)) k->code = KeyCode::BackTab;
    out = *k;
    return Parse::Event;
  }
  if (std::optional<KeyEvent> k = letter_final_key(final)) {
    if (p.has(1)) apply_modifier_param(p, 1, *k);
    out = *k;
    return Parse::Event;
  }
  return Parse::Skip;
}

}  // namespace tovrin::tui
