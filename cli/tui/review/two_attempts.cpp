// Two attempts full screen: the frame, the columns, the keys and line mode.
#include "cli/tui/review/two_attempts.hpp"

#include <fmt/format.h>

#include <algorithm>

#include "base/attempts_words.hpp"
#include "base/credits_words.hpp"
#include "base/text.hpp"
#include "cli/tui/draw/draw.hpp"
#include "cli/tui/draw/place_words.hpp"
#include "cli/tui/draw/text.hpp"

namespace tovrin::tui::review {
namespace {

using TaK = ColourKind;
using TaU = std::uint16_t;

TaU ta_width(std::string_view s) { return TaU(std::min<std::size_t>(text_display_width(s), 0xffff)); }

// The text's first line, without its line end.
std::string ta_first_line(std::string_view text) {
  std::string_view line = text.substr(0, text.find('\n'));
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  return std::string(line);
}

struct ShownLine {
  std::string text;
  TaK kind = TaK::Muted;
  bool band = false;
};

std::vector<ShownLine> ta_shown_lines(std::string_view diff) {
  std::vector<ShownLine> out;
  while (!diff.empty()) {
    const std::size_t end = diff.find('\n');
    std::string_view line = diff.substr(0, end);
    diff = end == std::string_view::npos ? std::string_view() : diff.substr(end + 1);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (line.starts_with("diff --git ") || line.starts_with("index ") || line.starts_with("--- ") ||
        line.starts_with("new file mode") || line.starts_with("deleted file mode"))
      continue;
    if (line.starts_with("+++ ")) {
      std::string_view rest = line.substr(4);
      if (rest.starts_with("b/")) rest.remove_prefix(2);
      out.push_back({std::string(rest), TaK::TextBold, false});
    } else if (line.starts_with("@@")) {
      out.push_back({std::string(line), TaK::Muted, false});
    } else if (line.starts_with("-")) {
      out.push_back({"\u2212 " + std::string(line.substr(1)), TaK::MutedStruck, false});
    } else if (line.starts_with("+")) {
      out.push_back({"+ " + std::string(line.substr(1)), TaK::TextBold, true});
    } else {
      out.push_back({"  " + std::string(!line.empty() && line.front() == ' ' ? line.substr(1) : line), TaK::Muted, false});
    }
  }
  if (out.empty()) out.push_back({"no files changed", TaK::Muted, false});
  return out;
}

std::string ta_tabs(std::string text) {
  std::string out;
  for (char c : text) out += c == '\t' ? std::string("    ") : std::string(1, c);
  return out;
}

}  // namespace

AttemptWords attempt_tests_word(const AttemptSummary& a) {
  if (a.tests == AttemptTests::pass) return {"pass", TaK::Text};
  if (a.tests == AttemptTests::fail) return {"fail", TaK::Alert};
  return {"didn't run", TaK::Muted};
}

AttemptWords attempt_change_words(const AttemptSummary& a) {
  const std::size_t n = a.changed_files.size();
  return {fmt::format("+{} \u2212{} in {}", a.added, a.removed, count_words(n, "file", "files")),
          TaK::Text};
}

AttemptWords attempt_credits_words(const AttemptSummary& a, bool paid) {
  if (!paid) return {"no credits here", TaK::Muted};
  return {credits_three_places(a.micro_credits) + " credits", TaK::Amber};
}

AttemptWords attempt_time_words(const AttemptSummary& a) {
  const std::uint64_t s = a.seconds;
  const std::string time = s < 60        ? fmt::format("{} s", s)
                           : s % 60 == 0 ? fmt::format("{} min", s / 60)
                                         : fmt::format("{} min {} s", s / 60, s % 60);
  return {fmt::format("{} \u00b7 {}", time, count_words(a.steps, "step", "steps")),
          TaK::Text};
}

TwoAttemptsAnswer two_attempts_key(TwoAttemptsState& view, const KeyEvent& key) {
  // A letter or digit with Ctrl or Alt held is another key, not the letter.
  const bool plain = key.code == KeyCode::Char && (key.mods & (kModCtrl | kModAlt)) == 0;
  const char32_t ch = plain ? key.ch : 0;
  std::uint64_t& scroll = view.scroll[std::min<std::size_t>(view.chosen, 1)];
  // Enter keeps the attempt the chosen column shows: with one attempt shown
  // (the other's end wasn't recorded), that may be attempt 2.
  if (key.code == KeyCode::Enter) {
    const std::uint64_t number =
        view.chosen < view.attempts.size() ? view.attempts[view.chosen].number : std::uint64_t(view.chosen + 1);
    return {TwoAttemptsAction::Keep, static_cast<std::uint32_t>(number)};
  }
  if (ch == U'1' || ch == U'2') return {TwoAttemptsAction::Keep, ch == U'1' ? 1u : 2u};
  if (key.code == KeyCode::Left || key.code == KeyCode::Right || key.code == KeyCode::Tab ||
      key.code == KeyCode::BackTab || ch == U'h' || ch == U'l') {
    const std::size_t n = view.attempts.empty() ? 1 : view.attempts.size();
    view.chosen = (view.chosen + 1) % n;
  } else if (key.code == KeyCode::Up || ch == U'k') {
    scroll = scroll > 0 ? scroll - 1 : 0;
  } else if (key.code == KeyCode::Down || ch == U'j') {
    scroll += 1;
  } else if (key.code == KeyCode::PageUp) {
    scroll = scroll > 10 ? scroll - 10 : 0;
  } else if (key.code == KeyCode::PageDown) {
    scroll += 10;
  } else if (key.code == KeyCode::Home || ch == U'g') {
    scroll = 0;
  } else if (ch == U'n') {
    return {TwoAttemptsAction::Neither, 0};
  } else if (ch == U'q' || key.code == KeyCode::Esc) {
    return {TwoAttemptsAction::Back, 0};
  }
  return {TwoAttemptsAction::Stay, 0};
}

void two_attempts_column(const TwoAttemptsState& view, Buffer& buf, const Theme& theme, std::size_t index,
                         const AttemptSummary& a, TaU x, TaU right, TaU bottom) {
  const TaU oy = buf.area().y;
  const bool chosen = index == view.chosen;
  auto cut = [&](TaU at, TaU y, std::string_view text, Style style) {
    if (at >= right) return at;
    return draw_text_truncated(buf, at, y, text, style, right);
  };
  // The header.
  const TaU head = oy + 2;
  if (head >= bottom) return;
  Style bold = theme_colour(theme, TaK::TextBold);
  if (chosen) {
    const TaU from = x > 0 ? TaU(x - 1) : x;
    fill_input_span(buf, head, from, right, theme);
    bold.bg = selection_colour(theme);
  }
  cut(x, head, fmt::format("{} {}", chosen ? "\u203a" : " ", attempt_row_label(a)), bold);
  // The facts.
  const std::pair<std::string, AttemptWords> facts[] = {
      {"tests", attempt_tests_word(a)},
      {"lines", attempt_change_words(a)},
      {"credits", attempt_credits_words(a, view.show_cost)},
      {"time", attempt_time_words(a)},
      {"ended", {a.ended, TaK::Text}},
  };
  TaU row = head + 1;
  for (const auto& [label, value] : facts) {
    if (row >= bottom) return;
    std::string padded = label;
    padded.resize(9, ' ');
    const TaU after = cut(x, row, padded, theme_colour(theme, TaK::Muted));
    cut(after, row, value.first, theme_colour(theme, value.second));
    ++row;
  }
  // The start of its answer.
  if (!a.answer.empty()) {
    std::string joined;
    for (std::string_view word : split_white_space(a.answer)) joined += (joined.empty() ? "" : " ") + std::string(word);
    const std::size_t w = right > x ? std::size_t(right - x) : 0;
    const std::size_t width = w < 11 ? 10 : w - 1;
    for (const std::string& line : lay_out_rows("\u201c" + joined + "\u201d", width, 3)) {
      if (row >= bottom) return;
      cut(x, row++, line, theme_colour(theme, TaK::Muted));
    }
  }
  // Its changes.
  if (row >= bottom) return;
  draw_dashed_rule(buf, row++, x, right, theme);
  const std::vector<ShownLine> shown = ta_shown_lines(a.diff);
  const std::size_t start = std::min<std::uint64_t>(view.scroll[std::min<std::size_t>(index, 1)], shown.size() - 1);
  std::size_t at = start;
  for (; at < shown.size() && row < bottom; ++at, ++row) {
    Style style = theme_colour(theme, shown[at].kind);
    if (shown[at].band) {
      fill_input_span(buf, row, x, right, theme);
      style.bg = selection_colour(theme);
    }
    cut(x, row, ta_tabs(shown[at].text), style);
  }
  const std::size_t more = shown.size() - at;
  if (right - x >= 21 && more > 0 && row > 0) {
    const std::string words = fmt::format("\u2193 {} more", more);
    const TaU w = ta_width(words);
    if (right >= w) buf.set_string(TaU(right - w), TaU(row - 1), words, theme_colour(theme, TaK::Muted));
  }
}

void two_attempts_frame(const TwoAttemptsState& view, Buffer& buf, const Theme& theme) {
  paint_screen(buf, theme);
  const Rect area = buf.area();
  const TaU W = area.width, H = area.height, ox = area.x, oy = area.y;
  if (W < 30 || H < 12) {
    buf.set_string(ox, oy, "two attempts need a larger window", theme_colour(theme, TaK::Muted));
    return;
  }
  const TaU M = screen_margin(W);
  const TaU title_end = TaU(ox + 2 * W / 3);
  TaU at = buf.set_string(TaU(ox + M - 1), oy, "t\u25ce" "vrin", theme_colour(theme, TaK::TextBold));
  at = draw_text_clipped(buf, at, oy, " \u00b7 two attempts \u00b7 ", theme_colour(theme, TaK::Muted));
  if (at < title_end) {
    const std::string quoted = "\u201c" + ta_first_line(view.message) + "\u201d";
    draw_text_truncated(buf, at, oy, quoted, theme_colour(theme, TaK::Text), title_end);
  }
  if (view.show_cost) {
    std::uint64_t sum = 0;
    for (const AttemptSummary& a : view.attempts) sum += a.micro_credits;
    const std::string cost = credits_short_text(sum) + " credits";
    const TaU w = ta_width(cost);
    const TaU end = TaU(ox + W - M);
    if (end >= w) buf.set_string(TaU(end - w), oy, cost, theme_colour(theme, TaK::Amber));
  }
  draw_rule_line(buf, TaU(oy + 1), theme);
  const TaU bottom = TaU(oy + H - 2);
  if (W < 60) {
    if (view.chosen < view.attempts.size())
      two_attempts_column(view, buf, theme, view.chosen, view.attempts[view.chosen], TaU(ox + M), TaU(ox + W - M),
                          bottom);
  } else {
    const TaU half = TaU(ox + W / 2);
    if (!view.attempts.empty())
      two_attempts_column(view, buf, theme, 0, view.attempts[0], TaU(ox + M), TaU(half - 1), bottom);
    if (view.attempts.size() > 1)
      two_attempts_column(view, buf, theme, 1, view.attempts[1], TaU(half + 2), TaU(ox + W - M), bottom);
    for (TaU y = TaU(oy + 2); y + 3 <= oy + H; ++y) buf.set_string(half, y, "\u2502", theme_colour(theme, TaK::Rule));
  }
  draw_rule_line(buf, TaU(oy + H - 2), theme);
  draw_text_truncated(buf, TaU(ox + M), TaU(oy + H - 1),
                      "\u2190\u2192 choose \u00b7 \u2191\u2193 its changes \u00b7 enter keep it \u00b7 n neither \u00b7 q back",
                      theme_colour(theme, TaK::Muted), TaU(ox + W - M));
}

std::vector<std::string> two_attempts_list_lines(const TwoAttemptsState* view) {
  if (!view) return {std::string(kNoTwoAttemptsWaiting)};
  std::vector<std::string> out;
  for (const AttemptSummary& a : view->attempts) {
    out.push_back(fmt::format("attempt {}: {} \u00b7 tests {}", a.number, attempt_change_words(a).first, attempt_tests_word(a).first));
    const std::string_view diff = trim_white_space(a.diff);
    if (diff.empty()) {
      out.push_back("  no files changed");
      continue;
    }
    for (std::string_view rest = diff;;) {
      const std::size_t end = rest.find('\n');
      out.push_back("  " + std::string(rest.substr(0, end)));
      if (end == std::string_view::npos) break;
      rest = rest.substr(end + 1);
    }
  }
  return out;
}

}  // namespace tovrin::tui::review
