// Text that came from outside the program (servers, providers, files, peers,
// models), made safe to put on a terminal: no control character survives.
#include "base/text.hpp"

#include <fmt/format.h>

namespace tovrin {
namespace {

bool is_control(char32_t c) { return c <= 0x1f || (c >= 0x7f && c <= 0x9f); }

// Every character but the controls (ESC among them), invalid UTF-8 repaired;
// `keep` says which controls stay and `replace` which become one space.
template <class Keep, class Replace>
std::string cleaned(std::string_view text, Keep keep, Replace replace) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t pos = 0; pos < text.size();) {
    const std::size_t start = pos;
    const char32_t c = decode_utf8_at(text, pos);
    if (!is_control(c) || keep(c)) {
      if (c == 0xFFFD) append_utf8(out, c);  // a repaired byte run
      else out.append(text.substr(start, pos - start));
    } else if (replace(c)) {
      out.push_back(' ');
    }
  }
  return out;
}

}  // namespace

std::string outside_text(std::string_view text) {
  return cleaned(text, [](char32_t c) { return c == '\n' || c == '\t'; }, [](char32_t) { return false; });
}

std::string outside_line(std::string_view text) {
  return cleaned(text, [](char32_t) { return false; },
                 [](char32_t c) { return c == '\n' || c == '\t' || c == '\r' || c == 0x0b || c == 0x0c || c == 0x85; });
}

namespace {

// Characters that print nothing of their own: the format characters (soft
// hyphen, zero-width marks, the direction overrides and isolates, the byte
// order mark, tags), the line and paragraph separators, and the private-use
// areas. Written raw into an error line they would hide or reorder its text.
bool is_unprintable(char32_t c) {
  static constexpr std::pair<char32_t, char32_t> kRanges[] = {
      {0x00AD, 0x00AD},   {0x0600, 0x0605},   {0x061C, 0x061C},   {0x06DD, 0x06DD},   {0x070F, 0x070F},
      {0x0890, 0x0891},   {0x08E2, 0x08E2},   {0x180E, 0x180E},   {0x200B, 0x200F},   {0x2028, 0x202E},
      {0x2060, 0x2064},   {0x2066, 0x206F},   {0xE000, 0xF8FF},   {0xFEFF, 0xFEFF},   {0xFFF9, 0xFFFB},
      {0x110BD, 0x110BD}, {0x110CD, 0x110CD}, {0x13430, 0x1343F}, {0x1BCA0, 0x1BCA3}, {0x1D173, 0x1D17A},
      {0xE0001, 0xE0001}, {0xE0020, 0xE007F}, {0xF0000, 0x10FFFF},
  };
  for (const auto& [from, to] : kRanges)
    if (c >= from && c <= to) return true;
  return false;
}

}  // namespace

std::string quoted_word(std::string_view word) {
  std::string out = "\"";
  for (std::size_t pos = 0; pos < word.size();) {
    const std::size_t start = pos;
    const char32_t c = decode_utf8_at(word, pos);
    switch (c) {
      case U'"': out += "\\\""; break;
      case U'\\': out += "\\\\"; break;
      case U'\n': out += "\\n"; break;
      case U'\r': out += "\\r"; break;
      case U'\t': out += "\\t"; break;
      default:
        if (is_control(c) || is_unprintable(c)) out += fmt::format("\\u{{{:x}}}", std::uint32_t(c));
        else if (c == 0xFFFD) append_utf8(out, c);
        else out.append(word.substr(start, pos - start));
    }
  }
  return out + "\"";
}

bool has_control_characters(std::string_view text) {
  for (std::size_t pos = 0; pos < text.size();) {
    if (is_control(decode_utf8_at(text, pos))) return true;
  }
  return false;
}

}  // namespace tovrin
