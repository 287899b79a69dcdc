// The transcript's layout pieces and small words.
#include "cli/tui/transcript/transcript_layout.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>

#include <fmt/format.h>

#include "base/credits_words.hpp"
#include "base/text.hpp"
#include "cli/tui/draw/clean.hpp"
#include "cli/tui/transcript/paragraphs.hpp"
#include "cli/tui/draw/place_words.hpp"

namespace tovrin::tui {
namespace {

constexpr std::string_view kPaintNbsp = "\u00A0";
constexpr std::string_view kPaintDotSeparator = " \u00B7 ";

std::size_t less_one_or_zero(std::size_t width) { return width > 0 ? width - 1 : 0; }

}  // namespace

bool text_needs_cleaning(std::string_view text) {
  for (std::size_t i = 0; i < text.size();) {
    // Eight plain printable ASCII bytes at a time: no byte with its top bit
    // set, none below 0x20 (line feed and tab fall to the byte loop), no DEL.
    if (i + 8 <= text.size()) {
      std::uint64_t w;
      std::memcpy(&w, text.data() + i, 8);
      constexpr std::uint64_t kOnes = 0x0101010101010101ull, kHigh = 0x8080808080808080ull;
      const std::uint64_t below_space = (w - kOnes * 0x20) & ~w & kHigh;
      const std::uint64_t del = ((w ^ (kOnes * 0x7F)) - kOnes) & ~(w ^ (kOnes * 0x7F)) & kHigh;
      if (((w & kHigh) | below_space | del) == 0) {
        i += 8;
        continue;
      }
    }
    const auto b = static_cast<unsigned char>(text[i]);
    if (b < 0x80) {
      if ((b < 0x20 && b != '\n' && b != '\t') || b == 0x7F) return true;
      ++i;
      continue;
    }
    const char32_t c = decode_utf8_at(text, i);
    if (c == 0xFFFD || (c >= 0x80 && c <= 0x9F) || c == 0x2028 || c == 0x2029) return true;
  }
  return false;
}

namespace {

std::string paint_tabs_and_breaks(std::string text) {
  if (text.find_first_of("\t\n") == std::string::npos) return text;
  std::string out;
  out.reserve(text.size() + 8);
  for (char c : text) {
    if (c == '\t') out += "    ";
    else if (c == '\n') out += ' ';
    else out += c;
  }
  return out;
}

std::vector<WrappedLine> paint_lines_of(std::vector<SpanLine> wrapped) {
  std::vector<WrappedLine> out;
  out.reserve(wrapped.size());
  for (SpanLine& line : wrapped) {
    line = spans_plain_spaces(std::move(line));
    out.push_back({std::move(line), {}, 0});
  }
  return out;
}

std::string pad_label(std::string_view label) {
  std::string text(label);
  if (label.size() < 6) {
    for (std::size_t w = text_display_width(label); w < 6; ++w) text += ' ';
  } else {
    text += ' ';
  }
  return text;
}

// Width of one character as `cut_words` counts it.
std::size_t cut_char_width(char32_t c) {
  if (c >= 32 && c <= 126) return 1;
  if (c < 160) return 0;
  return char_display_width(c);
}

// The right spans cut into pieces at every " · ", each piece keeping its kinds.
std::vector<SpanLine> right_pieces(const SpanLine& right) {
  std::vector<SpanLine> parts(1);
  for (const StyledSpan& span : right) {
    std::string_view rest = span.text;
    for (;;) {
      const std::size_t at = rest.find(kPaintDotSeparator);
      line_push_span(parts.back(), rest.substr(0, at), span.kind);
      if (at == std::string_view::npos) break;
      parts.emplace_back();
      rest.remove_prefix(at + kPaintDotSeparator.size());
    }
  }
  std::erase_if(parts, [](const SpanLine& p) { return line_display_width(p) == 0 && spans_joined_text(p).empty(); });
  return parts;
}

}  // namespace


std::string seconds_words(std::uint64_t seconds) {
  if (seconds < 60) return fmt::format("{} s", seconds);
  if (seconds % 60 == 0) return fmt::format("{} min", seconds / 60);
  return fmt::format("{} min {} s", seconds / 60, seconds % 60);
}

std::string added_removed_text(std::uint64_t added, std::uint64_t removed) {
  return fmt::format("  +{} \u2212{}", added, removed);
}

std::string tokens_short(std::uint64_t n) { return tokens_short_text(n); }

std::uint64_t rounded_seconds(double seconds) {
  if (!(seconds > 0)) return 0;
  if (seconds >= 1.8e19) return UINT64_MAX;
  return static_cast<std::uint64_t>(std::floor(seconds + 0.5));
}

std::string unbreakable(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    if (c == ' ') out += kPaintNbsp;
    else out += c;
  }
  return out;
}

