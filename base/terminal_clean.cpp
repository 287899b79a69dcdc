// The one cleaner of outside text.
#include "base/terminal_clean.hpp"

#include <algorithm>

#include "base/text.hpp"

namespace tovrin {

namespace {

constexpr char32_t kCleanEsc = 0x1B;
constexpr char32_t kCleanBel = 0x07;
constexpr char32_t kCleanSt = 0x9C;

struct CleanDecoded {
  std::vector<char32_t> chars;
  std::vector<std::size_t> starts;  // byte offset of each character, plus the end
};

CleanDecoded clean_decode(std::string_view text) {
  CleanDecoded d;
  std::size_t pos = 0;
  while (pos < text.size()) {
    d.starts.push_back(pos);
    d.chars.push_back(decode_utf8_at(text, pos));
  }
  d.starts.push_back(text.size());
  return d;
}

// The 8-bit introducers and the 7-bit character each stands for after ESC.
char32_t clean_eight_bit_introducer(char32_t c) {
  switch (c) {
    case 0x9B: return '[';
    case 0x90: return 'P';
    case 0x98: return 'X';
    case 0x9D: return ']';
    case 0x9E: return '^';
    case 0x9F: return '_';
    default: return 0;
  }
}

bool clean_is_string_introducer(char32_t c) { return c == 'P' || c == 'X' || c == ']' || c == '^' || c == '_'; }
bool clean_is_charset_introducer(char32_t c) {
  return c == ' ' || c == '#' || c == '%' || c == '(' || c == ')' || c == '*' || c == '+' || c == '-' || c == '.' ||
         c == '/';
}

// Skips the sequence whose introducer `c` stands at index i (the ESC, or the
// 8-bit form, already passed); returns the index to go on from.
std::size_t clean_skip_sequence(const std::vector<char32_t>& s, std::size_t i, char32_t c) {
  const std::size_t n = s.size();
  if (c == '[') {
    for (std::size_t j = i; j < n; ++j) {
      if (s[j] >= 0x40 && s[j] <= 0x7E) return j + 1;
      if (s[j] < 0x20 || s[j] > 0x3F) return j;
    }
    return n;
  }
  if (clean_is_string_introducer(c)) {
    for (std::size_t j = i; j < n; ++j) {
      if (s[j] == kCleanBel || s[j] == kCleanSt) return j + 1;
      if (s[j] == kCleanEsc && j + 1 < n && s[j + 1] == '\\') return j + 2;
    }
    return n;
  }
  return i;
}

// Printable ASCII, tabs and line feeds only: the cleaner gives such text back as
// it is (most outside text, and nearly every streamed piece of an answer).
bool clean_is_plain(std::string_view text) {
  for (unsigned char c : text)
    if ((c < 0x20 && c != '\t' && c != '\n') || c >= 0x7F) return false;
  return true;
}

std::string clean_decoded(std::string_view text) {
  const CleanDecoded d = clean_decode(text);
  const std::vector<char32_t>& s = d.chars;
  std::string out;
  out.reserve(text.size());
  std::size_t i = 0;
  while (i < s.size()) {
    const char32_t c = s[i];
    if (c == '\t' || c == '\n') {
      out.push_back(static_cast<char>(c));
      ++i;
    } else if (c == '\r') {
      if (i + 1 >= s.size() || s[i + 1] != '\n') out.push_back('\n');
      ++i;
    } else if (c == 0x2028 || c == 0x2029) {
      out.push_back('\n');
      ++i;
    } else if (c == kCleanEsc) {
      if (i + 1 >= s.size()) {
        ++i;
        continue;
      }
      const char32_t next = s[i + 1];
      if (next == '[' || clean_is_string_introducer(next)) i = clean_skip_sequence(s, i + 2, next);
      else if (clean_is_charset_introducer(next)) i = std::min(i + 3, s.size());
      else if (next >= 0x20 && next <= 0x7E) i += 2;
      else i += 1;
    } else if (const char32_t intro = clean_eight_bit_introducer(c); intro != 0) {
      i = clean_skip_sequence(s, i + 1, intro);
    } else if (c < 0x20 || (c >= 0x7F && c <= 0x9F)) {
      ++i;
    } else {
      if (c == 0xFFFD) append_utf8(out, c);
      else out.append(text.substr(d.starts[i], d.starts[i + 1] - d.starts[i]));
      ++i;
    }
  }
  return out;
}

}  // namespace

std::string strip_terminal_controls(std::string_view text) {
  if (clean_is_plain(text)) return std::string(text);
  return clean_decoded(text);
}

std::pair<std::vector<std::string>, std::uint64_t> output_last_lines(std::string_view bytes, std::size_t keep) {
  const std::string clean = strip_terminal_controls(to_valid_utf8(bytes));
  std::vector<std::string> lines;
  std::size_t start = 0;
  while (start < clean.size()) {
    std::size_t end = clean.find('\n', start);
    if (end == std::string::npos) end = clean.size();
    lines.emplace_back(clean.substr(start, end - start));
    start = end + 1;
  }
  std::uint64_t left_out = 0;
  if (lines.size() > keep) {
    left_out = lines.size() - keep;
    lines.erase(lines.begin(), lines.end() - static_cast<std::ptrdiff_t>(keep));
  }
  return {std::move(lines), left_out};
}

std::vector<std::string> output_tail_lines(std::string_view bytes) { return output_last_lines(bytes, 20).first; }

std::string mention_text(std::string_view name, std::string_view rest) {
  std::string out;
  out.reserve(name.size() + rest.size() + 2);
  out.push_back('@');
  out.append(name);
  out.push_back(':');
  out.append(rest);
  return out;
}

}  // namespace tovrin
