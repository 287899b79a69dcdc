// The lines of the attempts cards.
#include "cli/tui/transcript/attempts_cards.hpp"

#include <fmt/format.h>

#include "base/credits_words.hpp"
#include "base/text.hpp"
#include "cli/tui/transcript/paragraphs.hpp"
#include "cli/tui/transcript/task_cards.hpp"
#include "cli/tui/transcript/transcript_layout.hpp"

namespace tovrin::tui {
namespace {

using K = ColourKind;

struct AttemptsOut {
  std::size_t width;
  std::vector<WrappedLine> lines;
  void row(std::string_view label, const SpanLine& body) {
    append_lines(lines, labelled_paragraph_2(label, body, {}, width));
  }
  void item(const SpanLine& spans) { append_lines(lines, indented_paragraph(spans, width, 7)); }
};

std::string attempt_text(std::string_view text) { return outside_line_text(text); }

void side_by_side_lines(AttemptsOut& o, const attempts_card::SideBySide& c) {
  o.row("ATTEMPTS", {{"two at ", K::Text}, {quoted_first_line(c.message), K::TextBold}, {", side by side", K::Text}});
  const std::size_t column = std::max<std::size_t>(12, (o.width > 19 ? o.width - 19 : 0) / 2);
  const auto cells = [&](auto field) {
    std::vector<StyledSpan> out;
    for (const AttemptCompare& a : c.attempts) out.push_back(field(a));
    return out;
  };
  o.lines.push_back(comparison_row("", cells([](const AttemptCompare& a) -> StyledSpan {
                                         return {attempt_text(a.heading), K::TextBold};
                                       }), column, column));
  o.lines.push_back(comparison_row(
      "tests", cells([](const AttemptCompare& a) -> StyledSpan { return {attempt_text(a.tests), K::Text}; }), column, column));
  o.lines.push_back(comparison_row(
      "lines", cells([](const AttemptCompare& a) -> StyledSpan { return {attempt_text(a.lines), K::Text}; }), column, column));
  o.lines.push_back(comparison_row(
      "credits", cells([](const AttemptCompare& a) -> StyledSpan { return {attempt_text(a.credits), K::Amber}; }),
      column, column));
  o.lines.push_back(comparison_row(
      "time", cells([](const AttemptCompare& a) -> StyledSpan { return {attempt_text(a.time), K::Text}; }), column, column));
  o.lines.push_back(comparison_row("said", cells([](const AttemptCompare& a) { return attempt_said_cell(a); }), column, column));
}

void kept_lines(AttemptsOut& o, const attempts_card::Kept& c) {
  if (c.kept) {
    std::vector<std::string> files;
    for (const std::string& f : c.files) files.push_back(attempt_text(f));
    std::string body = fmt::format("attempt {}: its changes are in the project ({})", *c.kept, names_and_more(files));
    if (c.other)
      body += fmt::format("; the other stays an earlier attempt, number {}: /attempts {} goes back to it, files and all",
                          *c.other, *c.other);
    o.row("KEPT", {{body, K::Text}});
    return;
  }
  std::string numbers;
  for (std::size_t i = 0; i < c.numbers.size(); ++i) numbers += (i ? " and " : "") + std::to_string(c.numbers[i]);
  o.row("KEPT", {{fmt::format("neither: both stay earlier attempts (numbers {}), and the files are as they were before "
                              "{}; edit it below and send, or /attempts N goes back to one",
                              numbers, quoted_first_line(c.message)),
                  K::Text}});
}

void attempts_list_lines(AttemptsOut& o, const attempts_card::AttemptsList& c) {
  o.row("ATTEMPTS", {{"this task's, each with your messages in it", K::Text}});
  for (const AttemptListed& a : c.attempts) {
    const std::string said =
        a.messages.empty() ? std::string("before your first message") : quoted_first_line(a.messages.back());
    const std::string count = count_words(a.messages.size(), "message", "messages");
    const std::string state = a.current      ? "the one it's on"
                              : a.files_kept ? "its files kept"
                                             : "its files weren't kept";
    o.item({{fmt::format("{} {:<3}", a.current ? "\u203A" : " ", a.number), K::TextBold},
            {said, K::Text},
            {fmt::format(" \u00B7 {} \u00B7 {}", count, state), K::Muted}});
  }
  o.item({{"/attempts N goes back to one, its files and conversation as it left them", K::Muted}});
}

void went_back_lines(AttemptsOut& o, const attempts_card::WentBack& c) {
  std::string first;
  if (!c.files) {
    first = fmt::format("to attempt {}, with its conversation; its files weren't kept, so they stay as they are", c.number);
  } else if (c.files->empty()) {
    first = fmt::format("to attempt {}, its files and conversation as it left them (the files were so already)", c.number);
  } else {
    std::vector<std::string> files;
    for (const std::string& f : *c.files) files.push_back(attempt_text(f));
    first = fmt::format("to attempt {}, its files and conversation as it left them ({} put back)", c.number,
                        names_and_more(files));
  }
  o.row("BACK", {{first + "; the one you were on stays an earlier attempt", K::Text}});
}

}  // namespace

std::string quoted_first_line(std::string_view text) {
  std::string_view first = text.substr(0, text.find('\n'));
  if (first.ends_with('\r')) first.remove_suffix(1);
  return "\u201C" + std::string(trim_white_space(outside_line_text(first))) + "\u201D";
}

StyledSpan attempt_said_cell(const AttemptCompare& attempt) {
  return {attempt.said.empty() ? std::string("nothing") : quoted_first_line(attempt.said), K::Muted};
}

WrappedLine comparison_row(std::string_view label, const std::vector<StyledSpan>& values, std::size_t width,
                           std::size_t first) {
  WrappedLine line;
  line.left.push_back({"       ", K::Text});
  // The label is padded, never cut: a longer one pushes the values along.
  std::string padded(label);
  for (std::size_t w = text_display_width(padded); w < 9; ++w) padded += ' ';
  line.left.push_back({std::move(padded), K::Muted});
  for (std::size_t i = 0; i < values.size(); ++i) {
    std::string text = text_cut_to_width(values[i].text, width);
    const std::size_t u = text_display_width(text);
    line.left.push_back({std::move(text), values[i].kind});
    if (i == 0) line.left.push_back({std::string(u > first ? 2 : first - u + 2, ' '), K::Text});
  }
  return line;
}

std::vector<WrappedLine> attempts_card_lines(const AttemptsCard& card, std::size_t width) {
  AttemptsOut o{width, {}};
  struct Visit {
    AttemptsOut& o;
    void operator()(const attempts_card::BackAsk& c) {
      if (!c.files_choice) {
        o.row("ASK", {{fmt::format("Go back to before your message {}: put the files back as they were then?", c.message),
                       K::Text}});
        o.item({{"What followed stays in the task's record as an earlier attempt, with its files as they are now: "
                 "/attempts brings it back.",
                 K::Muted}});
      } else {
        o.row("ASK", {{"Then keep this task, or fork a new one from there?", K::Text}});
        o.item({{"A fork is a new task with the conversation up to that message; this one stays as it is.", K::Muted}});
      }
    }
    void operator()(const attempts_card::TryAsk& c) {
      o.row("ASK", {{"Two attempts at ", K::Text},
                    {quoted_first_line(c.message), K::TextBold},
                    {", each in a worktree of its own?", K::Text}});
      if (c.charged)
        o.item({{"They may cost ", K::Muted},
                {fmt::format("up to {} credits", format_micro_amount(c.cap_all)), K::Amber},
                {" together, ", K::Muted},
                {format_micro_amount(c.cap_each) + " credits", K::Amber},
                {" each at most, within the task's budget; the attempt before cost ", K::Muted},
                {credits_three_places(c.before_cost) + " credits", K::Amber},
                {".", K::Muted}});
      else
        o.item({{"They cost no credits where the task runs.", K::Muted}});
      o.item({{attempt_text(c.note) + ".", K::Muted}});
      o.item({{"Their commands run in the sandbox, each in its own worktree; you keep one, and the other stays an "
               "earlier attempt.",
               K::Muted}});
    }
    void operator()(const attempts_card::SideBySide& c) { side_by_side_lines(o, c); }
    void operator()(const attempts_card::Kept& c) { kept_lines(o, c); }
    void operator()(const attempts_card::AttemptsList& c) { attempts_list_lines(o, c); }
    void operator()(const attempts_card::WentBack& c) { went_back_lines(o, c); }
    void operator()(const attempts_card::Retry& c) {
      o.row("TRY", {{fmt::format("attempt {}: the files go back to before your message, and it runs again; the attempt "
                                 "before stays an earlier one (/attempts)",
                                 c.number),
                     K::Text}});
    }
    void operator()(const attempts_card::BackToMessage& c) {
      o.row("BACK", {{fmt::format("to your message {}, {}: {}, and what followed stays an earlier attempt (/attempts); "
                                  "edit it below and send",
                                  c.number, quoted_first_line(c.message),
                                  c.files_back ? "the files are as they were then" : "the files stay as they are"),
                      K::Text}});
    }
    void operator()(const attempts_card::Forked& c) {
      o.row("FORK", {{fmt::format("a new task, {}, with the conversation of {}; that one stays as it was, and /resume "
                                  "goes back to it",
                                  quoted_first_line(c.new_message), quoted_first_line(c.source_message)),
                      K::Text}});
    }
  };
  std::visit(Visit{o}, card);
  return std::move(o.lines);
}

}  // namespace tovrin::tui