void detail_append(SpanLine& spans, std::string_view text, ColourKind kind) {
  line_push_span(spans, " \u00B7\u00A0", ColourKind::Muted);
  line_push_span(spans, unbreakable(text), kind);
}


SpanLine step_stamp(const std::optional<StepStamp>& stamp) {
  if (!stamp) return {};
  const std::string steps = stamp->first_step == stamp->last_step
                                ? fmt::format("step {}", stamp->first_step)
                                : fmt::format("steps {}\u2013{}", stamp->first_step, stamp->last_step);
  const std::string model = outside_line_text(stamp->model);
  const std::string base = model.empty() ? steps + " \u00B7 " : steps + " \u00B7 " + model + " \u00B7 ";
  if (stamp->micro_dollars > 0 && stamp->micro_credits == 0)
    return {{base, ColourKind::Muted}, {dollars_from_micro(stamp->micro_dollars), ColourKind::Muted}};
  if (stamp->free_place && stamp->micro_credits == 0) {
    // Nothing charged: the steps and the name alone, without the dots that led to an amount.
    std::string words = base;
    while (words.ends_with(" \u00B7 ")) words.resize(words.size() - std::string_view(" \u00B7 ").size());
    return {{std::move(words), ColourKind::Muted}};
  }
  return {{base, ColourKind::Muted}, {credits_three_places(stamp->micro_credits) + " credits", ColourKind::Amber}};
}

std::string outside_line_text(std::string_view text) {
  if (!text_needs_cleaning(text)) return paint_tabs_and_breaks(std::string(text));
  return paint_tabs_and_breaks(strip_terminal_controls(text));
}

std::vector<std::string> outside_text_lines(std::string_view text) {
  std::vector<std::string> lines;
  while (!text.empty()) {
    const std::size_t at = text.find('\n');
    std::string_view line = text.substr(0, at);
    if (at != std::string_view::npos && line.ends_with('\r')) line.remove_suffix(1);
    lines.push_back(outside_line_text(line));
    if (at == std::string_view::npos) break;
    text.remove_prefix(at + 1);
  }
  return lines;
}

std::vector<WrappedLine> gutter_line(std::string_view label, ColourKind label_kind, const SpanLine& body,
                                     const SpanLine& right, std::size_t width) {
  const std::size_t w = std::max<std::size_t>(17, less_one_or_zero(width));
  SpanLine head{{" ", ColourKind::Text}, {pad_label(label), label_kind}};
  head.insert(head.end(), body.begin(), body.end());
  const std::size_t r = line_display_width(right);
  if (r == 0) return paint_lines_of(wrap_text(head, w, w, 7));
  // The room the right part leaves on the first row; a head too wide for it
  // puts the right part below when that room is narrow.
  const std::size_t avail = w > r + 2 ? w - r - 2 : 0;
  const std::size_t h = std::max<std::size_t>(17, avail);
  const std::size_t least = w >= 80 ? 2 * w / 5 : 31;
  if (line_display_width(head) > avail && avail < least) {
    std::vector<WrappedLine> out = paint_lines_of(wrap_text(head, w, w, 7));
    append_lines(out, dot_parts_lines(right, width));
    return out;
  }
  std::vector<WrappedLine> out = paint_lines_of(wrap_text(head, h, w, 7));
  out.front().right = right;
  out.front().right = spans_plain_spaces(std::move(out.front().right));
  return out;
}

SpanLine cut_words(const SpanLine& words, std::size_t columns) {
  if (line_display_width(words) <= columns) return words;
  SpanLine out;
  std::size_t used = 0;
  for (const StyledSpan& word : words) {
    std::string kept;
    bool stopped = false;
    for (std::size_t pos = 0; pos < word.text.size();) {
      const std::size_t start = pos;
      const std::size_t cw = cut_char_width(decode_utf8_at(word.text, pos));
      if (used + cw + 1 > columns) {
        stopped = true;
        break;
      }
      used += cw;
      kept.append(word.text, start, pos - start);
    }
    out.push_back({std::move(kept), word.kind});
    if (stopped) break;
  }
  if (out.empty()) out.push_back({"", ColourKind::Text});
  out.back().text.resize(trim_white_space_end(out.back().text).size());
  out.back().text += "\u2026";
  return out;
}

