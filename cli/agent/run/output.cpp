// Cleaning, live lines, the bounded run buffer and the outcome text of a command.
#include "cli/agent/run/output.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <vector>

#include "base/text.hpp"
#include "cli/agent/tools/context.hpp"
#include "cli/agent/tools/lines.hpp"

namespace tovrin::agent {
namespace {

bool ascii_letter(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }

std::string join_lines(const std::vector<std::string_view>& lines, std::size_t from, std::size_t to) {
  std::string out;
  for (std::size_t i = from; i < to; ++i) {
    if (i > from) out += '\n';
    out += lines[i];
  }
  return out;
}

// The first UTF-8 boundary at or after `pos`, so a kept part never starts mid-character.
std::size_t char_start_at_or_after(std::string_view s, std::size_t pos) {
  while (pos < s.size() && (static_cast<unsigned char>(s[pos]) & 0xC0) == 0x80) ++pos;
  return pos;
}

}  // namespace

std::string clean_command_output(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (c == '\x1b') {
      // ESC [ … runs to its first ASCII letter; any other ESC goes alone, and the
      // character after it is read as any other.
      if (i + 1 < text.size() && text[i + 1] == '[') {
        i += 2;
        while (i < text.size() && !ascii_letter(text[i])) ++i;
      }
      continue;
    }
    if (c == '\r') {
      if (i + 1 < text.size() && text[i + 1] == '\n') {
        out += "\r\n";
        ++i;
      } else {
        out += '\n';
      }
      continue;
    }
    out += c;
  }
  return out;
}

std::optional<std::string> last_output_line(std::string_view output) {
  constexpr std::size_t kWindow = 4096;
  if (output.size() > kWindow) output = output.substr(output.size() - kWindow);
  std::string text = clean_command_output(to_valid_utf8(output));
  std::string_view rest = text;
  while (!rest.empty() || !text.empty()) {
    std::size_t cut = rest.find_last_of("\r\n");
    std::string_view piece = cut == std::string_view::npos ? rest : rest.substr(cut + 1);
    piece = trim_white_space_end(piece);
    if (!trim_white_space(piece).empty()) {
      std::size_t pos = 0;
      for (int n = 0; n < 200 && pos < piece.size(); ++n) (void)decode_utf8_at(piece, pos);
      return std::string(piece.substr(0, pos));
    }
    if (cut == std::string_view::npos) break;
    rest = rest.substr(0, cut);
  }
  return std::nullopt;
}

std::optional<std::string> LiveLine::offer(std::string_view output, Clock::time_point now) {
  if (last_ && now - sent_at_ < std::chrono::milliseconds(300)) return std::nullopt;
  auto line = last_output_line(output);
  if (!line || (last_ && *last_ == *line)) return std::nullopt;
  last_ = *line;
  sent_at_ = now;
  return line;
}

BoundedOutput::BoundedOutput(std::size_t head_cap, std::size_t tail_cap)
    : head_cap_(head_cap), tail_cap_(tail_cap) {}

void BoundedOutput::append(std::string_view chunk) {
  total_ += chunk.size();
  if (head_.size() < head_cap_) {
    std::size_t take = std::min(chunk.size(), head_cap_ - head_.size());
    head_.append(chunk.substr(0, take));
    chunk.remove_prefix(take);
  }
  if (chunk.empty()) return;
  tail_.append(chunk);
  if (tail_.size() > 2 * tail_cap_) {
    std::size_t drop = tail_.size() - tail_cap_;
    left_out_ += drop;
    tail_.erase(0, drop);
  }
}

std::string BoundedOutput::newest(std::size_t bytes) const {
  // The window reaches back into the head while the two still join without a gap.
  if (tail_.size() >= bytes) return tail_.substr(tail_.size() - bytes);
  if (left_out_ > 0) return tail_;
  std::size_t from_head = std::min(head_.size(), bytes - tail_.size());
  return head_.substr(head_.size() - from_head) + tail_;
}

