#include "cli/app/terminal/wrap.hpp"

#include <sys/ioctl.h>
#include <unistd.h>

#include <algorithm>
#include <vector>

#include "base/text.hpp"

namespace tovrin::app {
namespace {

// Columns a continuation line is indented by.
size_t continuation_indent(const std::string& line, size_t width) {
  size_t lead = line.find_first_not_of(' ');
  if (lead == std::string::npos) lead = line.size();
  size_t indent = lead;
  std::string_view rest = std::string_view(line).substr(lead);
  if (rest.starts_with("(")) {
    auto face_end = rest.substr(0, 9).find(")  ");
    if (face_end != std::string_view::npos) indent += face_end + 3;
  } else if (!rest.empty() && std::isdigit(static_cast<unsigned char>(rest[0]))) {
    size_t d = rest.find_first_not_of("0123456789");
    if (d != std::string_view::npos && rest.substr(d).starts_with("  ")) indent += d + 2;
  }
  return std::min(indent, width / 2);
}

void wrap_one(const std::string& line, size_t width, std::string& out) {
  if (text_display_width(line) <= width) {
    out += line;
    return;
  }
  const size_t indent = continuation_indent(line, width);
  size_t pos = line.find_first_not_of(' ');
  if (pos == std::string::npos) pos = line.size();
  std::string current = line.substr(0, pos);
  size_t current_width = pos;
  bool line_has_word = false;
  while (pos < line.size()) {
    // The spaces before a word stay as they are unless the line breaks there.
    size_t word_start = line.find_first_not_of(' ', pos);
    if (word_start == std::string::npos) break;
    size_t word_end = std::min(line.find(' ', word_start), line.size());
    std::string gap = line.substr(pos, word_start - pos);
    std::string word = line.substr(word_start, word_end - word_start);
    size_t w = text_display_width(word);
    if (line_has_word && current_width + gap.size() + w > width) {
      out += current + "\n";
      current = std::string(indent, ' ') + word;
      current_width = indent + w;
    } else {
      current += gap + word;
      current_width += gap.size() + w;
    }
    line_has_word = true;
    pos = word_end;
  }
  out += current;
}

}  // namespace

std::string wrap_lines(const std::string& text, size_t width) {
  std::string out;
  size_t start = 0;
  while (true) {
    size_t nl = text.find('\n', start);
    wrap_one(text.substr(start, nl == std::string::npos ? std::string::npos : nl - start), width, out);
    if (nl == std::string::npos) break;
    out += '\n';
    start = nl + 1;
  }
  return out;
}

std::string wrap_for_stderr(const std::string& text) {
  if (!isatty(2)) return text;
  winsize ws{};
  if (ioctl(2, TIOCGWINSZ, &ws) != 0 || ws.ws_col == 0) return text;
  size_t width = std::max<size_t>(ws.ws_col > 0 ? ws.ws_col - 1 : 0, 20);
  return wrap_lines(text, width);
}

}  // namespace tovrin::app