std::vector<WrappedLine> dot_parts_lines(const SpanLine& right, std::size_t width) {
  const std::size_t m = std::max<std::size_t>(10, width > 8 ? width - 8 : 0);
  std::vector<WrappedLine> out;
  std::size_t row_width = 0;
  for (SpanLine& part : right_pieces(right)) {
    part = spans_plain_spaces(std::move(part));
    SpanLine piece = cut_words(part, m);
    const std::size_t w = line_display_width(piece);
    if (!out.empty() && row_width + 3 + w <= m) {
      out.back().right.push_back({std::string(kPaintDotSeparator), ColourKind::Muted});
      out.back().right.insert(out.back().right.end(), piece.begin(), piece.end());
      row_width += 3 + w;
    } else {
      out.push_back({{}, std::move(piece), 0});
      row_width = w;
    }
  }
  return out;
}

void diff_excerpt_lines(const std::vector<ChangeLine>& lines, std::vector<WrappedLine>& out, std::size_t width,
                        ChangeLineFit fit, std::size_t count) {
  const std::size_t m = std::max<std::size_t>(10, width > 11 ? width - 11 : 0);
  for (std::size_t i = 0; i < lines.size() && i < count; ++i) {
    const ChangeLine& line = lines[i];
    std::string_view sign = " ";
    ColourKind kind = ColourKind::Muted;
    if (line.marker == '+') sign = "+", kind = ColourKind::TextBold;
    else if (line.marker == '-') sign = "\u2212", kind = ColourKind::MutedStruck;
    const std::string number = line.number ? std::to_string(*line.number) : std::string();
    const std::string prefix = fmt::format("  {:>5} {} ", number, sign);
    const std::uint8_t mark = line.marker == '+' ? 1 : 0;
    const SpanLine text{{outside_line_text(line.text), kind}};
    if (fit == ChangeLineFit::Cut) {
      SpanLine row{{prefix, ColourKind::Muted}};
      for (StyledSpan& s : cut_words(text, m)) row.push_back(std::move(s));
      out.push_back({std::move(row), {}, mark});
      continue;
    }
    if (spans_joined_text(text).size() <= m && text_display_width(text.front().text) <= m) {
      SpanLine row{{prefix, ColourKind::Muted}, text.front()};
      out.push_back({std::move(row), {}, mark});
      continue;
    }
    bool first = true;
    for (SpanLine& wrapped : wrap_text(text, m, m, 0)) {
      SpanLine row{{first ? prefix : std::string(10, ' '), first ? ColourKind::Muted : ColourKind::Text}};
      row.insert(row.end(), wrapped.begin(), wrapped.end());
      row = spans_plain_spaces(std::move(row));
      out.push_back({std::move(row), {}, mark});
      first = false;
    }
  }
}

void diff_preview_lines(const std::vector<ChangeLine>& lines, std::size_t count, std::size_t width,
                        std::vector<WrappedLine>& out) {
  diff_excerpt_lines(lines, out, width, ChangeLineFit::Cut, count);
}

std::vector<WrappedLine> report_row(std::size_t width, std::string_view label, const SpanLine& spans) {
  return field_paragraph_10(label, spans, width);
}

std::vector<WrappedLine> status_row(std::string_view label, const SpanLine& value, std::size_t width) {
  return field_paragraph_15(label, value, width);
}

std::vector<WrappedLine> hanging_block(const SpanLine& spans, std::size_t width, std::size_t at_least,
                                       std::size_t hang) {
  const std::size_t w = std::max(less_one_or_zero(width), at_least);
  return paint_lines_of(wrap_text(spans, w, w, hang));
}

WrappedLine plain_line(std::string text, ColourKind kind) { return {{{std::move(text), kind}}, {}, 0}; }

void append_lines(std::vector<WrappedLine>& out, std::vector<WrappedLine> more) {
  out.insert(out.end(), std::make_move_iterator(more.begin()), std::make_move_iterator(more.end()));
}

std::string line_plain_text(const WrappedLine& line, std::size_t width) {
  std::string text = spans_joined_text(line.left);
  if (line.right.empty()) return text;
  const std::size_t l = line_display_width(line.left), r = line_display_width(line.right);
  const std::size_t gap = width > 1 + l + r ? width - 1 - l - r : 0;
  text.append(gap < 3 ? 2 : gap, ' ');
  return text + spans_joined_text(line.right);
}

}  // namespace tovrin::tui