std::string BoundedOutput::raw() const {
  std::size_t extra = tail_.size() > tail_cap_ ? tail_.size() - tail_cap_ : 0;
  return head_ + tail_.substr(extra);
}

std::string BoundedOutput::text() const {
  std::string tail = tail_;
  std::uint64_t left = left_out_;
  if (tail.size() > tail_cap_) {
    left += tail.size() - tail_cap_;
    tail.erase(0, tail.size() - tail_cap_);
  }
  if (left == 0) return clean_command_output(to_valid_utf8(head_ + tail));
  std::size_t from = char_start_at_or_after(tail, 0);
  return clean_command_output(to_valid_utf8(head_)) +
         fmt::format("\n(… {} bytes of output left out here …)\n", left + from) +
         clean_command_output(to_valid_utf8(std::string_view(tail).substr(from)));
}

std::string output_head_tail(std::string_view output) {
  constexpr std::size_t kBytes = 4096, kLines = 100;
  // A final newline ends the last line; it does not start another one.
  std::vector<std::string_view> lines = tools::split_text_lines(output);
  if (output.size() <= 8192 && lines.size() <= 200) return std::string(output);
  // A cut output's lines end in a line feed alone; a carriage return with no
  // line feed after it, at the very end, stays.
  for (std::size_t i = 0; i < lines.size(); ++i)
    if (lines[i].ends_with('\r') && (i + 1 < lines.size() || output.ends_with('\n'))) lines[i].remove_suffix(1);
  std::size_t head = 0, used = 0;
  while (head < lines.size() && head < kLines && used + lines[head].size() + 1 <= kBytes)
    used += lines[head++].size() + 1;
  std::size_t tail = lines.size();
  used = 0;
  while (tail > head && lines.size() - tail < kLines && used + lines[tail - 1].size() + 1 <= kBytes)
    used += lines[--tail].size() + 1;
  return fmt::format("{}\n({} lines left out; the whole output is kept)\n{}\n", join_lines(lines, 0, head),
                     tail - head, join_lines(lines, tail, lines.size()));
}

std::string one_decimal(double seconds) { return fmt::format("{:.1f}", seconds); }

std::string exit_words_or_text(std::optional<int> exit_code) {
  return exit_code ? fmt::format("exit {}", *exit_code) : std::string("no exit code");
}

bool texts_equal_normalised(std::string_view a, std::string_view b) {
  return trim_white_space(a) == trim_white_space(b);
}

std::string command_result_text(const ToolOutcome& o, std::uint32_t run_number) {
  if (!o.started) return o.output + "\n" + o.note;
  std::string ending;
  if (o.timed_out)
    ending = "stopped: it ran past its time limit";
  else if (o.stopped)
    ending = "stopped by the person";
  else if (o.exit_code)
    ending = fmt::format("exit code {}", *o.exit_code);
  else
    ending = "ended by a signal";
  std::string part = trim_white_space(o.output).empty() ? std::string("(no output)\n") : output_head_tail(o.output);
  std::string note = part.find("lines left out") != std::string::npos
                         ? fmt::format("; read run:{} for all of it", run_number)
                         : std::string();
  return fmt::format("{}, {} s{}\n{}{}", ending, one_decimal(o.seconds), note, part, o.note);
}

std::string duration_words(std::uint64_t seconds) {
  if (seconds < 60) return fmt::format("{} s", seconds);
  if (seconds < 120) return "1 minute";
  return fmt::format("{} minutes", seconds / 60);
}

std::string_view first_line(std::string_view text) { return tools::text_first_line(text); }

std::pair<std::string, std::string> first_line_split(std::string text) {
  std::string line(first_line(text));
  return {std::move(text), std::move(line)};
}

ToolReply first_line_reply(std::string text) {
  tools::ToolReply reply = tools::first_line_reply(std::move(text));
  return ToolReply{std::move(reply.text), std::move(reply.summary), false};
}

}  // namespace tovrin::agent
