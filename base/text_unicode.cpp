// UTF-8 decoding, grapheme clusters and display width (over utf8proc), Unicode
// white space, and clipping a text to one line of a given width.
#include "base/text.hpp"

#include <cstring>

#include <utf8proc.h>
#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace tovrin {

namespace {

constexpr char32_t kReplacement = 0xFFFD;
constexpr char32_t kZeroWidthJoiner = 0x200D;
constexpr char32_t kEmojiPresentation = 0xFE0F;

bool is_regional_indicator(char32_t c) { return c >= 0x1F1E6 && c <= 0x1F1FF; }
bool is_skin_tone(char32_t c) { return c >= 0x1F3FB && c <= 0x1F3FF; }
bool is_keycap_base(char32_t c) { return (c >= '0' && c <= '9') || c == '#' || c == '*'; }

bool is_pictographic(char32_t c) {
  const auto bc = utf8proc_get_property(static_cast<utf8proc_int32_t>(c))->boundclass;
  return bc == UTF8PROC_BOUNDCLASS_EXTENDED_PICTOGRAPHIC || bc == UTF8PROC_BOUNDCLASS_E_ZWG;
}

// The byte length of the white-space character that ends `text`, or 0. The
// White_Space characters beyond ASCII begin with a lead byte (C2, E1, E2, E3),
// so a match at the end is always a whole character.
std::size_t white_space_len_at_end(std::string_view t) {
  const auto b = [&](std::size_t from_end) { return static_cast<unsigned char>(t[t.size() - from_end]); };
  if (t.empty()) return 0;
  const unsigned char last = b(1);
  if (last == ' ' || (last >= 0x09 && last <= 0x0D)) return 1;
  if (t.size() >= 2 && b(2) == 0xC2 && (last == 0x85 || last == 0xA0)) return 2;
  if (t.size() < 3) return 0;
  const unsigned char l0 = b(3), l1 = b(2);
  if (l0 == 0xE1 && l1 == 0x9A && last == 0x80) return 3;  // U+1680
  if (l0 == 0xE2 && l1 == 0x80 && ((last >= 0x80 && last <= 0x8A) || last == 0xA8 || last == 0xA9 || last == 0xAF))
    return 3;                                                 // U+2000–200A, 2028, 2029, 202F
  if (l0 == 0xE2 && l1 == 0x81 && last == 0x9F) return 3;  // U+205F
  if (l0 == 0xE3 && l1 == 0x80 && last == 0x80) return 3;  // U+3000
  return 0;
}

}  // namespace

char32_t decode_utf8_at(std::string_view text, std::size_t& pos) {
  const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };
  const unsigned char lead = byte(pos);
  if (lead < 0x80) {
    pos += 1;
    return lead;
  }
  // The length and the allowed range of the second byte follow from the lead
  // byte (this refuses overlong forms, surrogates and values past U+10FFFF).
  std::size_t len = 0;
  unsigned char lo = 0x80, hi = 0xBF;
  char32_t c = 0;
  if (lead >= 0xC2 && lead <= 0xDF) len = 2, c = lead & 0x1F;
  else if (lead >= 0xE0 && lead <= 0xEF) len = 3, c = lead & 0x0F, lo = lead == 0xE0 ? 0xA0 : 0x80, hi = lead == 0xED ? 0x9F : 0xBF;
  else if (lead >= 0xF0 && lead <= 0xF4) len = 4, c = lead & 0x07, lo = lead == 0xF0 ? 0x90 : 0x80, hi = lead == 0xF4 ? 0x8F : 0xBF;
  if (len == 0) {
    pos += 1;
    return kReplacement;
  }
  // A broken sequence becomes one U+FFFD for its longest valid beginning
  // (the "maximal subpart" practice of the Unicode standard).
  std::size_t i = 1;
  for (; i < len; ++i) {
    if (pos + i >= text.size()) break;
    const unsigned char b = byte(pos + i);
    if (b < (i == 1 ? lo : 0x80) || b > (i == 1 ? hi : 0xBF)) break;
    c = (c << 6) | (b & 0x3F);
  }
  pos += i;
  return i == len ? c : kReplacement;
}

std::string ascii_lower(std::string_view text) {
  std::string out(text);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

std::string ascii_upper(std::string_view text) {
  std::string out(text);
  for (char& c : out)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  return out;
}

std::string first_chars(std::string_view text, std::size_t count) {
  std::size_t pos = 0;
  for (std::size_t n = 0; n < count && pos < text.size(); ++n) decode_utf8_at(text, pos);
  return std::string(text.substr(0, pos));
}

std::string cut_with_ellipsis(std::string_view text, std::size_t n) {
  std::string cut = first_chars(text, n);
  if (cut.size() < text.size()) cut += "\u2026";
  return cut;
}

std::string expand_tabs(std::string_view text) {
  if (text.find('\t') == std::string_view::npos) return std::string(text);
  std::string out;
  std::size_t column = 0, pos = 0;
  while (pos < text.size()) {
    const std::size_t start = pos;
    const char32_t c = decode_utf8_at(text, pos);
    if (c == '\n') {
      out += '\n';
      column = 0;
    } else if (c == '\t') {
      const std::size_t next = (column / 4 + 1) * 4;
      out.append(next - column, ' ');
      column = next;
    } else {
      out.append(text.substr(start, pos - start));
      ++column;
    }
  }
  return out;
}

std::size_t valid_utf8_prefix(std::string_view text) {
  const auto* p = reinterpret_cast<const unsigned char*>(text.data());
  const std::size_t n = text.size();
  std::size_t i = 0;
  while (i < n) {
    // Runs of ASCII, which is most of what passes here, a block at a time.
#if defined(__SSE2__)
    while (i + 16 <= n && _mm_movemask_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p + i))) == 0) i += 16;
