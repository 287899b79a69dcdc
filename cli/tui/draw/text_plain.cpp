// Plain-text layout: the hanging wrapper for messages at exit and the row
// layout of short descriptions.
#include <algorithm>
#include <utility>

#include "base/text.hpp"
#include "cli/tui/draw/text.hpp"

namespace tovrin::tui {

namespace {

std::vector<std::string_view> split_on(std::string_view text, char sep) {
  std::vector<std::string_view> parts;
  std::size_t start = 0;
  while (true) {
    const std::size_t at = text.find(sep, start);
    if (at == std::string_view::npos) {
      parts.push_back(text.substr(start));
      return parts;
    }
    parts.push_back(text.substr(start, at - start));
    start = at + 1;
  }
}

std::vector<std::string_view> text_plain_chars_of(std::string_view text) {
  std::vector<std::string_view> chars;
  std::size_t pos = 0;
  while (pos < text.size()) {
    const std::size_t start = pos;
    decode_utf8_at(text, pos);
    chars.push_back(text.substr(start, pos - start));
  }
  return chars;
}

// The number of columns a long line's continuation is indented by, before the
// cap at half the width: its leading spaces and its marker.
std::size_t hanging_marker(const std::vector<std::string_view>& chars) {
  std::size_t u = 0;
  while (u < chars.size() && chars[u] == " ") ++u;
  const std::size_t rest = u;
  if (rest < chars.size() && chars[rest] == "(") {
    for (std::size_t p = 0; rest + p + 2 < chars.size(); ++p) {
      if (chars[rest + p] == ")" && chars[rest + p + 1] == " " && chars[rest + p + 2] == " ") {
        if (p < 9) u += p + 3;
        break;
      }
    }
    return u;
  }
  std::size_t digits = 0;
  while (rest + digits < chars.size() && chars[rest + digits].size() == 1 && chars[rest + digits][0] >= '0' &&
         chars[rest + digits][0] <= '9')
    ++digits;
  if (digits > 0 && rest + digits + 1 < chars.size() && chars[rest + digits] == " " && chars[rest + digits + 1] == " ")
    u += digits + 2;
  return u;
}

std::string hang_line(std::string_view line, std::size_t width, std::size_t half) {
  const std::vector<std::string_view> chars = text_plain_chars_of(line);
  const std::size_t n = std::min(half, hanging_marker(chars));
  std::string current;
  std::size_t head_bytes = 0;
  for (std::size_t i = 0; i < n && i < chars.size(); ++i) head_bytes += chars[i].size();
  current.assign(line.substr(0, head_bytes));
  std::string out;
  bool first_word = true;
  for (std::string_view word : split_on(line.substr(head_bytes), ' ')) {
    if (first_word) {
      current.append(word);
      first_word = false;
    } else if (text_display_width(current) + 1 + text_display_width(word) > width) {
      out.append(trim_white_space_end(current));
      out.push_back('\n');
      current.assign(n, ' ');
      current.append(word);
    } else {
      current.push_back(' ');
      current.append(word);
    }
  }
  out.append(current);
  return out;
}

}  // namespace

std::string wrap_hanging(std::string_view text, std::size_t columns) {
  const std::size_t width = std::max<std::size_t>(columns > 0 ? columns - 1 : 0, 20);
  const std::size_t half = width / 2;
  std::string out;
  bool first = true;
  for (std::string_view line : split_on(text, '\n')) {
    if (!first) out.push_back('\n');
    first = false;
    if (text_display_width(line) <= width) out.append(line);
    else out.append(hang_line(line, width, half));
  }
  return out;
}

std::vector<std::string> lay_out_rows(std::string_view text, std::size_t width, std::size_t most) {
  const std::size_t w = std::max<std::size_t>(width, 1);
  most = std::max<std::size_t>(most, 1);
  using Row = std::vector<std::string_view>;  // characters (Unicode scalar values)
  std::vector<Row> rows;
  Row current;
  for (std::string_view word_text : split_white_space(text)) {
    Row word = text_plain_chars_of(word_text);
    while (word.size() > w) {
      if (!current.empty()) rows.push_back(std::exchange(current, {}));
      // The piece ends just after the last "-" among the row's characters, the first one included.
      std::size_t cut = w;
      for (std::size_t i = w; i > 0; --i)
        if (word[i - 1] == "-") {
          cut = i;
          break;
        }
      rows.emplace_back(word.begin(), word.begin() + static_cast<std::ptrdiff_t>(cut));
      word.erase(word.begin(), word.begin() + static_cast<std::ptrdiff_t>(cut));
    }
    if (!current.empty() && current.size() + 1 + word.size() > w) rows.push_back(std::exchange(current, {}));
    if (!current.empty()) current.push_back(" ");
    current.insert(current.end(), word.begin(), word.end());
  }
  if (!current.empty()) rows.push_back(std::move(current));
  if (rows.size() > most) {
    rows.resize(most);
    Row& last = rows.back();
    while (!last.empty() && last.size() + 1 > w) last.pop_back();
    last.push_back("\u2026");
  }
  std::vector<std::string> out;
  for (const Row& row : rows) {
    std::string s;
    for (std::string_view c : row) s.append(c);
    out.push_back(std::move(s));
  }
  return out;
}

}  // namespace tovrin::tui
