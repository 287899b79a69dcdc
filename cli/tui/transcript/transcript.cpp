// The transcript painter's frame: the separator, the kind, the pass that moves
// right parts that don't fit onto lines of their own, and the last check that
// no control character leaves the painter.
#include "cli/tui/transcript/transcript.hpp"

#include <cstring>

#include <fmt/format.h>

#include "base/text.hpp"
#include "cli/tui/draw/clean.hpp"
#include "cli/tui/draw/whole_words.hpp"
#include "cli/tui/transcript/transcript_kinds.hpp"

namespace tovrin::tui {
namespace {

void right_part_pass(std::vector<WrappedLine>& lines, std::size_t width) {
  const std::size_t usable = width > 0 ? width - 1 : 0;
  bool any = false;
  for (const WrappedLine& line : lines) {
    const std::size_t r = line_display_width(line.right);
    if (r == 0) continue;
    const std::size_t l = line_display_width(line.left);
    if (usable < (l > 0 ? l + 2 : 0) + r) {
      any = true;
      break;
    }
  }
  if (!any) return;
  std::vector<WrappedLine> out;
  out.reserve(lines.size() + 4);
  for (WrappedLine& line : lines) {
    const std::size_t r = line_display_width(line.right);
    const std::size_t l = line_display_width(line.left);
    if (r == 0 || usable >= (l > 0 ? l + 2 : 0) + r) {
      out.push_back(std::move(line));
      continue;
    }
    if (l > 0) out.push_back({std::move(line.left), {}, line.mark});
    append_lines(out, dot_parts_lines(line.right, width));
  }
  lines = std::move(out);
}

// Whether a painted span holds a control character (tab and line feed
// included), a C1 character or a line or paragraph separator. Eight plain
// ASCII bytes are checked at a time.
bool span_has_control(std::string_view text) {
  constexpr std::uint64_t kOnes = 0x0101010101010101ull, kHigh = 0x8080808080808080ull;
  std::size_t i = 0;
  for (; i + 8 <= text.size(); i += 8) {
    std::uint64_t w;
    std::memcpy(&w, text.data() + i, 8);
    const std::uint64_t below_space = (w - kOnes * 0x20) & ~w & kHigh;
    const std::uint64_t del = ((w ^ (kOnes * 0x7F)) - kOnes) & ~(w ^ (kOnes * 0x7F)) & kHigh;
    if (((w & kHigh) | below_space | del) != 0) break;
  }
  for (; i < text.size(); ++i) {
    const auto b = static_cast<unsigned char>(text[i]);
    if (b < 0x20 || b == 0x7F) return true;
    if (b == 0xC2 && i + 1 < text.size() && static_cast<unsigned char>(text[i + 1]) <= 0x9F) return true;
    if (b == 0xE2 && i + 2 < text.size() && text[i + 1] == '\x80' &&
        (text[i + 2] == '\xA8' || text[i + 2] == '\xA9'))
      return true;
  }
  return false;
}

// A span that still holds a control character (which no painter should have
// let through) is cleaned here, so nothing reaches a terminal through it.
void clean_spans(SpanLine& spans) {
  for (StyledSpan& span : spans)
    if (span_has_control(span.text)) span.text = outside_line_text(span.text);
}

}  // namespace

std::vector<WrappedLine> transcript_paint(const TranscriptItem& item, std::uint16_t width_in) {
  return transcript_paint(item, width_in, nullptr);
}

ReplyLayout reply_layout_ahead(std::string text, std::uint16_t width) {
  std::vector<SpanLine> lines = paint::reply_markdown_lines(text, width);
  return ReplyLayout{std::move(text), width, std::move(lines)};
}

std::vector<WrappedLine> transcript_paint(const TranscriptItem& item, std::uint16_t width_in, ReplyLayout* ahead) {
  const std::size_t width = width_in;
  std::vector<WrappedLine> out;
  if (!std::holds_alternative<DimNoteItem>(item) && !std::holds_alternative<SessionHeaderItem>(item)) out.emplace_back();
  const auto* reply = std::get_if<ReplyItem>(&item);
  if (reply != nullptr && ahead != nullptr && ahead->width == width_in && !ahead->text.empty() &&
      ahead->text == reply->text) {
    paint::paint_reply(*reply, std::move(ahead->lines), width, out);
    *ahead = ReplyLayout{};
  } else {
    std::visit([&](const auto& kind) { paint::paint_item(kind, width, out); }, item);
  }
  right_part_pass(out, width);
  for (WrappedLine& line : out) {
    clean_spans(line.left);
    clean_spans(line.right);
  }
  if (out.empty()) out.emplace_back();
  return out;
}

std::vector<std::string> transcript_line_mode_text(const TranscriptItem& item) {
  std::vector<std::string> out;
  const WholeAddressesScope whole;  // what is printed as lines keeps its addresses and paths whole
  for (const WrappedLine& line : transcript_paint(item, kLineModeWidth)) out.push_back(line_plain_text(line, kLineModeWidth));
  return out;
}

}  // namespace tovrin::tui
