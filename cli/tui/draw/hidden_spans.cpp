// Hidden characters found and labelled.
#include "cli/tui/draw/hidden_spans.hpp"

#include <fmt/format.h>

#include "base/text.hpp"

namespace tovrin::tui {
namespace {

bool hidden_selector(char32_t c) { return (c >= 0xFE00 && c <= 0xFE0F) || (c >= 0xE0100 && c <= 0xE01EF); }

// Whether bytes decode to printable text: valid UTF-8, not blank, no control
// and no hidden character.
bool hidden_printable_message(const std::string& bytes) {
  if (to_valid_utf8(bytes) != bytes) return false;
  if (trim_white_space(bytes).empty()) return false;
  std::size_t pos = 0;
  while (pos < bytes.size()) {
    const char32_t c = decode_utf8_at(bytes, pos);
    if (c < 0x20 || (c >= 0x7F && c <= 0x9F) || hidden_char_class(c)) return false;
  }
  return true;
}

std::string hidden_code(char32_t c) { return fmt::format("{:04X}", static_cast<std::uint32_t>(c)); }

}  // namespace

std::string hidden_char_label(char32_t c) { return "\u2039U+" + hidden_code(c) + "\u203a"; }

std::vector<HiddenSpan> hidden_char_spans(std::string_view text) {
  std::vector<HiddenSpan> spans;
  std::size_t pos = 0;
  while (pos < text.size()) {
    // Printable ASCII, tab and line feed are visible: the common case, taken a byte at a time.
    const unsigned char b = static_cast<unsigned char>(text[pos]);
    if ((b >= 0x20 && b < 0x7F) || b == '\t' || b == '\n') {
      ++pos;
      continue;
    }
    const std::size_t start = pos;
    std::size_t next = pos;
    const char32_t c = decode_utf8_at(text, next);
    if (hidden_selector(c)) {
      std::size_t q = pos, n = 0;
      std::string bytes;
      while (q < text.size()) {
        std::size_t r = q;
        const char32_t d = decode_utf8_at(text, r);
        if (!hidden_selector(d)) break;
        bytes.push_back(static_cast<char>(d <= 0xFE0F ? d - 0xFE00 : 16 + (d - 0xE0100)));
        ++n;
        q = r;
      }
      if (n >= 2) {
        HiddenSpan span{start, q, {}, std::nullopt, n, HiddenClass::Selectors};
        if (hidden_printable_message(bytes)) {
          span.label = "\u2039hidden: " + bytes + "\u203a";
          span.hidden_text = std::move(bytes);
        } else {
          span.label = "\u2039" + std::to_string(n) + " variation selectors\u203a";
        }
        spans.push_back(std::move(span));
        pos = q;
        continue;
      }
    }
    const std::optional<HiddenClass> cls = hidden_char_class(c);
    if (!cls) {
      pos = next;
      continue;
    }
    std::size_t m = 1, q = next;
    if (*cls == HiddenClass::Tags) {
      std::string decoded;
      if (c >= 0xE0020 && c <= 0xE007E) decoded.push_back(static_cast<char>(c - 0xE0000));
      while (q < text.size()) {
        std::size_t r = q;
        const char32_t d = decode_utf8_at(text, r);
        if (hidden_char_class(d) != HiddenClass::Tags) break;
        if (d >= 0xE0020 && d <= 0xE007E) decoded.push_back(static_cast<char>(d - 0xE0000));
        ++m;
        q = r;
      }
      HiddenSpan span{start, q, {}, std::nullopt, m, HiddenClass::Tags};
      if (!trim_white_space(decoded).empty()) {
        span.label = "\u2039hidden: " + decoded + "\u203a";
        span.hidden_text = std::move(decoded);
      } else if (m == 1) {
        span.label = hidden_char_label(c);
      } else {
        span.label = "\u2039" + std::to_string(m) + " tag characters\u203a";
      }
      spans.push_back(std::move(span));
    } else {
      while (q < text.size()) {
        std::size_t r = q;
        if (decode_utf8_at(text, r) != c) break;
        ++m;
        q = r;
      }
      HiddenSpan span{start, q, {}, std::nullopt, m, *cls};
      span.label = m == 1 ? hidden_char_label(c)
                          : "\u2039U+" + hidden_code(c) + " \u00d7" + std::to_string(m) + "\u203a";
      spans.push_back(std::move(span));
    }
    pos = q;
  }
  return spans;
}

std::string reveal_hidden_chars(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  std::size_t at = 0;
  for (const HiddenSpan& span : hidden_char_spans(text)) {
    out.append(text.substr(at, span.start - at));
    out += span.label;
    at = span.end;
  }
  out.append(text.substr(at));
  return out;
}

}  // namespace tovrin::tui