#endif
    std::uint64_t word = 0;
    while (i + 8 <= n && (std::memcpy(&word, p + i, 8), (word & 0x8080808080808080ull) == 0)) i += 8;
    if (i == n) break;
    const unsigned char lead = p[i];
    if (lead < 0x80) {
      ++i;
      continue;
    }
    // The same ranges as decode_utf8_at: no overlong forms, surrogates or values past U+10FFFF.
    std::size_t len = 0;
    unsigned char lo = 0x80, hi = 0xBF;
    if (lead >= 0xC2 && lead <= 0xDF) len = 2;
    else if (lead >= 0xE0 && lead <= 0xEF) len = 3, lo = lead == 0xE0 ? 0xA0 : 0x80, hi = lead == 0xED ? 0x9F : 0xBF;
    else if (lead >= 0xF0 && lead <= 0xF4) len = 4, lo = lead == 0xF0 ? 0x90 : 0x80, hi = lead == 0xF4 ? 0x8F : 0xBF;
    if (len == 0 || n - i < len || p[i + 1] < lo || p[i + 1] > hi) return i;
    for (std::size_t k = 2; k < len; ++k)
      if ((p[i + k] & 0xC0) != 0x80) return i;
    i += len;
  }
  return n;
}

namespace {

// Valid runs are copied whole; each broken sequence between them becomes one
// U+FFFD for its longest valid beginning, as decode_utf8_at reads it.
std::string repaired_utf8(std::string_view text, std::size_t good) {
  std::string out;
  out.reserve(text.size() + 16);
  std::size_t pos = 0;
  for (;;) {
    out.append(text.substr(pos, good));
    pos += good;
    if (pos >= text.size()) break;
    decode_utf8_at(text, pos);
    out.append("\xEF\xBF\xBD");
    good = valid_utf8_prefix(text.substr(pos));
  }
  return out;
}

}  // namespace

std::string to_valid_utf8(std::string_view text) {
  const std::size_t good = valid_utf8_prefix(text);
  if (good == text.size()) return std::string(text);
  return repaired_utf8(text, good);
}

std::string into_valid_utf8(std::string&& text) {
  const std::size_t good = valid_utf8_prefix(text);
  if (good == text.size()) return std::move(text);
  return repaired_utf8(text, good);
}

void append_utf8(std::string& out, char32_t c) {
  if (!utf8proc_codepoint_valid(static_cast<utf8proc_int32_t>(c))) c = kReplacement;
  utf8proc_uint8_t buf[4];
  const utf8proc_ssize_t n = utf8proc_encode_char(static_cast<utf8proc_int32_t>(c), buf);
  out.append(reinterpret_cast<const char*>(buf), static_cast<std::size_t>(n));
}

std::size_t next_grapheme_end(std::string_view text, std::size_t start) {
  std::size_t pos = start;
  char32_t prev = decode_utf8_at(text, pos);
  utf8proc_int32_t state = 0;
  while (pos < text.size()) {
    std::size_t after = pos;
    const char32_t c = decode_utf8_at(text, after);
    if (utf8proc_grapheme_break_stateful(static_cast<utf8proc_int32_t>(prev), static_cast<utf8proc_int32_t>(c), &state))
      break;
    prev = c;
    pos = after;
  }
  return pos;
}

std::vector<std::string_view> split_graphemes(std::string_view text) {
  std::vector<std::string_view> out;
  for (std::size_t pos = 0; pos < text.size();) {
    const std::size_t end = next_grapheme_end(text, pos);
    out.push_back(text.substr(pos, end - pos));
    pos = end;
  }
  return out;
}

std::size_t char_display_width(char32_t c) {
  if (c < 0x20 || (c >= 0x7F && c <= 0x9F)) return 0;
  if (c < 0x7F) return 1;
  // Hangul medial vowels and final consonants join the initial consonant
  // before them into one wide syllable.
  if ((c >= 0x1160 && c <= 0x11FF) || (c >= 0xD7B0 && c <= 0xD7FF)) return 0;
  const int w = utf8proc_charwidth(static_cast<utf8proc_int32_t>(c));
  return w > 0 ? static_cast<std::size_t>(w) : 0;
}

