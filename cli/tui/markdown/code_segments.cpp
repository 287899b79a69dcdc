// A text cut into prose and fenced code segments by a line-based reading of fences.
#include <algorithm>

#include "base/text.hpp"
#include "cli/tui/markdown/code.hpp"

namespace tovrin::tui {

namespace {

struct OpenFence {
  std::string language;
  std::vector<std::string> lines;
  std::size_t indent = 0;
  char fence_char = '`';
  std::size_t count = 0;
};

std::size_t leading_white_space_bytes(std::string_view line) {
  return line.size() - trim_white_space_start(line).size();
}

void flush_prose_lines(std::vector<std::string_view>& pending, std::vector<TextSegment>& segments) {
  std::string joined;
  for (std::size_t i = 0; i < pending.size(); ++i) {
    if (i > 0) joined.push_back('\n');
    joined.append(pending[i]);
  }
  pending.clear();
  if (trim_white_space(joined).empty()) return;
  const std::size_t first = joined.find_first_not_of('\n');
  const std::size_t last = joined.find_last_not_of('\n');
  TextSegment prose;
  prose.prose = joined.substr(first, last - first + 1);
  segments.push_back(std::move(prose));
}

TextSegment code_segment(OpenFence&& fence, bool closed) {
  TextSegment s;
  s.code = true;
  s.language = std::move(fence.language);
  s.lines = std::move(fence.lines);
  s.closed = closed;
  return s;
}

// A code line loses up to `indent` bytes of leading white space, never more than
// it has, and never part of a character (a wider white-space character is kept).
std::string dedent(std::string_view line, std::size_t indent) {
  std::size_t cut = 0;
  while (cut < line.size()) {
    std::size_t next = cut;
    if (!is_white_space(decode_utf8_at(line, next)) || next > indent) break;
    cut = next;
  }
  return std::string(line.substr(cut));
}

}  // namespace

std::optional<FenceLine> fence_line(std::string_view line) {
  const std::string_view rest = trim_white_space_start(line);
  if (rest.empty() || (rest.front() != '`' && rest.front() != '~')) return std::nullopt;
  const char c = rest.front();
  std::size_t count = 0;
  while (count < rest.size() && rest[count] == c) ++count;
  if (count < 3) return std::nullopt;
  return FenceLine{count, c, std::string(trim_white_space(rest.substr(count)))};
}

std::vector<TextSegment> text_code_segments(std::string_view text) {
  std::vector<TextSegment> segments;
  std::vector<std::string_view> pending;
  std::optional<OpenFence> open;
  std::size_t start = 0;
  while (start <= text.size()) {
    std::size_t end = text.find('\n', start);
    if (end == std::string_view::npos) end = text.size();
    const std::string_view line = text.substr(start, end - start);
    start = end + 1;
    const std::optional<FenceLine> fence = fence_line(line);
    if (!open) {
      if (fence && !(fence->fence_char == '`' && fence->info.find('`') != std::string::npos)) {
        flush_prose_lines(pending, segments);
        const std::vector<std::string_view> words = split_white_space(fence->info);
        open = OpenFence{words.empty() ? "" : std::string(words[0]), {}, leading_white_space_bytes(line),
                         fence->fence_char, fence->count};
      } else {
        pending.push_back(line);
      }
    } else if (fence && fence->fence_char == open->fence_char && fence->count >= open->count && fence->info.empty()) {
      segments.push_back(code_segment(std::move(*open), true));
      open.reset();
    } else {
      open->lines.push_back(dedent(line, open->indent));
    }
  }
  flush_prose_lines(pending, segments);
  if (open) segments.push_back(code_segment(std::move(*open), false));
  return segments;
}

std::vector<CodeBlockRef> conversation_code_blocks(const std::vector<std::string>& message_texts) {
  std::vector<CodeBlockRef> blocks;
  for (std::size_t m = 0; m < message_texts.size(); ++m) {
    std::size_t index = 0;
    for (TextSegment& s : text_code_segments(trim_white_space_end(message_texts[m]))) {
      if (!s.code) continue;
      blocks.push_back({m, index++, std::move(s.language), std::move(s.lines), s.closed});
    }
  }
  return blocks;
}

}  // namespace tovrin::tui
