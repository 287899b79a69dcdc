// The prompt view in plain lines: the card that lists every part numbered,
// and one part read whole.
#include <fmt/format.h>

#include "base/text.hpp"
#include "cli/tui/prompt/prompt_view.hpp"

namespace tovrin::tui {
namespace {

std::string pl_right(std::string_view text, std::size_t columns) {
  const std::size_t w = text_display_width(text);
  return (w < columns ? std::string(columns - w, ' ') : std::string()) + std::string(text);
}

std::string pl_pad(std::string_view text, std::size_t columns) {
  std::string out(text);
  for (std::size_t w = text_display_width(text); w < columns; ++w) out += ' ';
  return out;
}

std::uint64_t pl_mul(std::uint64_t a, std::uint64_t b) {
  std::uint64_t out = 0;
  return __builtin_mul_overflow(a, b, &out) ? UINT64_MAX : out;
}

}  // namespace

std::optional<PromptCard> prompt_part_card(const NextMessagePreview& snap, std::uint64_t n) {
  if (n == 0 || n > snap.parts.size()) return std::nullopt;
  const PromptViewPart& p = snap.parts[n - 1];
  PromptCard card;
  card.title = fmt::format("part {}, {}: {}, {} tokens", n, prompt_part_group(p.kind).shown, outside_line(p.text),
                           digits_with_commas(p.tokens));
  const std::string text = prompt_part_reading_lines(p);
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    std::string line = text.substr(start, end - start);
    if (line.ends_with('\r')) line.pop_back();
    card.lines.emplace_back(std::move(line), false);
    start = end + 1;
  }
  return card;
}

PromptCard prompt_overview_card(const NextMessagePreview& snap) {
  PromptCard card;
  card.title = fmt::format("step {} will send about {} tokens, of the {} it may hold", snap.next_step,
                           digits_with_commas(snap.tokens), digits_with_commas(snap.window));
  std::string plain = spans_joined_text(spans_plain_spaces(prompt_view_cost_spans(snap)));
  card.lines.emplace_back(std::move(plain), false);
  card.lines.emplace_back(prompt_change_line(snap.compare), true);
  bool next_heading = false, pinned_heading = false;
  for (std::size_t k = 0; k < snap.parts.size(); ++k) {
    const PromptViewPart& p = snap.parts[k];
    if (p.in_next_message && !next_heading) {
      next_heading = true;
      card.lines.emplace_back("your next message, not sent yet:", true);
      if (trim_white_space(snap.typed).empty())
        card.lines.emplace_back(std::string(kWordsGoFirst), true);
    }
    if (p.kind == "pinned" && !pinned_heading) {
      pinned_heading = true;
      card.lines.emplace_back("pinned, read again at each step:", true);
    }
    const std::string mark = !snap.compare ? "  " : p.change == 0 ? "+ " : p.change == 1 ? "\u2212 " : "  ";
    std::string line = fmt::format("{} {}{} {}", pl_right(std::to_string(k + 1), 3), mark,
                                   pl_pad(prompt_part_group(p.kind).shown, 12),
                                   pl_right(digits_with_commas(p.tokens), 6));
    if (snap.price) line += "  " + pl_right(prompt_micro_credits_text(pl_mul(p.tokens, *snap.price)), 16);
    const std::string label = outside_line(p.text);
    line += p.step ? fmt::format("  step {}: {}", *p.step, label) : "  " + label;
    card.lines.emplace_back(std::move(line), false);
  }
  if (snap.compare && !snap.gone.empty()) {
    std::string gone = fmt::format("gone since step {}: ", snap.compare->since_step);
    for (std::size_t j = 0; j < snap.gone.size(); ++j)
      gone += fmt::format("{}{} {}", j == 0 ? "" : "; ", prompt_part_group(snap.gone[j].kind).shown,
                          outside_line(snap.gone[j].text));
    card.lines.emplace_back(std::move(gone), true);
  }
  for (const std::string& note : snap.notes) card.lines.emplace_back(outside_line(note), true);
  card.lines.emplace_back(
      "/prompt N reads part N whole; /prompt drop N, pin FILE, unpin FILE, add FILE, map on or map off shape the next "
      "step",
      true);
  return card;
}

}  // namespace tovrin::tui