std::size_t grapheme_display_width(std::string_view cluster) {
  if (cluster.empty()) return 0;
  std::size_t pos = 0;
  const char32_t first = decode_utf8_at(cluster, pos);
  bool presentation = false, joined = false, toned = false;
  std::size_t sum = char_display_width(first);
  char32_t second = 0;
  while (pos < cluster.size()) {
    const char32_t c = decode_utf8_at(cluster, pos);
    if (second == 0) second = c;
    presentation |= c == kEmojiPresentation;
    joined |= c == kZeroWidthJoiner;
    toned |= is_skin_tone(c);
    sum += char_display_width(c);
  }
  // A flag is a pair of regional indicators: one glyph two columns wide,
  // though each indicator alone counts one.
  if (is_regional_indicator(first)) return is_regional_indicator(second) ? 2 : 1;
  // Emoji sequences draw as one wide glyph whatever their parts add up to.
  if (is_pictographic(first)) {
    const std::size_t base = char_display_width(first);
    return (presentation || joined || toned) ? 2 : base;
  }
  if (is_keycap_base(first) && presentation) return 2;
  return sum;
}

std::size_t text_display_width(std::string_view text) {
  std::size_t width = 0;
  for (std::size_t pos = 0; pos < text.size();) {
    const std::size_t end = next_grapheme_end(text, pos);
    width += grapheme_display_width(text.substr(pos, end - pos));
    pos = end;
  }
  return width;
}

std::string_view cut_to_width(std::string_view text, std::size_t columns) {
  std::size_t used = 0, pos = 0;
  while (pos < text.size()) {
    const std::size_t end = next_grapheme_end(text, pos);
    const std::size_t w = grapheme_display_width(text.substr(pos, end - pos));
    if (used + w > columns) break;
    used += w;
    pos = end;
  }
  return text.substr(0, pos);
}

std::string clip_line(std::string_view text, std::size_t columns) {
  static constexpr std::string_view kEllipsis = "…";
  std::string line;
  std::size_t used = 0;
  bool first = true;
  for (std::string_view word : split_white_space(text)) {
    const std::size_t w = text_display_width(word);
    if (first) {
      first = false;
      if (w > columns) {
        line.append(cut_to_width(word, columns == 0 ? 0 : columns - 1));
        line.append(kEllipsis);
        return line;
      }
      line.append(word);
      used = w;
      continue;
    }
    if (used + 1 + w > columns) {
      line.append(kEllipsis);
      return line;
    }
    line.push_back(' ');
    line.append(word);
    used += 1 + w;
  }
  return line;
}

bool is_white_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
         c == 0x3000;
}

std::string_view trim_white_space_start(std::string_view text) {
  std::size_t pos = 0;
  while (pos < text.size()) {
    const auto byte = static_cast<unsigned char>(text[pos]);
    if (byte < 0x80) {  // ASCII without decoding
      if (!is_white_space(byte)) break;
      ++pos;
      continue;
    }
    std::size_t next = pos;
    if (!is_white_space(decode_utf8_at(text, next))) break;
    pos = next;
  }
  return text.substr(pos);
}

std::string_view trim_white_space_end(std::string_view text) {
  while (std::size_t n = white_space_len_at_end(text)) text.remove_suffix(n);
  return text;
}

std::string_view trim_white_space(std::string_view text) {
  return trim_white_space_end(trim_white_space_start(text));
}

std::size_t white_space_find(std::string_view text) {
  for (std::size_t pos = 0; pos < text.size();) {
    const std::size_t here = pos;
    if (is_white_space(decode_utf8_at(text, pos))) return here;
  }
  return std::string_view::npos;
}

std::vector<std::string_view> split_white_space(std::string_view text) {
  std::vector<std::string_view> words;
  std::size_t pos = 0, word_start = std::string_view::npos;
  while (pos < text.size()) {
    std::size_t next = pos;
    const bool space = is_white_space(decode_utf8_at(text, next));
    if (space && word_start != std::string_view::npos) {
      words.push_back(text.substr(word_start, pos - word_start));
      word_start = std::string_view::npos;
    } else if (!space && word_start == std::string_view::npos) {
      word_start = pos;
    }
    pos = next;
  }
  if (word_start != std::string_view::npos) words.push_back(text.substr(word_start));
  return words;
}

std::string collapse_white_space(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  const auto word = [&](std::string_view w) {
    if (!out.empty()) out += ' ';
    out.append(w);
  };
  std::size_t pos = 0, word_start = std::string_view::npos;
  while (pos < text.size()) {
    std::size_t next = pos;
    const bool space = is_white_space(decode_utf8_at(text, next));
    if (space && word_start != std::string_view::npos) {
      word(text.substr(word_start, pos - word_start));
      word_start = std::string_view::npos;
    } else if (!space && word_start == std::string_view::npos) {
      word_start = pos;
    }
    pos = next;
  }
  if (word_start != std::string_view::npos) word(text.substr(word_start));
  return out;
}

}  // namespace tovrin
